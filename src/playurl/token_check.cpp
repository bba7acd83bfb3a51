#include "playurl/token_check.h"

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once the
// check's coroutine is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "logging/logger.h"
#include "metrics/metrics.h"
#include "playurl/play_token.h"

namespace korva::playurl {

namespace {

const Error& ErrNoPlayStreamKey() {
  static const Error e("no play-stream key configured");
  return e;
}

const Error& ErrShortTokenOtherMode() {
  static const Error e("token registered for another play mode");
  return e;
}

// "down" is the stream servers' other name of "download".
std::string_view CanonicalPlayMode(std::string_view mode) {
  return mode == "down" ? std::string_view("download") : mode;
}

}  // namespace

Result<PlayTokenInfo> ParsePlayTokenWithKeys(std::string_view playMode, std::string_view token,
                                             const config::JWTKeyConfig& keys) {
  const JWTPlayTokenParser parser;
  // The keys are this thread's copy, read without a lock on every check.
  return keys.Read([&](const config::JWTKeyConfig::Keys& k) -> Result<PlayTokenInfo> {
    const std::string_view current = k.KeyCurrent.view();
    const std::string_view previous = k.KeyOld.view();
    // An empty key is never tried (a token signed with it would be a forgery), but an unset
    // current key still leaves the previous one to try.
    if (current.empty() && previous.empty()) return ErrNoPlayStreamKey();
    if (current.empty()) return parser.ParseToken(playMode, token, previous);
    auto info = parser.ParseToken(playMode, token, current);
    if (!info.ok() && !previous.empty() && previous != current)
      return parser.ParseToken(playMode, token, previous);
    return info;
  });
}

namespace {

net::awaitable<Result<CheckedPlayToken>> doCheckPlayToken(std::string_view tagView, std::string deviceID,
                                                          std::string playMode, std::string token,
                                                          urlTokenCache& cache,
                                                          const config::JWTKeyConfig& keys) {
  const std::string tag(tagView);  // the view may not outlive the first suspension
  CheckedPlayToken out;
  if (token.find('.') != std::string::npos) {
    auto info = ParsePlayTokenWithKeys(playMode, token, keys);
    if (!info.ok()) co_return info.error();
    out.Info = std::move(info).value();
    out.Token = std::move(token);
    co_return out;
  }

  out.Short = true;
  if (Error e = cache.VerifyToken(token)) {
    klog::client::Warnln(tag, "VerifyToken", "failed", e);
    co_return e;
  }
  auto params = co_await cache.GetTokenWithTimeout(deviceID, token, kShortTokenWait);
  if (!params.ok()) {
    klog::client::Warnln(tag, "GetTokenWithTimeout", "failed", params.error());
    co_return params.error();
  }
  // A token for live viewing must not open a talk session (nor any other mode).
  if (CanonicalPlayMode(params.value()->PlayMode) != CanonicalPlayMode(playMode)) {
    klog::client::Warnln(tag, "failed", ErrShortTokenOtherMode());
    co_return ErrShortTokenOtherMode();
  }
  const crypto::Secret key = keys.KeyCurrent();
  if (key.empty()) {
    klog::client::Warnln(tag, "failed", ErrNoPlayStreamKey());
    co_return ErrNoPlayStreamKey();
  }
  auto created = JWTPlayTokenCreator().Create(*params.value(), key.view());
  if (!created.ok()) {
    klog::client::Warnln(tag, "failed", created.error());
    co_return created.error();
  }
  out.Token = std::move(created->Token);
  out.Info = std::move(created->Info);
  co_return out;
}

}  // namespace

net::awaitable<Result<CheckedPlayToken>> CheckPlayToken(std::string_view tagView, std::string deviceID,
                                                        std::string playMode, std::string token,
                                                        urlTokenCache& cache,
                                                        const config::JWTKeyConfig& keys) {
  const std::string tag(tagView);
  const auto kind =
      token.find('.') == std::string::npos ? metrics::TokenKind::kShort : metrics::TokenKind::kPlay;
  auto checked =
      co_await doCheckPlayToken(tag, std::move(deviceID), std::move(playMode), std::move(token), cache, keys);
  metrics::CountTokenCheck(kind, checked.ok());
  co_return checked;
}

}  // namespace korva::playurl
