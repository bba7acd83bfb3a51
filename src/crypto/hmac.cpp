#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <memory>
#include <vector>

namespace korva::crypto {

namespace {

const char* digestName(HmacAlg alg) {
  switch (alg) {
    case HmacAlg::kSHA256:
      return "SHA256";
    case HmacAlg::kSHA384:
      return "SHA384";
    case HmacAlg::kSHA512:
      return "SHA512";
  }
  return nullptr;
}

// OpenSSL 3's one-shot HMAC() looks the MAC and the digest up by name on every call (each
// lookup takes the method store's lock), which made it the dearest part of a token check.
// The MAC is fetched once; each thread keeps a keyed context per key it has signed with
// (the configured token keys: a handful) and copies it for every signature.
EVP_MAC* hmacMethod() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // never freed: used until exit
  return mac;
}

struct keyedContext {
  HmacAlg alg;
  std::string key;
  EVP_MAC_CTX* ctx;
};

class keyedContexts {
 public:
  ~keyedContexts() { clear(); }
  // The context keyed with `key` for `alg`, made on first use; null on failure.
  EVP_MAC_CTX* find(HmacAlg alg, std::string_view key) {
    for (const auto& e : entries_) {
      if (e.alg == alg && e.key == key) return e.ctx;
    }
    EVP_MAC* mac = hmacMethod();
    const char* name = digestName(alg);
    if (mac == nullptr || name == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(name), 0),
                           OSSL_PARAM_construct_end()};
    // A non-null pointer even for the empty key, so OpenSSL never takes "no key" for "keep the old key".
    static const unsigned char kEmpty = 0;
    const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx, k, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    // Keys seen by a thread are few; should they not be, start over rather than grow.
    if (entries_.size() >= kMaxKeys) clear();
    entries_.push_back(keyedContext{alg, std::string(key), ctx});
    return ctx;
  }

 private:
  static constexpr size_t kMaxKeys = 16;
  void clear() {
    for (auto& e : entries_) {
      EVP_MAC_CTX_free(e.ctx);
      OPENSSL_cleanse(e.key.data(), e.key.size());
    }
    entries_.clear();
  }
  std::vector<keyedContext> entries_;
};

struct macCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

Result<std::string> HmacSign(HmacAlg alg, std::string_view key, std::string_view data) {
  if (digestName(alg) == nullptr) return Error("hmac: unknown algorithm");
  if (key.size() > static_cast<size_t>(INT_MAX)) return Error("hmac: key too long");
  thread_local keyedContexts contexts;
  EVP_MAC_CTX* keyed = contexts.find(alg, key);
  if (keyed == nullptr) return Error("hmac: signing failed");
  std::unique_ptr<EVP_MAC_CTX, macCtxFree> ctx(EVP_MAC_CTX_dup(keyed));
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(data.empty() ? "" : data.data());
  if (!ctx || EVP_MAC_update(ctx.get(), d, data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1) {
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
