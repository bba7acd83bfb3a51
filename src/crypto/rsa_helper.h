// The process's RSA key pair for the media-password exchange: generated at every start,
// never stored, read-only afterwards and shared by every session and puller.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/error.h"

struct evp_pkey_st;

namespace korva::crypto {

// RSA-OAEP with SHA-1 (hash and MGF1) and an empty label, on both links.
class RSAHelper {
 public:
  RSAHelper();
  ~RSAHelper();
  RSAHelper(const RSAHelper&) = delete;
  RSAHelper& operator=(const RSAHelper&) = delete;

  // A new 2048-bit, two-prime key with exponent 65537 and its PKCS#1 PEM texts. On
  // failure the helper keeps what it had. Not to be called once other threads use it.
  Error GenRSAKey();

  // "RSA PRIVATE KEY" and "RSA PUBLIC KEY" PEM blocks; empty before GenRSAKey.
  const std::string& GetPrivateKey() const { return privateKeyPem; }
  const std::string& GetPublicKey() const { return publicKeyPem; }

  // Safe from many threads at once after GenRSAKey.
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> ciphertext) const;

  // Encrypts for a peer's key: the first PEM block of `publicKeyPem`, whatever its type
  // name, holding a PKCS#1 RSA public key. Every call uses fresh randomness.
  static Result<std::vector<uint8_t>> EncryptByThirdpartyPublicKey(std::span<const uint8_t> publicKeyPem,
                                                                   std::span<const uint8_t> plaintext);
  static Result<std::vector<uint8_t>> EncryptByThirdpartyPublicKey(std::string_view publicKeyPem,
                                                                   std::span<const uint8_t> plaintext);

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* k) const;
  };
  std::unique_ptr<evp_pkey_st, KeyFree> privateKey;
  std::string privateKeyPem;
  std::string publicKeyPem;
};

// The one helper of the process; GenRSAKey is called on it during start-up.
RSAHelper& ProcessRSAHelper();

}  // namespace korva::crypto
