/*
 * Checks the PEM loader and the TLS server context against keys, certificates and a peer that all
 * come from the openssl command. A global environment fills a temporary directory before the first
 * test and deletes it after the last; P() turns the bare names in the tests into paths there. The
 * loader tests compare results, error texts and log lines. The context test puts a loaded
 * certificate behind a real listener on the loopback address and reads from s_client's output
 * which cipher suite was agreed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/socket_ops.h"
#include "net/tls_certificate_loader.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

namespace fs = std::filesystem;
namespace ssl = asio::ssl;

std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // The redirection binds to the last command of an && chain, so a failing `cd` in front of it
  // would write to the test's own stderr and not into the returned text.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  // Reads to end of file before pclose, so a child with much output is not cut off by a closed
  // pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  // A child ended by a signal has no exit code and is reported as -1, which no normal exit can
  // give.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Keys and certificates made by the openssl command once for the whole program.
class TLSFiles : public ::testing::Environment {
 public:
  static fs::path dir;
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("korva-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string d = dir.string() + "/";
    // The order matters: later commands read what earlier ones wrote, for example rsa1.pem is the
    // source of rsa.crt and of both encrypted RSA keys.
    const char* cmds[] = {
        "openssl genrsa -traditional -out rsa1.pem 2048",
        "openssl pkey -in rsa1.pem -out rsa8.pem",
        "openssl req -x509 -new -key rsa1.pem -subj /CN=localhost -days 2 -out rsa.crt",
        "openssl rsa -in rsa1.pem -aes256 -passout pass:secret -traditional -out rsa_legacy.pem",
        "openssl pkcs8 -topk8 -v2 aes256 -in rsa1.pem -passout pass:secret -out rsa_enc8.pem",
        "openssl ecparam -name prime256v1 -genkey -noout -out ec1.pem",
        "openssl req -x509 -new -key ec1.pem -subj /CN=localhost -days 2 -out ec.crt",
        "openssl ec -in ec1.pem -aes128 -passout pass:secret -out ec_legacy.pem",
        "openssl pkey -in ec1.pem -out ec8.pem",
        "openssl genpkey -algorithm ed25519 -out ed8.pem",
        "openssl req -x509 -new -key ed8.pem -subj /CN=localhost -days 2 -out ed.crt",
        "openssl genrsa -traditional -out other1.pem 2048",
        "openssl genpkey -algorithm x25519 -out x25519.pem",
        "touch empty.pem",
        "echo not a pem file > text.pem",
    };
    // Each command gets a shell of its own, hence the repeated `cd`. The first failure leaves
    // SetUp, and since it is fatal, gtest runs no tests on a half-filled directory.
    for (const char* c : cmds) {
      int st = 0;
      std::string out = Run("cd " + d + " && " + c, &st);
      ASSERT_EQ(st, 0) << c << ": " << out;
    }
  }
  void TearDown() override { fs::remove_all(dir); }
};
fs::path TLSFiles::dir;
// Registered during static initialization, which is before RUN_ALL_TESTS; gtest owns the object
// from then on and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TLSFiles);

// Valid after SetUp has run; before that `dir` is empty and the result is a relative path.
std::string P(const std::string& name) { return (TLSFiles::dir / name).string(); }

TEST(TLSCertificateLoaderTest, LoadsEveryAcceptedFormAndReportsEachFailure) {
  struct Case {
    const char* cert;
    const char* key;
    const char* password;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"rsa.crt", "rsa1.pem", "", nullptr},                  // PKCS#1, no password needed
      {"rsa.crt", "rsa8.pem", "whatever", nullptr},          // PKCS#8, password unused
      {"ec.crt", "ec1.pem", "", nullptr},                    // SEC 1
      {"ec.crt", "ec8.pem", "", nullptr},                    // PKCS#8 EC
      {"ed.crt", "ed8.pem", "", nullptr},                    // PKCS#8 Ed25519
      {"rsa.crt", "rsa_legacy.pem", "secret", nullptr},      // legacy RSA
      {"ec.crt", "ec_legacy.pem", "secret", nullptr},        // legacy SEC 1 EC
      {"rsa.crt", "rsa_enc8.pem", "secret", "tls: failed to parse private key"},  // encrypted PKCS#8 is not decrypted
      {"rsa.crt", "other1.pem", "", "tls: private key does not match public key"},
      {"ec.crt", "rsa1.pem", "", "tls: private key type does not match public key type"},
      {"rsa.crt", "empty.pem", "", "no PEM data is found in key file"},
      {"rsa.crt", "text.pem", "", "no PEM data is found in key file"},
      {"rsa.crt", "x25519.pem", "", "tls: found unknown private key type in PKCS#8 wrapping"},
      {"missing.crt", "missing.pem", "", "open "},  // the certificate is read first
      {"rsa.crt", "missing.pem", "", "open "},
  };
  TLSCertificateLoader loader;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.key);
    auto r = loader.LoadFromPemFile(P(c.cert), P(c.key), c.password);
    // A row that loads must also yield a server context, so the key and certificate are proved
    // usable and not merely parsed.
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_FALSE(r->empty());
      EXPECT_TRUE(NewTLSServerContext(*r).ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    // rfind at position 0 tests for a prefix, which lets the "open " rows leave out the path that
    // follows.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
  // The prefix "open " would fit either file, so here the whole text is compared, path included.
  auto missing = loader.LoadFromPemFile(P("missing.crt"), P("rsa1.pem"), "");
  EXPECT_EQ(missing.error().text(), "open " + P("missing.crt") + ": No such file or directory");
}

TEST(TLSCertificateLoaderTest, LegacyDecryptionLogsItsStep) {
  TLSCertificateLoader loader;
  ::testing::internal::CaptureStderr();
  auto good = loader.LoadFromPemFile(P("ec.crt"), P("ec_legacy.pem"), "secret");
  auto bad = loader.LoadFromPemFile(P("rsa.crt"), P("rsa_legacy.pem"), "wrong");
  // The capture ends before the first check, so an ASSERT that leaves the test cannot leave stderr
  // redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(good.ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(err.find("LoadFromPemFile DecryptPEMBlock success\n"), std::string::npos) << err;
  // A wrong password almost always breaks the padding; rarely the padding survives and
  // the garbage does not parse.
  if (bad.error().text() == "x509: decryption password incorrect") {
    EXPECT_NE(err.find("LoadFromPemFile DecryptPEMBlock failed, x509: decryption password incorrect\n"),
              std::string::npos)
        << err;
  } else {
    EXPECT_EQ(bad.error().text(), "tls: failed to parse private key");
    EXPECT_NE(err.find("LoadFromPemFile parsePrivateKey failed, tls: failed to parse private key"), std::string::npos);
  }
}

// A TLS server on our context, checked with openssl s_client as the peer.
class TLSServer {
 public:
  explicit TLSServer(const TLSCertificate& cert) : ctx_(NewTLSServerContext(cert).value()) {
    // Started in the body, when the members that the thread reaches through `this` are already
    // built.
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) return;
        ssl::stream<tcp::socket> tls(std::move(s), *ctx_);
        // The result is ignored because the client reports it. The stream closes at the end of the
        // round, so a refused client does not keep the next one from being accepted.
        tls.handshake(ssl::stream_base::server, ec);
      }
    });
  }
  // The thread sits in a blocking accept and would not notice the flag alone, so a throwaway
  // connection wakes it. The flag must be set first, and the join must come before the members are
  // destroyed.
  ~TLSServer() {
    stop_ = true;
    tcp::socket poke(io_);
    error_code ec;
    poke.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() { return acc_.local_endpoint().port(); }

  // The cipher suite s_client negotiated with `args`, or "" when the handshake failed.
  std::string Negotiate(const std::string& args) {
    int st = 0;
    // With /dev/null as input s_client sees end of file after the handshake and exits instead of
    // waiting for typing.
    std::string out = Run("openssl s_client -connect 127.0.0.1:" + std::to_string(Port()) + " -brief " + args +
                              " </dev/null",
                          &st);
    auto pos = out.find("Ciphersuite: ");
    if (pos == std::string::npos) return "";  // printed only after a completed handshake
    // "Ciphersuite: " has 13 characters. Found at 100 with the line ending at 140, the name starts
    // at 113 and is 140 - 100 - 13 = 27 long, as ECDHE-RSA-AES128-GCM-SHA256 is.
    return out.substr(pos + 13, out.find('\n', pos) - pos - 13);
  }

 private:
  asio::io_context io_;
  // Port 0 lets the system choose a free one. The acceptor listens from construction, so a client
  // that comes before the thread reaches accept waits in the queue.
  tcp::acceptor acc_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<ssl::context> ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TLSServerContextTest, OnlyTLS12WithTheFourSuitesInOrder) {
  TLSCertificateLoader loader;
  TLSServer rsa(loader.LoadFromPemFile(P("rsa.crt"), P("rsa1.pem"), "").value());
  // SECLEVEL=0: OpenSSL 3's client would not even offer TLS 1.1 otherwise.
  EXPECT_EQ(rsa.Negotiate("-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'"), "");
  EXPECT_EQ(rsa.Negotiate("-tls1_2 -cipher AES128-SHA"), "");
  EXPECT_EQ(rsa.Negotiate("-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305"), "");
  EXPECT_EQ(rsa.Negotiate("-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256"), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(rsa.Negotiate("-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384"), "ECDHE-RSA-AES256-GCM-SHA384");
  // The server's order wins over the client's.
  EXPECT_EQ(rsa.Negotiate("-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"),
            "ECDHE-RSA-AES128-GCM-SHA256");
  // TLS 1.3 has suites of its own, so this asks just that some suite is agreed.
  EXPECT_NE(rsa.Negotiate("-tls1_3"), "");

  // ECDSA suites need a certificate with an EC key, hence a second server. The server signs its
  // key exchange with that key, so a handshake also proves the legacy decryption gave the right
  // one.
  TLSServer ec(loader.LoadFromPemFile(P("ec.crt"), P("ec_legacy.pem"), "secret").value());
  EXPECT_EQ(ec.Negotiate("-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256"), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(ec.Negotiate("-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384"), "ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_EQ(ec.Negotiate("-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"),
            "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(ec.Negotiate("-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA"), "");
}

}  // namespace
}  // namespace korva::net
