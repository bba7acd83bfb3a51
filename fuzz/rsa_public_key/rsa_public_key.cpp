// A client's public key text from its handshake request: PEM decoding, PKCS#1 parsing
// and encryption of a media password with whatever key results.
#include <openssl/err.h>

#include <cstdlib>
#include <string_view>

#include "crypto/rsa_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> password = {'m', 'e', 'd', 'i', 'a', '-', 'p', 'w'};
  auto r =
      korva::crypto::RSAHelper::EncryptByThirdpartyPublicKey(std::span<const uint8_t>(data, size), password);
  if (r.ok() && r->empty()) std::abort();
  if (!r.ok() && r.error().text().empty()) std::abort();
  // Each call leaves the thread's OpenSSL error queue empty for the next one.
  if (ERR_peek_error() != 0) std::abort();
  return 0;
}
