// The remote-mode handlers on a record of the test's own, with the real development agent
// decrypting (ENC(<base64>) values) and an injected clock for the key rotation.
#include "config/remote_config.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../common/log_capture.h"
#include "config_peers.h"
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

bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class Remote : public ::testing::Test {
 protected:
  void SetUp() override { test_support::InitTestLog(); }

  // A RemoteConfig on `cfg_` with the agent at `sock` and the test's clock.
  std::shared_ptr<RemoteConfig> Make(const std::string& sock,
                                     std::chrono::milliseconds period = std::chrono::hours(1)) {
    agent_.SetSocketFileName(sock);
    RemoteConfig::Options o;
    o.Config = &cfg_;
    o.Agent = &agent_;
    o.Now = [this] { return now_.load(); };
    o.Executor = ctx_.get_executor();
    o.RotationPeriod = period;
    return RemoteConfig::New(std::move(o));
  }

  ServiceConfig cfg_;
  QuibAgentClient agent_;
  std::atomic<int64_t> now_{1700000000};
  net::asio::io_context ctx_;
  TempDir dir_;
};

// Every handler's keys: plain, integer and decrypted ones land in their fields; other keys
// are ignored; a key the namespace lacks leaves its field.
TEST_F(Remote, NamespaceTable) {
  DevAgent agent(dir_);
  auto rc = Make(agent.sock());
  cfg_.IDCID = "center";
  cfg_.WsServerInfo.KeyPath = "/old.key";
  cfg_.WsServerInfo.ListeningPort = 1111;
  cfg_.Redis.Port = 6379;
  cfg_.Rabbitmq.User = "keep";

  ASSERT_FALSE(rc->handleLoadNamespaces({
      NS("api_service", {{"listening_port", "8081"}, {"lan_addr", "ignored"}}),
      NS("websocket_service", {{"cert_path", "/c.pem"},
                               {"wan_addr", "198.51.100.1"},
                               {"key_password", "ENC(cGFzcw==)"},
                               {"listening_ip", "ignored"}}),
      NS("zlmp_service", {{"listening_port", "9000"}, {"gop_cache_kib", "2048"}}),
      NS("global.elb.inside", {{"global.elb.inside.kox", "kox:1"},
                               {"global.elb.inside.vosk", "vosk:2"},
                               {"global.elb.inside.qel", "qel:3"}}),
      NS("paas.rabbitmq", {{"paas.rabbitmq.addr", "mq"},
                           {"paas.rabbitmq.port", "5672"},
                           {"paas.rabbitmq.password", "ENC(bXEtc2VjcmV0)"}}),
      NS("paas.redis", {{"paas.redis.addr", "redis.center"},
                        {"paas.redis.auth", "ENC(cmVkaXMtc2VjcmV0)"},
                        {"paas.redis.sentinels", "s1:26379,s2:26379"},
                        {"paas.redis.master_name", "m1"},
                        {"paas.redis.sentinel_auth", "ENC(c2VudGluZWw=)"}}),
      NS("application", {{"listening_port", "1"}}),  // no handler: ignored
  }));
  EXPECT_EQ(cfg_.HttpInfo.Port.load(), 8081);
  EXPECT_EQ(cfg_.WsServerInfo.CertPath, "/c.pem");
  EXPECT_EQ(cfg_.WsServerInfo.KeyPath, "/old.key");
  EXPECT_EQ(cfg_.WsServerInfo.ListeningPort.load(), 1111);
  EXPECT_EQ(cfg_.WsServerInfo.WanAddr, "198.51.100.1");
  EXPECT_EQ(cfg_.WsServerInfo.KeyPassword, "pass");
  EXPECT_TRUE(cfg_.WsServerInfo.ListeningIP.empty());
  EXPECT_EQ(cfg_.ZLMPService.ListeningPort.load(), 9000);
  EXPECT_EQ(cfg_.ZLMPService.GopCacheKiB.load(), 2048);
  EXPECT_EQ(cfg_.KoxAddr.Addr, "kox:1");
  EXPECT_EQ(cfg_.VOSKAddr.Addr, "vosk:2");
  EXPECT_EQ(cfg_.QELAddr.Addr, "qel:3");
  EXPECT_EQ(cfg_.Rabbitmq.Addr, "mq");
  EXPECT_EQ(cfg_.Rabbitmq.Port.load(), 5672);
  EXPECT_EQ(cfg_.Rabbitmq.User, "keep");
  EXPECT_EQ(cfg_.Rabbitmq.Password, "mq-secret");
  EXPECT_EQ(cfg_.Redis.Host, "redis.center");
  EXPECT_EQ(cfg_.Redis.Port.load(), 6379);
  EXPECT_EQ(cfg_.Redis.Password, "redis-secret");
  EXPECT_EQ(cfg_.Redis.Sentinels, "s1:26379,s2:26379");
  EXPECT_EQ(cfg_.Redis.MasterName, "m1");
  EXPECT_EQ(cfg_.Redis.SentinelPassword, "sentinel");
}

