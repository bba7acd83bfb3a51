// Play tokens from clients. The first byte picks the input's role: 0, the whole
// token as a client sends it; otherwise the claims text, signed here with the test key
// so the claim reader behind the signature check is reached too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/hmac.h"
#include "crypto/jwt.h"
#include "playurl/play_token.h"

namespace {
constexpr char kKey[] = "fuzz-key";
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] == 0) {
    token = body;
  } else {
    token = crypto::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + crypto::Base64UrlEncode(body);
    token += "." + crypto::Base64UrlEncode(crypto::HmacSign(crypto::HmacAlg::kSHA256, kKey, token).value());
  }
  playurl::JWTPlayTokenParser parser;
  parser.now = fixedNow;
  for (const char* mode : {"live", "vod", "download", "down", "talk"})
    (void)parser.ParseToken(mode, token, kKey);
  (void)crypto::JwtVerifyHMAC(token, "", 1800000000);
  (void)crypto::Base64UrlDecode(body);
  return 0;
}
