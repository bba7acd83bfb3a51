#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/secret.h"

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
// The digests are fetched once; each thread keeps, per key it has signed with (the
// configured token keys: a handful), the digest states after the key's inner and outer
// pad blocks (RFC 2104), and copies them for every signature. OpenSSL's HMAC would do the
// same but also keeps a plain copy of the key on its ordinary heap, where a core dump
// would carry it: here the key itself is kept only as a Secret.
const EVP_MD* digestMethod(HmacAlg alg) {
  static EVP_MD* const mds[3] = {EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                 EVP_MD_fetch(nullptr, "SHA384", nullptr),
                                 EVP_MD_fetch(nullptr, "SHA512", nullptr)};  // used until exit
  const char* name = digestName(alg);
  if (name == nullptr) return nullptr;
  return mds[static_cast<int>(alg) - static_cast<int>(HmacAlg::kSHA256)];
}

struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdCtx = std::unique_ptr<EVP_MD_CTX, mdCtxFree>;

struct keyedContext {
  HmacAlg alg;
  Secret key;
  mdCtx inner;  // after (key ^ ipad)
  mdCtx outer;  // after (key ^ opad)
};

class keyedContexts {
 public:
  // The states keyed with `key` for `alg`, made on first use; null on failure.
  const keyedContext* find(HmacAlg alg, std::string_view key) {
    for (const auto& e : entries_) {
      if (e.alg == alg && e.key.view() == key) return &e;
    }
    const EVP_MD* md = digestMethod(alg);
    if (md == nullptr) return nullptr;
    const int block = EVP_MD_get_block_size(md);
    unsigned char pads[2][kMaxBlock] = {};
    if (block <= 0 || block > kMaxBlock) return nullptr;
    struct Wiper {
      unsigned char (*p)[kMaxBlock];
      ~Wiper() { OPENSSL_cleanse(p, sizeof(unsigned char[2][kMaxBlock])); }
    } wiper{pads};
    if (key.size() > static_cast<size_t>(block)) {
      unsigned int n = 0;
      if (EVP_Digest(key.data(), key.size(), pads[0], &n, md, nullptr) != 1) return nullptr;
    } else if (!key.empty()) {
      std::memcpy(pads[0], key.data(), key.size());
    }
    for (int i = 0; i < block; ++i) {
      pads[1][i] = pads[0][i] ^ 0x5c;
      pads[0][i] ^= 0x36;
    }
    mdCtx inner(EVP_MD_CTX_new()), outer(EVP_MD_CTX_new());
    if (!inner || !outer || EVP_DigestInit_ex2(inner.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(inner.get(), pads[0], static_cast<size_t>(block)) != 1 ||
        EVP_DigestInit_ex2(outer.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(outer.get(), pads[1], static_cast<size_t>(block)) != 1) {
      return nullptr;
    }
    // Keys seen by a thread are few; should they not be, start over rather than grow.
    if (entries_.size() >= kMaxKeys) entries_.clear();
    entries_.push_back(keyedContext{alg, Secret(key), std::move(inner), std::move(outer)});
    return &entries_.back();
  }

  // A context to run one signature in, reused by the thread's signatures.
  EVP_MD_CTX* scratch() {
    if (!scratch_) scratch_.reset(EVP_MD_CTX_new());
    return scratch_.get();
  }

 private:
  static constexpr size_t kMaxKeys = 16;
  static constexpr int kMaxBlock = 128;  // SHA-512's
  std::vector<keyedContext> entries_;
  mdCtx scratch_;
};

}  // namespace

Result<std::string> HmacSign(HmacAlg alg, std::string_view key, std::string_view data) {
  if (digestName(alg) == nullptr) return Error("hmac: unknown algorithm");
  if (key.size() > static_cast<size_t>(INT_MAX)) return Error("hmac: key too long");
  thread_local keyedContexts contexts;
  const keyedContext* keyed = contexts.find(alg, key);
  EVP_MD_CTX* ctx = contexts.scratch();
  if (keyed == nullptr || ctx == nullptr) return Error("hmac: signing failed");
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int innerLen = 0, len = 0;
  const auto* d = reinterpret_cast<const unsigned char*>(data.empty() ? "" : data.data());
  if (EVP_MD_CTX_copy_ex(ctx, keyed->inner.get()) != 1 || EVP_DigestUpdate(ctx, d, data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, inner, &innerLen) != 1 || EVP_MD_CTX_copy_ex(ctx, keyed->outer.get()) != 1 ||
      EVP_DigestUpdate(ctx, inner, innerLen) != 1 || EVP_DigestFinal_ex(ctx, out, &len) != 1) {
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
