// The stored form of a registered play request: in a memory bucket, and as JSON the
// value of its Redis key.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "logging/error.h"
#include "playurl/play_request.h"

namespace korva::playurl {

// A registered request, in memory and (as JSON) in Redis.
struct cachedTokenInfo {
  std::shared_ptr<const URLRequestParams> URLParams;
  int64_t URLExpireTimestamp = 0;  // the short token's own expiry
  std::string AddTime;             // local time of registration, YYYY-MM-DD hh:mm:ss
  bool Used = false;               // a once-only token was looked up
};
nlohmann::ordered_json ToJSON(const cachedTokenInfo& c);
Error FromJSON(const nlohmann::json& j, cachedTokenInfo& out);
// The Redis value's text; errors never quote the text (it holds the token).
Error ParseCachedTokenInfo(std::string_view text, cachedTokenInfo& out);

}  // namespace korva::playurl
