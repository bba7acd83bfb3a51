// Loading the TLS certificate and key of the HTTPS and WebSocket listeners from PEM
// files (the key possibly under the legacy "DEK-Info" encryption), and the one TLS
// server context both listeners serve with.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/error.h"

namespace korva::net {

// A certificate chain (leaf first) and its private key.
struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
  bool empty() const { return chain.empty() || !key; }
};

class TLSCertificateLoader {
 public:
  // Reads the certificate file, then the key file; a key whose first PEM block carries
  // "DEK-Info" is decrypted with `keyPassword`, re-encoded as PKCS#8 and then paired;
  // any other key goes to the pairing as it is. On error the certificate is empty.
  Result<TLSCertificate> LoadFromPemFile(const std::string& certPath, const std::string& keyPath,
                                         std::string_view keyPassword);
};

// A private key from DER: PKCS#1 RSA, then PKCS#8 (RSA, ECDSA or Ed25519), then SEC 1 EC.
Result<std::shared_ptr<EVP_PKEY>> parsePrivateKey(std::string_view der);

// The standard PEM pairing: the CERTIFICATE blocks form the chain, the first private-key
// block is the key, which must belong to the leaf.
Result<TLSCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem);

// The TLS server settings of the HTTPS API and the WebSocket listeners: `cert` as the only
// certificate, TLS 1.2 at least, and for TLS 1.2 only ECDHE-RSA-AES128-GCM-SHA256,
// ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-RSA-AES256-GCM-SHA384, ECDHE-ECDSA-AES256-GCM-SHA384,
// preferred in that order. TLS 1.3 keeps OpenSSL's suites.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSServerContext(const TLSCertificate& cert);

}  // namespace korva::net
