// Short tokens: UUID "_" expiry (decimal Unix seconds) "_" signature, where the
// signature is the lower-case hex HMAC-SHA256 of UUID "_" expiry "_" under a play-stream
// key, possibly cut to its first 20 to 64 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/error.h"

namespace korva::playurl {

struct ShortPlayTokenInfo {
  std::string UUID;
  int64_t URLExpireTimestamp = 0;
  std::string SignatureStr;
};

class ShortPlayTokenParser {
 public:
  // Splits the token into its three parts; expiry and signature are checked by the cache.
  Result<ShortPlayTokenInfo> ParseToken(std::string_view token) const;
};

// Lower-case hex HMAC-SHA256 of data under the key's bytes (64 characters).
std::string GenSignatureStr(std::string_view data, std::string_view key);

// True when `signature` is a prefix of 20 to 64 characters of the signature of the
// token's UUID and expiry under `key`, compared in constant time. An empty key matches
// nothing.
bool ShortTokenSignatureMatches(const ShortPlayTokenInfo& info, std::string_view key);

}  // namespace korva::playurl
