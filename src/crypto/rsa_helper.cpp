/*
 * Creates an RSA key pair with its PEM texts, decrypts with the private half, and encrypts for a
 * peer whose public key arrives as PEM. GenRSAKey must succeed before Decrypt can work, while
 * encryption uses no state of the helper. These operations empty the thread's OpenSSL error queue
 * before calling the library, so an error text taken afterwards belongs to the current call and
 * not to an earlier one.
 */
#include "crypto/rsa_helper.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "logging/format.h"

namespace korva::crypto {
namespace {

const Error kErrPublicKey("public key error");

// The first error on this thread's OpenSSL queue, which is then emptied so the next
// operation on the thread starts clean.
std::string TakeOpenSSLError(std::string_view fallback) {
  // Takes the oldest entry, usually the one nearest the cause. The queue can be empty even after a
  // failure, which is what `fallback` is for.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// `selection` decides whether the private or the public text is written. "type-specific" yields
// the PKCS#1 form for RSA, the same public-key form that EncryptByThirdpartyPublicKey reads.
Result<std::string> EncodePem(const EVP_PKEY* key, int selection) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
  // OpenSSL can return a context that has no encoder for the requested form, so a non-null pointer
  // alone is not enough.
  if (ectx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ectx) == 0) {
    OSSL_ENCODER_CTX_free(ectx);
    return Error(TakeOpenSSLError("no PEM encoder for the key"));
  }
  // A null `data` makes the encoder allocate the buffer, which then has to go back through
  // OPENSSL_free.
  unsigned char* data = nullptr;
  size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return Error(TakeOpenSSLError("PEM encoding failed"));
  std::string pem(reinterpret_cast<const char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

// OAEP with SHA-1 for both the hash and MGF1; OpenSSL's default label is empty.
bool SetOAEP(EVP_PKEY_CTX* ctx) {
  // Call only after the encrypt or decrypt init, which sets the operation these parameters belong
  // to. Both peers must use the same settings, or decryption fails.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
}

// The first PEM block of the text, its type name not looked at.
Result<std::vector<uint8_t>> FirstPemBlock(std::span<const uint8_t> text) {
  // The BIO takes an int length and treats a negative one as "use strlen", so an oversized span
  // must not reach the cast.
  if (text.size() > static_cast<size_t>(INT_MAX)) return kErrPublicKey;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return Error(TakeOpenSSLError("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text ahead of the BEGIN line is skipped. On success, name, header and data are three separate
  // allocations, each to be freed.
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    ERR_clear_error();
    return kErrPublicKey;
  }
  std::vector<uint8_t> der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

}  // namespace

// Defined here because the header only forward-declares the key type.
void RSAHelper::KeyFree::operator()(evp_pkey_st* k) const {
  EVP_PKEY_free(k);
}

RSAHelper::RSAHelper() = default;
RSAHelper::~RSAHelper() = default;

Error RSAHelper::GenRSAKey() {
  ERR_clear_error();
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The order matters: the init must come before the setters, and || stops at the first step that
  // fails.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return Error(TakeOpenSSLError("rsa key generation set-up failed"));
  }
  BIGNUM* e = BN_new();
  // The context takes its own copy of the exponent, so `e` is freed on both paths; BN_free accepts
  // null.
  if (e == nullptr || !BN_set_word(e, RSA_F4) || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) <= 0) {
    BN_free(e);
    return Error(TakeOpenSSLError("rsa key generation set-up failed"));
  }
  BN_free(e);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return Error(TakeOpenSSLError("rsa key generation failed"));
  std::unique_ptr<evp_pkey_st, KeyFree> key(raw);

  // Both texts are made from the local key first, so an encoding failure returns with the members
  // untouched.
  auto priv = EncodePem(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
  if (!priv.ok()) return priv.error();
  auto pub = EncodePem(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  if (!pub.ok()) return pub.error();

  // From here nothing can fail, which keeps the key and its two texts a matching set.
  privateKey = std::move(key);
  privateKeyPem = std::move(priv.value());
  publicKeyPem = std::move(pub.value());
  return {};
}

Result<std::vector<uint8_t>> RSAHelper::Decrypt(std::span<const uint8_t> ciphertext) const {
  if (!privateKey) return Error("rsa key not generated");
  ERR_clear_error();
  // The context carries the state of one operation, so each call makes its own; only the key is
  // shared between threads.
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOAEP(ctx.get())) {
    return Error(TakeOpenSSLError("rsa decryption set-up failed"));
  }
  size_t len = 0;
  // A null output only asks for the largest possible size, 256 bytes for a 2048-bit key.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data(), ciphertext.size()) <= 0) {
    return Error(TakeOpenSSLError("rsa decryption failed"));
  }
  std::vector<uint8_t> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) <= 0) {
    return Error(TakeOpenSSLError("rsa decryption failed"));
  }
  // The second call set `len` to the real length: a 16-byte plaintext shrinks the buffer from 256
  // to 16, dropping the unused tail.
  out.resize(len);
  return out;
}

Result<std::vector<uint8_t>> RSAHelper::EncryptByThirdpartyPublicKey(std::string_view publicKeyPem,
                                                                     std::span<const uint8_t> plaintext) {
  // Views the same characters as bytes without copying them.
  return EncryptByThirdpartyPublicKey(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(publicKeyPem.data()), publicKeyPem.size()),
      plaintext);
}

Result<std::vector<uint8_t>> RSAHelper::EncryptByThirdpartyPublicKey(std::span<const uint8_t> publicKeyPem,
                                                                     std::span<const uint8_t> plaintext) {
  ERR_clear_error();
  auto der = FirstPemBlock(publicKeyPem);
  if (!der.ok()) return der.error();

  // d2i_PublicKey reads the PKCS#1 structure only, so a SubjectPublicKeyInfo is refused
  // by the parser itself.
  const unsigned char* p = der->data();
  PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  if (!key) return Error(TakeOpenSSLError("rsa public key parse failed"));
  // The parser moved `p` just past the structure, so any other position than the end means extra
  // bytes in the block.
  if (p != der->data() + der->size()) return Error("trailing data after the PKCS#1 public key");

  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOAEP(ctx.get())) {
    return Error(TakeOpenSSLError("rsa encryption set-up failed"));
  }
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) <= 0) {
    return Error(TakeOpenSSLError("rsa encryption failed"));
  }
  std::vector<uint8_t> out(len);
  // OAEP with SHA-1 takes 2 * 20 + 2 bytes of the modulus size: a 2048-bit key holds at most 256 -
  // 42 = 214 plaintext bytes, and longer input fails.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) <= 0) {
    return Error(TakeOpenSSLError("rsa encryption failed"));
  }
  out.resize(len);
  return out;
}

RSAHelper& ProcessRSAHelper() {
  // As it is never destroyed, threads still running during exit can go on using it. Creating it
  // does not generate a key.
  static RSAHelper* helper = new RSAHelper();  // never released, like the other process singletons
  return *helper;
}

}  // namespace korva::crypto
