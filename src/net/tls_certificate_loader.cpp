/*
 * Turns two PEM files into a certificate chain with its matching private key, and such a pair into
 * a server-side SSL context. LoadFromPemFile sends an encrypted key through decrypting, parsing
 * and re-encoding, so both kinds of key end in X509KeyPair, which matches key and leaf.
 * NewTLSServerContext is a separate step on that result. OpenSSL's error queue belongs to the
 * thread and outlives a call, so steps that drop a failure empty it, or a later OpenSSLError would
 * report a stale entry.
 */
#include "net/tls_certificate_loader.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>

#include "logging/plain.h"

namespace korva::net {

namespace {

// Takes the oldest queued entry and discards the rest. A failing call need not leave an entry,
// which is when `fallback` is returned.
std::string OpenSSLError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// An empty file is not an error here: it gives an empty string, and the PEM steps report that
// nothing was found.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
};

// Every PEM block of `text`, in order; text between blocks is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A failure ends the loop, be it the end of the text or a malformed block; blocks read before
    // it are still returned.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, header ? header : "", std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks leaves an entry in the error queue, which would otherwise surface in an
  // unrelated message.
  ERR_clear_error();
  return out;
}

// The colon must follow the key directly, so a line "DEK-Info: ..." matches "DEK-Info" while
// "DEK-Info2: ..." does not; case counts.
bool HasHeader(const std::string& headers, std::string_view key) {
  std::istringstream in(headers);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') return true;
  }
  return false;
}

// Tries one encoding and gives null when it does not fit, so that parsePrivateKey can go on to the
// next. A null `type` accepts any key algorithm.
std::shared_ptr<EVP_PKEY> Decode(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &len);
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  // The decoder lowers `len` by what it consumed, so a remainder means bytes trailing the key,
  // which are refused.
  if (ok != 1 || !pkey || len != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// OpenSSL takes the return value as the password's length, so no terminator is written. A password
// longer than `size` is cut.
int PasswordCallback(char* buf, int size, int, void* user) {
  const auto* pw = static_cast<const std::string*>(user);
  int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

// RFC 1423 decryption of a PEM block with a "DEK-Info" header.
Result<std::string> DecryptPEMBlock(const PemBlock& block, std::string_view password) {
  EVP_CIPHER_INFO cipher;
  // PEM_get_EVP_CIPHER_INFO takes a mutable pointer, hence the copy. It can succeed without naming
  // a cipher, so both results are checked.
  std::string headers = block.headers;
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1 || cipher.cipher == nullptr) {
    return Error("x509: " + OpenSSLError("unknown encryption mode"));
  }
  std::string data = block.der;
  long len = static_cast<long>(data.size());
  std::string pw(password);
  const int done =
      PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(data.data()), &len, PasswordCallback, &pw);
  // Wipes the local copy of the password whether or not decryption worked, so it stays ahead of
  // the check of `done`.
  OPENSSL_cleanse(pw.data(), pw.capacity());
  // A wrong password normally shows as bad padding; one that passes by chance yields garbage, left
  // for parsePrivateKey to refuse.
  if (done != 1) {
    ERR_clear_error();
    return Error("x509: decryption password incorrect");
  }
  // Decryption removed the padding: with a 16-byte block cipher, 1192 bytes of DER arrive as 1200
  // and `len` comes back as 1192.
  data.resize(static_cast<size_t>(len));
  return data;
}

