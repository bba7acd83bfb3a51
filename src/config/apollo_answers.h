// The configuration center's answers as the client decodes them. Parse errors get fixed
// texts: the parser's own quote the bytes it read, and those may be secrets.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "logging/error.h"

namespace korva::config::apollo {

using json = nlohmann::ordered_json;
using Configurations = std::vector<std::pair<std::string, std::string>>;

struct LoadedNamespace {
  Configurations configurations;
  std::string releaseKey;
};

// One line of JSON, invalid UTF-8 replaced.
std::string DumpJSON(const json& j);
// A namespace's key/value object: values are texts; anything else a center sends is kept
// in its JSON form.
Configurations DecodeConfigurations(const json& obj);
// The answer to a configuration read ("configurations" and "releaseKey").
Result<LoadedNamespace> DecodeConfigAnswer(const std::string& body);
// The answer to a long poll: the changed namespaces with their notification ids.
Result<std::vector<std::pair<std::string, int64_t>>> DecodeNotifications(const std::string& body);

}  // namespace korva::config::apollo
