#include "crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace korva::crypto {

namespace {
const EVP_MD* digestOf(HmacAlg alg) {
  switch (alg) {
    case HmacAlg::kSHA256:
      return EVP_sha256();
    case HmacAlg::kSHA384:
      return EVP_sha384();
    case HmacAlg::kSHA512:
      return EVP_sha512();
  }
  return nullptr;
}
}  // namespace

Result<std::string> HmacSign(HmacAlg alg, std::string_view key, std::string_view data) {
  const EVP_MD* md = digestOf(alg);
  if (md == nullptr) return Error("hmac: unknown algorithm");
  if (key.size() > static_cast<size_t>(INT_MAX)) return Error("hmac: key too long");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A non-null pointer even for the empty key, so OpenSSL never takes "no key" for "keep the old key".
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* d = reinterpret_cast<const unsigned char*>(data.empty() ? "" : data.data());
  if (HMAC(md, k, static_cast<int>(key.size()), d, data.size(), out, &len) == nullptr) {
    return Error("hmac: signing failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korva::crypto
