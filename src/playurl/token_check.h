// The token check of both stream servers: the token a client presents (in its ZLMP
// handshake request, or in the query of its WebSocket upgrade) becomes the decoded token
// and the play token to present upstream.
//
//   short token (no ".")  verified by the short-token cache, resolved through it (waiting
//                         up to kShortTokenWait for a registration still on its
//                         way), refused for any play mode but its own, and turned into a
//                         play token signed with the current play-stream key
//   play token            parsed for the play mode with the current play-stream key, then
//                         with the previous one; presented upstream unchanged
//
// An empty key is never tried: HMAC under an empty key is a signature anyone can make.
// Tokens never reach a log line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/service_config.h"
#include "logging/error.h"
#include "net/async.h"
#include "playurl/play_token_info.h"
#include "playurl/url_token_cache.h"

namespace korva::playurl {

// How long a short token may still be on its way to this node.
inline constexpr net::Duration kShortTokenWait = std::chrono::seconds(10);

struct CheckedPlayToken {
  PlayTokenInfo Info;
  std::string Token;  // presented upstream
  bool Short = false;
};

// `tag` is the caller's log origin ("[ZLMPConnection]parseToken"): the short-token path
// logs its failures under it ("VerifyToken failed ...", "GetTokenWithTimeout failed ...",
// "failed ..."). A refused play token is returned without a line: each server words its
// own. `deviceID` is the device the client asked for (its stream name, or the device of
// the request path).
net::awaitable<Result<CheckedPlayToken>> CheckPlayToken(
    std::string_view tag, std::string deviceID, std::string playMode, std::string token,
    urlTokenCache& cache = URLTokenCache(),
    const config::JWTKeyConfig& keys = config::Global().JWTKeyPaasStream);

// The play-token half alone: current key, then the previous one, never an empty one.
Result<PlayTokenInfo> ParsePlayTokenWithKeys(std::string_view playMode, std::string_view token,
                                             const config::JWTKeyConfig& keys);

}  // namespace korva::playurl
