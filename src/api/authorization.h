// The bearer check of every API request: an HS256, HS384 or HS512 token signed with the
// interface key whose "zlsExp" claim, an RFC 3339 time, has not passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "logging/error.h"

namespace korva::api {

// A moment as Unix seconds and nanoseconds (0 to 999999999); covers the years 0000 to
// 9999 that RFC 3339 can write.
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend auto operator<=>(const UnixTime&, const UnixTime&) = default;
};
UnixTime ToUnixTime(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)": upper-case "T" and "Z", every field
// in its range (the day within its month, no leap second); a fraction of any length, cut
// to nanoseconds.
Result<UnixTime> parseRFC3339(std::string_view text);

// Checks the Authorization header value under `key`: "BEARER " in any letter case is
// dropped, a bare token is taken as it is. The error texts never hold the token. An
// empty key refuses every token: anyone can sign with it.
// True when `err`, a failure of doVerifyAuthrization, came after the token's signature
// was verified with the key (a claim failed), so it is the reason that matters.
bool failedAfterSignature(const Error& err);

Error doVerifyAuthrization(std::string_view authorization, std::string_view key, UnixTime now);

}  // namespace korva::api