// An integer that is not decimal fails the namespace there and leaves its field as it
// was: the fields before it keep their new values, those after it and later namespaces
// of the batch are not touched.
TEST_F(Remote, IntegerErrors) {
  auto rc = Make("/nonexistent/agent.sock");  // no decrypt keys below, but the WebSocket handler still asks
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"abc", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"", "strconv.Atoi: parsing \"\": invalid syntax"},
      {" 80", "strconv.Atoi: parsing \" 80\": invalid syntax"},
      {"1.5", "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {"+", "strconv.Atoi: parsing \"+\": invalid syntax"},
      {"9223372036854775808", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    cfg_.ZLMPService.ListeningPort = 5;
    cfg_.HttpInfo.Port = 6;
    Error e = rc->handleLoadNamespaces(
        {NS("zlmp_service", {{"listening_port", c.text}}), NS("api_service", {{"listening_port", "7"}})});
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(cfg_.ZLMPService.ListeningPort.load(), 5) << c.text;
    EXPECT_EQ(cfg_.HttpInfo.Port.load(), 6) << c.text;
  }
  const struct {
    std::string text;
    int64_t value;
  } good[] = {{"-1", -1},
              {"+42", 42},
              {"007", 7},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN}};
  for (const auto& g : good) {
    ASSERT_FALSE(rc->handleNamespaceZLMPService(NS("zlmp_service", {{"listening_port", g.text}}))) << g.text;
    EXPECT_EQ(cfg_.ZLMPService.ListeningPort.load(), g.value) << g.text;
  }

  test_support::LogCapture log;
  cfg_.WsServerInfo.WanAddr = "old";
  cfg_.WsServerInfo.ListeningPort = 443;
  Error e = rc->handleNamespaceWsServerInfo(
      NS("websocket_service", {{"cert_path", "/new.pem"}, {"listening_port", "x"}, {"wan_addr", "new"}}));
  EXPECT_EQ(e.text(), "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_EQ(cfg_.WsServerInfo.CertPath, "/new.pem");
  EXPECT_EQ(cfg_.WsServerInfo.WanAddr, "old");
  EXPECT_EQ(cfg_.WsServerInfo.ListeningPort.load(), 443);
  EXPECT_EQ(
      log.Count("[config] handleNamespaceWsServerInfo failed, websocket_service, strconv.Atoi: parsing"), 1u);
}

