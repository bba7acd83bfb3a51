// Time as the agent's API writes it: Unix seconds and RFC 3339 text to the second.
#pragma once

#include <cstdint>
#include <string>

namespace korva::report {

// The current Unix time in whole seconds.
int64_t UnixNow();

// `unix` as RFC 3339 text to the second with the given offset east of UTC:
// "2026-12-20T04:15:30+08:00", and "Z" for an offset of zero.
std::string FormatRFC3339(int64_t unix, int32_t utcOffsetSeconds);

// `unix` as RFC 3339 text in the process's local zone.
std::string FormatRFC3339Local(int64_t unix);

}  // namespace korva::report
