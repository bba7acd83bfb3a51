// The Apollo client against tools/korva-config-center as a real process on loopback: the
// first load, the long poll, the backup file and the start from it.
#include "config/apollo_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "../common/free_port.h"
#include "../common/log_capture.h"
#include "config_peers.h"
#include "net/async.h"

namespace korva::config {
namespace {

using testing::ConfigCenter;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

const std::vector<std::string> kNamespaces = {"zlmp_service", "paas.jwt.stream"};

// A client on the test's own io_context and blocking pool; every batch handed to the
// callback is kept.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::InitTestLog();
    WriteFile(dir_ / "center.yaml",
              "zlmp_service:\n  listening_port: 18554\n  listening_ip: 127.0.0.1\n"
              "paas.jwt.stream:\n  paas.jwt.stream.secret.current: ENC(czE=)\n");
  }
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
    threads_.reset();
  }

  std::shared_ptr<ApolloClient> Make() {
    ApolloClient::Options o;
    o.Executor = ctx_.get_executor();
    o.Blocking = &blocking_;
    o.ConnectTimeout = std::chrono::seconds(1);
    o.LoadTimeout = std::chrono::seconds(5);
    o.PollTimeout = std::chrono::seconds(5);
    o.RetryMin = std::chrono::milliseconds(50);
    o.RetryMax = std::chrono::milliseconds(200);
    auto c = ApolloClient::New(std::move(o));
    c->callbackOnLoadNamespaces = [this](const std::vector<ApolloNamespace>& list) {
      std::lock_guard lk(mu_);
      batches_.push_back(list);
      return Error();
    };
    clients_.push_back(c);
    return c;
  }

  // The value of `key` in the last batch that held namespace `ns`.
  std::string Seen(const std::string& ns, const std::string& key) {
    std::lock_guard lk(mu_);
    for (auto b = batches_.rbegin(); b != batches_.rend(); ++b) {
      for (const auto& n : *b) {
        if (n.NamespaceName != ns) continue;
        for (const auto& p : n.Properties) {
          if (p.Key == key) return p.Value;
        }
        return "<missing>";
      }
    }
    return "<none>";
  }
  size_t Batches() {
    std::lock_guard lk(mu_);
    return batches_.size();
  }

  TempDir dir_;
  net::asio::io_context ctx_;
  std::unique_ptr<net::IoThreads> threads_ = std::make_unique<net::IoThreads>(ctx_, 2);
  net::BlockingPool blocking_{1};
  std::vector<std::shared_ptr<ApolloClient>> clients_;
  std::mutex mu_;
  std::vector<std::vector<ApolloNamespace>> batches_;
};

TEST(ApolloMetaAddr, SchemeAdded) {
  EXPECT_EQ(NormalizeMetaAddr("127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(NormalizeMetaAddr("apollo.local"), "http://apollo.local");
  EXPECT_EQ(NormalizeMetaAddr("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
  EXPECT_EQ(NormalizeMetaAddr("https://apollo.example"), "https://apollo.example");
}

// First load, the backup file, then changes through the control port and through the file,
// each followed by a new batch for the changed namespace alone. The center holds polls for
// one second, so the client also goes through unchanged (304) rounds.
TEST_F(Client, LoadsWatchesAndKeepsTheBackup) {
  ConfigCenter center(dir_ / "center.yaml", 1.0);
  auto c = Make();
  ASSERT_FALSE(c->Init("korva", "default", kNamespaces, dir_.path().string(), center.addr()));
  ASSERT_EQ(Batches(), 1u);
  EXPECT_EQ(Seen("zlmp_service", "listening_port"), "18554");
  EXPECT_EQ(Seen("paas.jwt.stream", "paas.jwt.stream.secret.current"), "ENC(czE=)");
  EXPECT_EQ(c->GetKeys("zlmp_service"), (std::vector<std::string>{"listening_port", "listening_ip"}));
  EXPECT_EQ(c->MetaAddr(), "http://" + center.addr());

  const std::string backup = dir_ / ".korva_default";
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0600 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());  // the namespaces hold the encrypted secrets
  auto saved = nlohmann::json::parse(ReadFile(backup));
  EXPECT_EQ(saved["namespaces"]["zlmp_service"]["configurations"]["listening_port"], "18554");

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a poll round ends unchanged
  EXPECT_EQ(Batches(), 1u);
  ASSERT_EQ(center.Set("zlmp_service", "listening_port", "19000"), "ok");
  ASSERT_TRUE(Eventually([&] { return Seen("zlmp_service", "listening_port") == "19000"; }));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(batches_.back().size(), 1u);  // the changed namespace only
  }
  EXPECT_TRUE(Eventually([&] {
    return nlohmann::json::parse(
               ReadFile(backup))["namespaces"]["zlmp_service"]["configurations"]["listening_port"] == "19000";
  }));

  WriteFile(
      dir_ / "center.yaml",
      "zlmp_service:\n  listening_port: 18554\npaas.jwt.stream:\n  paas.jwt.stream.secret.current: s2\n");
  ASSERT_TRUE(Eventually([&] { return Seen("paas.jwt.stream", "paas.jwt.stream.secret.current") == "s2"; }));
  ASSERT_TRUE(Eventually([&] { return Seen("zlmp_service", "listening_ip") == "<missing>"; }));
  EXPECT_EQ(c->GetValue("zlmp_service", "listening_port", ""), "18554");
}

// A center whose every poll answers at once with a change (here a namespace changed without
// pause) is asked for that namespace once a second, not as fast as it answers; the changes
// still arrive.
TEST_F(Client, ACenterAnsweringAtOnceIsAskedOnceASecondPerNamespace) {
  ConfigCenter center(dir_ / "center.yaml", 5.0);
  auto c = Make();
  ASSERT_FALSE(c->Init("korva", "default", kNamespaces, dir_.path().string(), center.addr()));
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i)
      center.Set("zlmp_service", "listening_port", std::to_string(20000 + i));
  });
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  done = true;
  churn.join();
  const auto window = std::chrono::steady_clock::now() - began;
  size_t fetched = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& b : batches_) fetched += b.front().NamespaceName == "zlmp_service" && b.size() == 1;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  EXPECT_GE(fetched, 1u);
  EXPECT_LE(fetched, static_cast<size_t>(seconds) + 1) << "fetched " << fetched << " times";
}

