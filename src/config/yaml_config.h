// Decoding of the YAML configuration file into the configuration record.
#pragma once

#include <string>
#include <vector>

#include "config/service_config.h"
#include "logging/error.h"

namespace korva::config {

// Fills `out` from YAML text. A text field takes any scalar as written; int and bool
// fields take only a plain scalar of their kind; keys the record does not name are
// ignored (and listed in `unknown`, top-level ones as "key", those of a section as
// "section.key"); a missing key leaves the field as it was.
Error DecodeServiceConfig(const std::string& yaml_text, ServiceConfig& out,
                          std::vector<std::string>* unknown = nullptr);

}  // namespace korva::config
