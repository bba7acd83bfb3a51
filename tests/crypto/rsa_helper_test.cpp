#include "crypto/rsa_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korva::crypto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes Unhex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The python3-cryptography peer: runs one command, returns its standard output trimmed.
std::string Peer(const std::vector<std::string>& args) {
  const char* src = std::getenv("KORVA_SOURCE_DIR");
  std::string cmd = "/usr/bin/python3 " + std::string(src ? src : ".") + "/tests/crypto/rsa_peer.py";
  for (const std::string& a : args) cmd += " '" + a + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return status == 0 ? out : "peer failed: " + out;
}

class RSAHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("korva-rsa-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    helper_ = new RSAHelper();
    ASSERT_FALSE(helper_->GenRSAKey());
    ASSERT_EQ(Peer({"genkey", dir_.string()}), "");
  }
  static void TearDownTestSuite() {
    delete helper_;
    fs::remove_all(dir_);
  }
  static inline fs::path dir_;
  static inline RSAHelper* helper_ = nullptr;
};

TEST_F(RSAHelperTest, KeysArePKCS1PemOfA2048BitPair) {
  const std::string& pub = helper_->GetPublicKey();
  const std::string& priv = helper_->GetPrivateKey();
  EXPECT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pub;
  EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(pub.ends_with("-----END RSA PUBLIC KEY-----\n"));
  EXPECT_TRUE(priv.ends_with("-----END RSA PRIVATE KEY-----\n"));
  // Base64 in lines of 64, each ended by a line feed.
  std::istringstream lines(priv);
  std::string line;
  std::vector<size_t> widths;
  while (std::getline(lines, line)) widths.push_back(line.size());
  ASSERT_GT(widths.size(), 3u);
  for (size_t i = 1; i + 2 < widths.size(); ++i) EXPECT_EQ(widths[i], 64u) << "line " << i;

  WriteFile(dir_ / "ours_pub.pem", pub);
  WriteFile(dir_ / "ours_priv.pem", priv);
  EXPECT_EQ(Peer({"inspect", (dir_ / "ours_pub.pem").string(), (dir_ / "ours_priv.pem").string()}),
            "2048 65537 match");
}

TEST_F(RSAHelperTest, DecryptsWhatThePeerEncryptedWithOurKey) {
  WriteFile(dir_ / "ours_pub.pem", helper_->GetPublicKey());
  for (const Bytes& password : {B("media-pass-0123"), Bytes(214, 0xA5), Bytes{0x00}}) {
    const Bytes ct = Unhex(Peer({"encrypt", (dir_ / "ours_pub.pem").string(), Hex(password)}));
    ASSERT_EQ(ct.size(), 256u);
    auto pt = helper_->Decrypt(ct);
    ASSERT_TRUE(pt.ok()) << pt.error().text();
    EXPECT_EQ(pt.value(), password);
  }
}

TEST_F(RSAHelperTest, PeerDecryptsWhatWeEncryptedWithItsKey) {
  const std::string pkcs1 = ReadFile(dir_ / "pub_pkcs1.pem");
  // The same PKCS#1 bytes under another block name, with text around the block.
  std::string renamed = pkcs1;
  const std::string from = "RSA PUBLIC KEY";
  for (size_t at; (at = renamed.find(from)) != std::string::npos;)
    renamed.replace(at, from.size(), "DEVICE KEY");
  renamed = "client key follows\n" + renamed + "trailer\n";
  const Bytes password = B("s3cret-media-password");
  for (const std::string& key : {pkcs1, renamed}) {
    auto a = RSAHelper::EncryptByThirdpartyPublicKey(key, password);
    auto b = RSAHelper::EncryptByThirdpartyPublicKey(key, password);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->size(), 256u);
    EXPECT_NE(a.value(), b.value()) << "fresh randomness for every encryption";
    const std::string priv = (dir_ / "priv.pem").string();
    EXPECT_EQ(Peer({"decrypt", priv, Hex(a.value())}), Hex(password));
    EXPECT_EQ(Peer({"decrypt", priv, Hex(b.value())}), Hex(password));
  }
}

TEST_F(RSAHelperTest, RefusesKeysThatAreNotPKCS1Pem) {
  const std::string spki = ReadFile(dir_ / "pub_spki.pem");
  const Bytes pw = B("pw");
  auto r = RSAHelper::EncryptByThirdpartyPublicKey(spki, pw);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text(), "public key error");
  EXPECT_EQ(r.error().text().rfind("error:", 0), 0u) << "the parser's own text: " << r.error().text();

  for (std::string text :
       {std::string(""), std::string("not a key"),
        std::string("-----BEGIN RSA PUBLIC KEY-----\n@@@@\n-----END RSA PUBLIC KEY-----\n"),
        std::string("-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEA\n")}) {
    auto e = RSAHelper::EncryptByThirdpartyPublicKey(text, pw);
    ASSERT_FALSE(e.ok()) << text;
    EXPECT_EQ(e.error().text(), "public key error") << text;
  }

  // A PEM block whose bytes are no key at all: the parser's error.
  auto junk = RSAHelper::EncryptByThirdpartyPublicKey("-----BEGIN X-----\nAAEC\n-----END X-----\n", pw);
  ASSERT_FALSE(junk.ok());
  EXPECT_NE(junk.error().text(), "public key error");
}

TEST_F(RSAHelperTest, LibraryErrorsComeBackAsValues) {
  const std::string pkcs1 = ReadFile(dir_ / "pub_pkcs1.pem");
  auto big = RSAHelper::EncryptByThirdpartyPublicKey(pkcs1, Bytes(215, 1));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().text().find("too large"), std::string::npos) << big.error().text();
  EXPECT_TRUE(RSAHelper::EncryptByThirdpartyPublicKey(pkcs1, Bytes(214, 1)).ok());
  EXPECT_TRUE(RSAHelper::EncryptByThirdpartyPublicKey(pkcs1, Bytes{}).ok());

  // Made for another key, damaged, or of the wrong length.
  auto other = RSAHelper::EncryptByThirdpartyPublicKey(pkcs1, B("pw")).value();
  Bytes ours = RSAHelper::EncryptByThirdpartyPublicKey(helper_->GetPublicKey(), B("pw")).value();
  ours[100] ^= 1;
  for (const Bytes& ct : {other, ours, Bytes(10, 1), Bytes{}}) {
    auto r = helper_->Decrypt(ct);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().text().empty());
  }
  RSAHelper empty;
  EXPECT_EQ(empty.Decrypt(other).error().text(), "rsa key not generated");
  EXPECT_EQ(empty.GetPublicKey(), "");
}

TEST_F(RSAHelperTest, SharedByManyThreadsAtOnce) {
  const std::string pub = helper_->GetPublicKey();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Bytes pw = B("pw-" + std::to_string(t) + "-" + std::to_string(i));
        auto ct = RSAHelper::EncryptByThirdpartyPublicKey(pub, pw);
        if (!ct.ok()) continue;
        auto pt = helper_->Decrypt(ct.value());
        // A failure on one thread must not leave its error behind for the next call.
        auto bad = helper_->Decrypt(Bytes(256, 0));
        if (pt.ok() && pt.value() == pw && !bad.ok()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

TEST(ProcessRSAHelperTest, OneInstance) {
  EXPECT_EQ(&ProcessRSAHelper(), &ProcessRSAHelper());
}

}  // namespace
}  // namespace korva::crypto
