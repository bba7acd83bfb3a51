// API request bodies and bearer tokens. The input is read as each route's body, as an
// Authorization header, as a "zlsExp" text, and (when it is a JSON object) as the claims
// of a token signed with the interface key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/authorization.h"
#include "api/requests.h"
#include "crypto/jwt.h"

namespace {

using namespace korva;

const config::zlmpServiceConfig& Zlmp() {
  static auto* z = [] {
    auto* c = new config::zlmpServiceConfig();
    c->ExternaleIP = "203.0.113.1";
    c->LanAddr = "10.0.0.1";
    c->ListeningPort = 8554;
    return c;
  }();
  return *z;
}

const config::wsServerConfig& Ws() {
  static auto* w = [] {
    auto* c = new config::wsServerConfig();
    c->ExternaleIP = "203.0.113.2";
    c->LanAddr = "10.0.0.2";
    c->ListeningPort = 8443;
    return c;
  }();
  return *w;
}

template <class Rec>
void Body(std::string_view text, std::string_view mode) {
  Rec r;
  if (api::decodeBody(text, r)) return;
  if (api::checkValid(r)) return;
  // A valid request names a device and a token; both end up in its URLs as they are.
  auto urls = api::createPlayURL(Zlmp(), Ws(), r.ProtocolType, mode, r.DeviceID, r.URLToken);
  if (urls.URL.find("?token=" + r.URLToken) == std::string::npos) std::abort();
  if (urls.InnerURL.find("/" + std::string(mode) + "/" + r.DeviceID + "?") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Body<playurl::LiveURLRequestParams>(text, "live");
  Body<playurl::VodURLRequestParams>(text, "vod");
  Body<playurl::DownloadURLRequestParams>(text, "download");
  Body<playurl::TalkURLRequestParams>(text, "talk");
  api::handleDisconnectReq d;
  (void)api::decodeBody(text, d);

  const api::UnixTime now{1700000000, 0};
  const std::string key = "interface-key";
  Error e = api::doVerifyAuthrization(text, key, now);
  if (!e && size < 7) std::abort();  // no token that short verifies
  auto t = api::parseRFC3339(text);
  if (t.ok() && (t->nanos < 0 || t->nanos > 999999999)) std::abort();

  const auto claims = nlohmann::ordered_json::parse(text, nullptr, false);
  if (claims.is_object()) {
    auto token = crypto::JwtSignHS256(key, claims);
    if (token.ok()) {
      (void)api::doVerifyAuthrization("Bearer " + *token, key, now);
      // Any other key fails, whatever the claims say.
      if (!api::doVerifyAuthrization(*token, "other-key", now)) std::abort();
    }
  }
  return 0;
}