// With the center down, start-up takes the namespaces from the backup file (and says so at
// WARN); without a backup of a namespace it fails. When the center comes back on the same
// address, the long poll picks its values up.
TEST_F(Client, StartsFromTheBackupWhenTheCenterIsDown) {
  const uint16_t port = test_support::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  {
    ConfigCenter center(dir_ / "center.yaml", 1.0, addr);
    ASSERT_FALSE(Make()->Init("korva", "default", kNamespaces, dir_.path().string(), addr));
    clients_.back()->Stop();
  }
  batches_.clear();

  test_support::LogCapture log;
  auto c = Make();
  ASSERT_FALSE(c->Init("korva", "default", kNamespaces, dir_.path().string(), addr));
  EXPECT_EQ(Seen("zlmp_service", "listening_port"), "18554");
  EXPECT_EQ(log.Count("[ApolloClient] start namespace zlmp_service from the backup file"), 1u);
  EXPECT_EQ(log.Count("[ApolloClient] start namespace paas.jwt.stream from the backup file"), 1u);

  WriteFile(dir_ / "center.yaml", "zlmp_service:\n  listening_port: 20000\n");
  ConfigCenter center(dir_ / "center.yaml", 1.0, addr);
  EXPECT_TRUE(Eventually([&] { return Seen("zlmp_service", "listening_port") == "20000"; })) << log.Text();

  // A namespace the backup does not hold cannot be loaded without the center.
  center.Stop();
  auto other = Make();
  Error e = other->Init("korva", "default", {"zlmp_service", "api_service"}, dir_.path().string(), addr);
  EXPECT_NE(e.text().find("load namespace api_service: "), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("no copy of it in the backup file"), std::string::npos) << e.text();
}

// The backup file must be creatable: a missing directory fails Init before any request.
TEST_F(Client, MissingCacheDirFailsInit) {
  test_support::LogCapture log;
  auto c = Make();
  const std::string missing = dir_ / "no-such-dir";
  Error e = c->Init("korva", "default", kNamespaces, missing, "127.0.0.1:1");
  EXPECT_EQ(e.text(), "open " + missing + "/.korva_default: No such file or directory");
  EXPECT_EQ(log.Count("[ApolloClient] Init failed, open " + missing), 1u);
  EXPECT_EQ(Batches(), 0u);
}

// A failing callback fails Init (logged by both); while watching, a failure is logged and
// the next change is handled again.
TEST_F(Client, CallbackFailures) {
  ConfigCenter center(dir_ / "center.yaml", 1.0);
  auto c = Make();
  std::atomic<int> calls{0};
  c->callbackOnLoadNamespaces = [&](const std::vector<ApolloNamespace>&) {
    return ++calls == 1 ? Error("first fails") : Error("later fails");
  };
  test_support::LogCapture log;
  EXPECT_EQ(c->Init("korva", "default", kNamespaces, dir_.path().string(), center.addr()).text(),
            "first fails");
  EXPECT_EQ(
      log.Count("[ApolloClient] loadNamespaceProperties failed, [zlmp_service paas.jwt.stream], first fails"),
      1u);
  EXPECT_EQ(log.Count("[ApolloClient] Init failed, first fails"), 1u);

  auto d = Make();
  calls = 1;  // Init succeeds on the second call, then every event fails
  c->Stop();
  d->callbackOnLoadNamespaces = [&](const std::vector<ApolloNamespace>&) {
    return ++calls == 2 ? Error() : Error("later fails");
  };
  ASSERT_FALSE(d->Init("korva", "default", kNamespaces, dir_.path().string(), center.addr()));
  ASSERT_EQ(center.Set("zlmp_service", "listening_port", "1"), "ok");
  ASSERT_TRUE(log.WaitFor("[ApolloClient] handleEvent failed, later fails"));
  ASSERT_EQ(center.Set("zlmp_service", "listening_port", "2"), "ok");
  EXPECT_TRUE(log.WaitFor("[ApolloClient] handleEvent failed, later fails", 2));
  EXPECT_GE(log.Count("[ApolloClient] handleEvent: {Namespace:zlmp_service NotificationID:"), 2u);
}

}  // namespace
}  // namespace korva::config
