// What the process reads of itself in /proc, for the metrics and the diagnostics pages.
#pragma once

#include <cstdint>
#include <string>

namespace korva::metrics {

// The whole text of a /proc file ("" when it cannot be read).
std::string ReadProcFile(const char* path);
// The number of a "Key:  value" line of /proc/self/status; -1 when there is none.
int64_t StatusField(const std::string& status, const std::string& key);
// Open descriptors of the process; -1 when /proc/self/fd cannot be read.
int64_t OpenDescriptors();

}  // namespace korva::metrics
