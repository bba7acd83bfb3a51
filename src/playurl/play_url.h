// The play URL, "%s://%s/%s/%s?token=%s" (scheme, server address, play mode, stream
// name, token), and the parser of its "zlmp" form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/error.h"

namespace korva::playurl {

struct ZlmpPlayUrlParams {
  std::string ServerIP;
  int64_t ServerPort = 0;
  std::string PlayMode;
  std::string StreamName;
  std::string Token;
};

// Reads zlmp://host:port/mode/stream?token=... left to right. The six characters after
// "?" are skipped unchecked; fewer than six is an error.
Result<ZlmpPlayUrlParams> ParseZlmpPlayUrl(std::string_view url);

// Go-style signed decimal (optional sign, digits, fits 64 bits).
bool ParseDecimalInt64(std::string_view text, int64_t& out, bool& outOfRange);

}  // namespace korva::playurl
