// Changes applied while readers run: the key records, the text settings and the ports are
// replaced by the handlers (and the rotation waiter) on other threads while token checks
// and registrations read them. Run under ThreadSanitizer as well; the assertions check
// that a reader sees a whole old or a whole new value, never a mix.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../common/log_capture.h"
#include "config/remote_config.h"
#include "config_peers.h"
#include "logging/format.h"
#include "net/async.h"

namespace korva::config {
namespace {

using testing::DevAgent;
using testing::TempDir;

ApolloNamespace NS(std::string name, std::vector<ApolloProperty> props) {
  ApolloNamespace ns;
  ns.NamespaceName = std::move(name);
  ns.Properties = std::move(props);
  return ns;
}

// The number after the last '-' of "<prefix>-<n>", or -1.
int64_t Seq(const crypto::Secret& secret) {
  const std::string s(secret.view());
  auto dash = s.rfind('-');
  return dash == std::string::npos ? -1 : std::stoll(s.substr(dash + 1));
}

// Readers check that the three texts of a record come from one change and that a thread
// never goes back to an older set, also when it reads the record again inside a read.
TEST(Publish, KeyRecordsAreReplacedWhole) {
  JWTKeyConfig keys;
  keys.Set({"key-0", "key-0", "key-0"});
  std::atomic<bool> done{false};
  std::atomic<int64_t> torn{0}, backwards{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done.load()) {
        keys.Read([&](const JWTKeyConfig::Keys& k) {
          const int64_t n = Seq(k.Key);
          if (Seq(k.KeyCurrent) != n || Seq(k.KeyOld) != n) ++torn;
          if (n < last) ++backwards;
          last = n;
          // A read inside a read: the outer texts must stay valid while the inner one may
          // see a newer set.
          keys.Read([&](const JWTKeyConfig::Keys& inner) {
            if (Seq(inner.Key) < n || Seq(inner.KeyCurrent) != Seq(inner.Key)) ++torn;
          });
          if (Seq(k.Key) != n) ++torn;
        });
        if (Seq(keys.KeyCurrent()) < last) ++backwards;
        ++reads;
      }
    });
  }
  for (int n = 1; n <= 20000; ++n) {
    const std::string v = "key-" + std::to_string(n);
    keys.Set({v, v, v});
  }
  while (reads.load() < 1000) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(keys.Key(), "key-20000");
}

// The whole path: namespaces applied through the handlers (the JWT ones through the real
// agent) and the rotation waiter switching Key, while readers check tokens' keys, build
// registrations and log the texts.
TEST(Publish, HandlersUnderLoad) {
  test_support::InitTestLog();
  TempDir dir;
  DevAgent agent(dir);
  ServiceConfig cfg;
  QuibAgentClient client;
  client.SetSocketFileName(agent.sock());
  std::atomic<int64_t> now{1700000000};
  net::asio::io_context ctx;
  RemoteConfig::Options o;
  o.Config = &cfg;
  o.Agent = &client;
  o.Now = [&] { return now.load(); };
  o.Executor = ctx.get_executor();
  o.RotationPeriod = std::chrono::milliseconds(1);
  auto rc = RemoteConfig::New(std::move(o));
  net::IoThreads threads(ctx, 1);

  std::atomic<bool> done{false};
  std::atomic<int64_t> bad{0};
  std::mutex firstMu;
  std::string first;  // what the first bad read saw
  auto sawBad = [&](std::string what) {
    if (bad.fetch_add(1) > 0) return;
    std::lock_guard g(firstMu);
    first = std::move(what);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        cfg.JWTKeyPaasStream.Read([&](const JWTKeyConfig::Keys& k) {
          if (!k.KeyCurrent.empty() && Seq(k.KeyOld) + 1 != Seq(k.KeyCurrent))
            sawBad("stream keys " + std::string(k.KeyOld.view()) + " / " + std::string(k.KeyCurrent.view()));
        });
        const std::string agentKey(cfg.JWTKeyInterface.Key().view());
        if (!agentKey.empty() && agentKey.rfind("iface-", 0) != 0) sawBad("agent key " + agentKey);
        // As a registration and a log line read them. Each field is published on its own
        // (a reader may see a later namespace applied and an earlier one not yet): each must
        // read whole.
        const std::string line =
            Sprintf("%s|%d|%s", cfg.WsServerInfo.WanAddr, cfg.ZLMPService.ListeningPort, cfg.KoxAddr.Addr);
        const auto bar = line.find('|'), bar2 = line.rfind('|');
        const std::string wan = line.substr(0, bar), port = line.substr(bar + 1, bar2 - bar - 1),
                          kox = line.substr(bar2 + 1);
        if ((!wan.empty() && wan.rfind("wan-", 0) != 0) || (port != "0" && port.rfind("10", 0) != 0) ||
            (!kox.empty() && kox.rfind("kox-", 0) != 0))
          sawBad("line " + line);
        const std::string cert = cfg.WsServerInfo.CertPath.Get();
        if (!cert.empty() && cert.rfind("/cert-", 0) != 0) sawBad("cert " + cert);
        if (cfg.HttpInfo.Port.load() < 0) sawBad("port");
      }
    });
  }
  for (int n = 1; n <= 150; ++n) {
    const std::string s = std::to_string(n);
    ASSERT_FALSE(rc->handleLoadNamespaces({
        NS("zlmp_service", {{"listening_port", std::to_string(10000 + n)}}),
        NS("api_service", {{"listening_port", std::to_string(20000 + n)}}),
        NS("websocket_service", {{"wan_addr", "wan-" + s}, {"cert_path", "/cert-" + s}}),
        NS("global.elb.inside", {{"global.elb.inside.kox", "kox-" + s}}),
        NS("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "stream-" + s},
                               {"paas.jwt.stream.secret.old", "stream-" + std::to_string(n - 1)}}),
        NS("global.jwt.interface", {{"global.jwt.interface.secret.current", "iface-" + s}}),
    }));
    now += 601;  // every change is due by the waiter's next check
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0) << first;
  EXPECT_EQ(cfg.ZLMPService.ListeningPort.load(), 10150);
  EXPECT_EQ(cfg.KoxAddr.Addr, "kox-150");
  EXPECT_EQ(cfg.JWTKeyPaasStream.KeyCurrent(), "stream-150");
}

}  // namespace
}  // namespace korva::config
