#include "playurl/short_token.h"

#include "crypto/hmac.h"
#include "logging/format.h"
#include "playurl/play_url.h"

namespace korva::playurl {

Result<ShortPlayTokenInfo> ShortPlayTokenParser::ParseToken(std::string_view token) const {
  const size_t a = token.find('_');
  const size_t b = a == std::string_view::npos ? a : token.find('_', a + 1);
  if (b == std::string_view::npos || token.find('_', b + 1) != std::string_view::npos) {
    return Error("invalid token format");
  }
  ShortPlayTokenInfo info;
  bool range = false;
  // The error names the failure only: its text must not carry a part of the token.
  if (!ParseDecimalInt64(token.substr(a + 1, b - a - 1), info.URLExpireTimestamp, range)) {
    return Error(range ? "strconv.ParseInt: parsing expiry: value out of range"
                       : "strconv.ParseInt: parsing expiry: invalid syntax");
  }
  info.UUID = std::string(token.substr(0, a));
  info.SignatureStr = std::string(token.substr(b + 1));
  return info;
}

std::string GenSignatureStr(std::string_view data, std::string_view key) {
  auto mac = crypto::HmacSign(crypto::HmacAlg::kSHA256, key, data);
  // SHA-256 under OpenSSL does not fail; an empty text matches no signature.
  return mac.ok() ? crypto::HexLower(mac.value()) : std::string();
}

bool ShortTokenSignatureMatches(const ShortPlayTokenInfo& info, std::string_view key) {
  // HMAC under an empty key is a signature anyone can make: an unset key accepts nothing.
  if (key.empty()) return false;
  const std::string& sig = info.SignatureStr;
  if (sig.size() < 20 || sig.size() > 64) return false;
  const std::string full = GenSignatureStr(Sprintf("%s_%d_", info.UUID, info.URLExpireTimestamp), key);
  if (full.size() != 64) return false;
  return crypto::ConstantTimeEqual(sig, std::string_view(full).substr(0, sig.size()));
}

}  // namespace korva::playurl
