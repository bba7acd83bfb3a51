// Play tokens: HS256 JSON Web Tokens naming the stream a client may play. The service
// reads them from clients and makes them for the inner servers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "logging/error.h"
#include "playurl/play_request.h"
#include "playurl/play_token_info.h"
#include "playurl/timestamp.h"

namespace korva::playurl {

// Seconds a created play token stays valid.
inline constexpr int kMediaTokenExpireSeconds = 180;

struct CreatedPlayToken {
  std::string Token;   // presented to the inner server
  PlayTokenInfo Info;  // what the session reads
};

class JWTPlayTokenCreator {
 public:
  // A play token for the request's mode (or, with an inner URL, that URL's token as it
  // is) and the token information of the request.
  Result<CreatedPlayToken> Create(const URLRequestParams& params, std::string_view key) const;

  Clock now = SystemNow;
};

class JWTPlayTokenParser {
 public:
  // Verifies the token under `key` (HS256, HS384 or HS512) and reads its claims for the
  // play mode of the connection ("live", "vod", "download" or "down"; others read the
  // common claims only).
  Result<PlayTokenInfo> ParseToken(std::string_view playMode, std::string_view token,
                                   std::string_view key) const;

  Clock now = SystemNow;
};

}  // namespace korva::playurl