Result<std::string> MarshalPKCS8PrivateKey(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  if (!ctx) return Error("x509: " + OpenSSLError("cannot encode the key"));
  unsigned char* out = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &out, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return Error("x509: " + OpenSSLError("cannot encode the key"));
  std::string der(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return der;
}

std::string EncodePem(const std::string& type, const std::string& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  // `p` points into the BIO's own memory, so the bytes are copied before `bio` is freed on return.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::shared_ptr<EVP_PKEY>> parsePrivateKey(std::string_view der) {
  if (auto k = Decode(der, "type-specific", "RSA")) return k;
  if (auto k = Decode(der, "PrivateKeyInfo", nullptr)) {
    // The decoder accepted any algorithm, so the permitted ones are picked here. Another one, such
    // as DSA, ends the search with its own message.
    int id = EVP_PKEY_get_base_id(k.get());
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return k;
    return Error("tls: found unknown private key type in PKCS#8 wrapping");
  }
  if (auto k = Decode(der, "type-specific", "EC")) return k;
  return Error("tls: failed to parse private key");
}

Result<TLSCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  TLSCertificate cert;
  bool saw_key_in_cert = false;
  for (const auto& b : PemBlocks(certPem)) {
    if (b.type == "CERTIFICATE") {
      auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
      if (!x) {
        ERR_clear_error();
        return Error("tls: failed to parse certificate");
      }
      cert.chain.emplace_back(x, X509_free);
    } else if (EndsWith(b.type, "PRIVATE KEY")) {
      saw_key_in_cert = true;
    }
  }
  if (cert.chain.empty()) {
    if (saw_key_in_cert) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
          "may have been switched");
    }
    return Error("tls: failed to find any PEM data in certificate input");
  }
  const PemBlock* key_block = nullptr;
  // `key_block` points into this vector, so it has to live until the key is parsed.
  auto key_blocks = PemBlocks(keyPem);
  for (const auto& b : key_blocks) {
    // Other blocks ahead of the key are passed over, such as "EC PARAMETERS" before "EC PRIVATE
    // KEY".
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (!key_block) {
    if (key_blocks.empty()) return Error("tls: failed to find any PEM data in key input");
    return Error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  }
  auto key = parsePrivateKey(key_block->der);
  if (!key.ok()) return key.error();
  EVP_PKEY* leaf_pub = X509_get0_pubkey(cert.chain.front().get());
  if (!leaf_pub) {
    ERR_clear_error();
    return Error("tls: failed to parse certificate public key");
  }
  // Checked before the comparison so that differing algorithms, say an RSA certificate with an EC
  // key, get their own message.
  if (EVP_PKEY_get_base_id(leaf_pub) != EVP_PKEY_get_base_id(key->get())) {
    return Error("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(leaf_pub, key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  cert.key = std::move(key.value());
  return cert;
}

Result<TLSCertificate> TLSCertificateLoader::LoadFromPemFile(const std::string& certPath,
                                                             const std::string& keyPath,
                                                             std::string_view keyPassword) {
  auto cert_pem = ReadFile(certPath);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(keyPath);
  if (!key_pem.ok()) return key_pem.error();

  auto blocks = PemBlocks(*key_pem);
  if (blocks.empty()) return Error("no PEM data is found in key file");
  const PemBlock& first = blocks.front();
  if (!HasHeader(first.headers, "DEK-Info")) return X509KeyPair(*cert_pem, *key_pem);

  auto der = DecryptPEMBlock(first, keyPassword);
  if (!der.ok()) {
    plog::Println("LoadFromPemFile", "DecryptPEMBlock", "failed,", der.error());
    return der.error();
  }
  plog::Println("LoadFromPemFile", "DecryptPEMBlock", "success");
  auto key = parsePrivateKey(*der);
  if (!key.ok()) {
    plog::Println("LoadFromPemFile parsePrivateKey failed,", key.error());
    return key.error();
  }
  // X509KeyPair takes PEM text, so the decrypted key is wrapped again as a plain block.
  auto pkcs8 = MarshalPKCS8PrivateKey(key->get());
  if (!pkcs8.ok()) {
    plog::Println("LoadFromPemFile MarshalPKCS8PrivateKey failed,", pkcs8.error());
    return pkcs8.error();
  }
  return X509KeyPair(*cert_pem, EncodePem("PRIVATE KEY", *pkcs8));
}

Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSServerContext(const TLSCertificate& cert) {
  namespace ssl = boost::asio::ssl;
  if (cert.empty()) return Error("tls: no certificate");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Server preference makes the order of the lists below decide; without it the client's order
  // would.
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // This call governs TLS 1.2; TLS 1.3 suites are set separately below. RSA and ECDSA names are
  // both listed because the leaf's key type decides which can be used.
  if (SSL_CTX_set_cipher_list(c,
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384") != 1) {
    return Error("tls: " + OpenSSLError("cannot set the cipher suites"));
  }
  // TLS 1.3 in the same order of preference, AES-128-GCM first (OpenSSL's own order puts
  // AES-256-GCM first, which takes 14 rounds a block to AES-128's 10).
  if (SSL_CTX_set_ciphersuites(
          c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    return Error("tls: " + OpenSSLError("cannot set the TLS 1.3 cipher suites"));
  }
  if (SSL_CTX_use_certificate(c, cert.chain.front().get()) != 1) {
    return Error("tls: " + OpenSSLError("cannot use the certificate"));
  }
  // Starts at 1 because the leaf is already set. The add1 call takes its own reference; giving
  // ours away would free the certificate twice, by the context and by the shared_ptr.
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, cert.chain[i].get()) != 1) {
      return Error("tls: " + OpenSSLError("cannot add the chain"));
    }
  }
  if (SSL_CTX_use_PrivateKey(c, cert.key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return Error("tls: " + OpenSSLError("cannot use the private key"));
  }
  return ctx;
}

}  // namespace korva::net