// A decrypt failure fails the namespace after its plain keys were set; the secrets and the
// key records stay as they were. The exchange happens even with nothing to decrypt.
TEST_F(Remote, DecryptErrors) {
  DevAgent agent(dir_, {"--error", "5:cannot decrypt"});
  auto rc = Make(agent.sock());
  cfg_.IDCID = "CENTER";
  cfg_.Redis.Password = "before";
  cfg_.JWTKeyPaasStream.Set({"k0", "k0", "k0"});
  test_support::LogCapture log;

  EXPECT_EQ(rc->handleNamespacePaasRedis(
                  NS("paas.redis", {{"paas.redis.addr", "r"}, {"paas.redis.auth", "ENC(eA==)"}}))
                .text(),
            "5: cannot decrypt");
  EXPECT_EQ(cfg_.Redis.Host, "r");
  EXPECT_EQ(cfg_.Redis.Password, "before");
  EXPECT_EQ(rc->handleNamespaceWsServerInfo(NS("websocket_service", {{"wan_addr", "w"}})).text(),
            "5: cannot decrypt");
  EXPECT_EQ(cfg_.WsServerInfo.WanAddr, "w");
  EXPECT_EQ(
      rc->handleNamespacePaasJWTStream(NS("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "k1"}}))
          .text(),
      "5: cannot decrypt");
  EXPECT_EQ(cfg_.JWTKeyPaasStream.KeyCurrent(), "k0");
  EXPECT_EQ(cfg_.JWTKeyPaasStream.effectiveTimestamp(), 0);
  EXPECT_EQ(log.Count("[config] handleNamespacePaasRedis failed, paas.redis, 5: cannot decrypt"), 1u);
  EXPECT_EQ(log.Count("[config] handleNamespacePaasJWTStream failed, paas.jwt.stream, 5: cannot decrypt"),
            1u);
  // Namespaces without secrets never ask the agent.
  EXPECT_FALSE(rc->handleNamespaceZLMPService(NS("zlmp_service", {{"listening_port", "1"}})));
  EXPECT_FALSE(rc->handleNamespaceGlobalElbInside(NS("global.elb.inside", {{"global.elb.inside.kox", "k"}})));
}

// The central region is "CENTER" in any letter case, nothing else. Outside it the Rabbitmq
// and Redis namespaces change nothing and the local file's Redis password is decrypted.
TEST_F(Remote, CenterAndNonCenter) {
  DevAgent agent(dir_);
  auto rc = Make(agent.sock());
  const struct {
    std::string idc;
    bool center;
  } cases[] = {{"CENTER", true},   {"center", true},  {"Center", true}, {"CENTER1", false},
               {" CENTER", false}, {"edge-1", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsCenterRegion(c.idc), c.center) << c.idc;
    cfg_.IDCID = c.idc;
    cfg_.Redis.Host = "local-redis";
    cfg_.Redis.Password = "ENC(bG9jYWw=)";              // the local file's, "local"
    cfg_.Redis.SentinelPassword = "ENC(bG9jYWwtcw==)";  // "local-s"
    cfg_.Rabbitmq.Addr = "local-mq";
    test_support::LogCapture log;
    ASSERT_FALSE(rc->handleLoadNamespaces(
        {NS("paas.redis", {{"paas.redis.addr", "center-redis"}, {"paas.redis.auth", "ENC(Y2VudGVy)"}}),
         NS("paas.rabbitmq", {{"paas.rabbitmq.addr", "center-mq"}})}));
    ASSERT_FALSE(rc->onAfterLoadedConfigFromApollo());
    EXPECT_EQ(cfg_.Redis.Host, c.center ? "center-redis" : "local-redis") << c.idc;
    EXPECT_EQ(cfg_.Redis.Password, c.center ? "center" : "local") << c.idc;
    EXPECT_EQ(cfg_.Redis.SentinelPassword, c.center ? "ENC(bG9jYWwtcw==)" : "local-s") << c.idc;
    EXPECT_EQ(cfg_.Rabbitmq.Addr, c.center ? "center-mq" : "local-mq") << c.idc;
    EXPECT_EQ(log.Count("non-center region need use local middleware services"), c.center ? 0u : 2u) << c.idc;
  }
  // Outside the center with no password: nothing to ask, even without an agent.
  cfg_.IDCID = "edge";
  cfg_.Redis.Password = "";
  cfg_.Redis.SentinelPassword = "";
  agent_.SetSocketFileName("/nonexistent/agent.sock");
  EXPECT_FALSE(rc->onAfterLoadedConfigFromApollo());
  cfg_.Redis.Password = "ENC(eA==)";
  EXPECT_TRUE(rc->onAfterLoadedConfigFromApollo());
  EXPECT_EQ(cfg_.Redis.Password, "ENC(eA==)");
}

// Key rotation on the test's clock: the first keys are used at once; a change makes
// KeyCurrent new at once (play tokens are made and checked with it) and switches Key at
// the first check after 600 s; a second change within the ten minutes moves that moment.
TEST_F(Remote, KeyRotation) {
  DevAgent agent(dir_);
  auto rc = Make(agent.sock());
  const int64_t t0 = now_;
  auto stream = [&](const std::string& current, const std::string& old) {
    return rc->handleNamespacePaasJWTStream(
        NS("paas.jwt.stream",
           {{"paas.jwt.stream.secret.current", current}, {"paas.jwt.stream.secret.old", old}}));
  };
  auto iface = [&](const std::string& current) {
    return rc->handleNamespaceGlobalJWTInterface(
        NS("global.jwt.interface", {{"global.jwt.interface.secret.current", current}}));
  };
  using K = JWTKeyConfig::Keys;
  auto same = [](const K& a, const K& b) {
    return a.Key == b.Key && a.KeyCurrent == b.KeyCurrent && a.KeyOld == b.KeyOld;
  };

  ASSERT_FALSE(stream("ENC(czE=)", "s0"));  // first load: "s1"
  EXPECT_TRUE(same(cfg_.JWTKeyPaasStream.Get(), K{"s1", "s1", "s0"}));
  EXPECT_EQ(cfg_.JWTKeyPaasStream.effectiveTimestamp(), 0);
  ASSERT_FALSE(stream("s2", "s1"));
  EXPECT_TRUE(same(cfg_.JWTKeyPaasStream.Get(), K{"s1", "s2", "s1"}));
  EXPECT_EQ(cfg_.JWTKeyPaasStream.effectiveTimestamp(), t0 + 600);

  test_support::LogCapture log;
  now_ = t0 + 600;
  rc->updateJWTKeyPaasStreamByEffectiveTimestamp();
  EXPECT_EQ(cfg_.JWTKeyPaasStream.Key(), "s1");  // not yet: the moment must have passed
  now_ = t0 + 601;
  rc->updateJWTKeyPaasStreamByEffectiveTimestamp();
  EXPECT_EQ(cfg_.JWTKeyPaasStream.Key(), "s2");
  EXPECT_EQ(cfg_.JWTKeyPaasStream.effectiveTimestamp(), t0 + 601 + 864000000);
  EXPECT_EQ(log.Count("[config] updateJWTKeyPaasStreamByEffectiveTimestamp lastest key takes effect"), 1u);
  rc->updateJWTKeyPaasStreamByEffectiveTimestamp();  // nothing pending any more
  EXPECT_EQ(log.Count("lastest key takes effect"), 1u);

  // Interface key: two changes 300 s apart; the switch waits for ten minutes after the second.
  now_ = t0;
  ASSERT_FALSE(iface("i1"));
  EXPECT_EQ(cfg_.JWTKeyInterface.Key(), "i1");
  ASSERT_FALSE(iface("i2"));
  now_ = t0 + 300;
  ASSERT_FALSE(iface("i3"));
  EXPECT_EQ(cfg_.JWTKeyInterface.KeyCurrent(), "i3");
  EXPECT_EQ(cfg_.JWTKeyInterface.KeyOld(), "");  // the namespace has no old key: the field stays
  now_ = t0 + 601;
  rc->updateJWTKeyInterfaceByEffectiveTimestamp();
  EXPECT_EQ(cfg_.JWTKeyInterface.Key(), "i1");
  now_ = t0 + 901;
  rc->updateJWTKeyInterfaceByEffectiveTimestamp();
  EXPECT_EQ(cfg_.JWTKeyInterface.Key(), "i3");
  EXPECT_EQ(cfg_.JWTKeyPaasStream.Key(), "s2");  // each record rotates on its own
}

// The waiters run by themselves once the first keys are loaded.
TEST_F(Remote, WaiterSwitchesByItself) {
  DevAgent agent(dir_);
  auto rc = Make(agent.sock(), std::chrono::milliseconds(10));
  net::IoThreads threads(ctx_, 1);
  const int64_t t0 = now_;
  ASSERT_FALSE(rc->handleNamespaceGlobalJWTInterface(
      NS("global.jwt.interface", {{"global.jwt.interface.secret.current", "a"}})));
  ASSERT_FALSE(rc->handleNamespaceGlobalJWTInterface(
      NS("global.jwt.interface", {{"global.jwt.interface.secret.current", "b"}})));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cfg_.JWTKeyInterface.Key(), "a");
  now_ = t0 + 601;
  EXPECT_TRUE(Eventually([&] { return cfg_.JWTKeyInterface.Key() == "b"; }));
}

}  // namespace
}  // namespace korva::config
