// What an anonymous client can hold and make the node write, against the ZLMP TCP server
// in-process on loopback: connections without a handshake capped per source address and
// in all, closed 10 s after their accept whatever they send, cheap until their token is
// accepted; sessions capped in all; the lines a client can repeat written once per
// connection, with the counts in its close line.
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/conn_limiter.h"
#include "server/zlmp_conn_manager.h"
#include "server/zlmp_server.h"
#include "server_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korva::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Bytes the program holds from its allocator now.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A server of its own with its own limits; never destroyed (its gateway accepts until exit).
struct LimitedServer {
  LimitedServer(int64_t perIP, int64_t total, int64_t sessionCap)
      : pending(perIP, total), sessions(sessionCap) {
    TestContext();
    relay::testing::ProcessKey();
    port = FreePort();
    auto& cfg = config::Global().ZLMPService;
    cfg.ListeningIPList = {"127.0.0.1"};
    cfg.ListeningPort = port;
    server = new ZLMPServer(table, TestContext(), pending, sessions);
    EXPECT_FALSE(server->Start());
    EXPECT_TRUE(Eventually([this] {
      try {
        Client probe(port);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    EXPECT_TRUE(Eventually([this] { return pending.Pending() == 0; }));  // the probes have gone
  }
  PendingConnLimiter pending;
  SessionLimiter sessions;
  ZLMPConnManager table;
  ZLMPServer* server = nullptr;
  int port = 0;
};

class ClientLimits : public ::testing::Test {
 protected:
  void SetUp() override { SetPlayStreamKeys(kKey, ""); }
};

TEST_F(ClientLimits, DefaultsStandForMissingKeys) {
  config::zlmpServiceConfig cfg;
  ConnLimits l = ConnLimitsFromConfig(cfg);
  EXPECT_EQ(l.MaxPendingPerIP, 64);
  EXPECT_EQ(l.MaxPending, 4096);
  const int64_t memory = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(l.MaxSessions, memory / (int64_t{4} << 20));
  cfg.MaxPendingPerIP = 2;
  cfg.MaxPending = 3;
  cfg.MaxSessions = 4;
  l = ConnLimitsFromConfig(cfg);
  EXPECT_EQ(l.MaxPendingPerIP, 2);
  EXPECT_EQ(l.MaxPending, 3);
  EXPECT_EQ(l.MaxSessions, 4);
}

TEST_F(ClientLimits, ConnectionsWithoutAHandshakeAreCappedPerAddressAndInAll) {
  static auto* srv = new LimitedServer(3, 5, 100);
  SourceProcess source({"--fps", "25"});
  LogCapture log;
  std::vector<std::unique_ptr<Client>> a;
  for (int i = 0; i < 3; ++i) a.push_back(std::make_unique<Client>(srv->port, "127.0.0.1"));
  for (auto& c : a) EXPECT_TRUE(c->Pings());
  EXPECT_EQ(srv->pending.PendingFrom("127.0.0.1"), 3);

  Client overPerIP(srv->port, "127.0.0.1");
  EXPECT_TRUE(overPerIP.ClosedWithin(2s));
  // Another address still has room, until the total is reached.
  Client b1(srv->port, "127.0.0.2"), b2(srv->port, "127.0.0.2");
  EXPECT_TRUE(b1.Pings());
  EXPECT_TRUE(b2.Pings());
  Client overTotal(srv->port, "127.0.0.3");
  EXPECT_TRUE(overTotal.ClosedWithin(2s));
  EXPECT_EQ(srv->pending.Pending(), 5);

  // A handshaked connection no longer counts: its address has room again.
  a[0]->Handshake("live", "cap1", PlayToken(kKey, "cap1", 1, "u", source.Addr()));
  EXPECT_TRUE(a[0]->ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
  EXPECT_TRUE(Eventually([] { return srv->pending.Pending() == 4; }));
  Client again(srv->port, "127.0.0.1");
  EXPECT_TRUE(again.Pings());
  // And one that closes gives its place back.
  a[1].reset();
  EXPECT_TRUE(Eventually([] { return srv->pending.PendingFrom("127.0.0.1") == 2; }));

  // A burst of refusals: one line a second at most.
  const auto start = std::chrono::steady_clock::now();
  Client fill(srv->port, "127.0.0.4");
  EXPECT_TRUE(fill.Pings());
  for (int i = 0; i < 40; ++i) {
    Client refused(srv->port, "127.0.0.5");
    EXPECT_TRUE(refused.ClosedWithin(2s)) << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const size_t lines = log.Count("[ZLMPServer]handleNewConnection");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2);
  EXPECT_TRUE(log.WaitFor("refused, too many connections without a handshake from one address"));
  // The refused addresses appear masked only.
  EXPECT_EQ(log.Count("127.0.0.5"), 0u);
  EXPECT_EQ(log.Count("127.0.0.3"), 0u);
  EXPECT_GE(log.Count("handleNewConnection *.*.0.1:"), 1u);
}

TEST_F(ClientLimits, AClientWithoutAHandshakeIsClosedAfterTenSecondsEvenWhenItPingsAndCostsLittleUntilThen) {
  static auto* srv = new LimitedServer(1000, 1000, 100);
  constexpr int kIdle = 100;
  const size_t before = AllocatedBytes();
  const auto accepted = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>(srv->port));
  ASSERT_TRUE(Eventually([] { return srv->pending.Pending() == kIdle; }));
  // No cache (1.5 MiB) and no send buffer (1 MiB) before a token is accepted.
  const size_t grown = AllocatedBytes() - before;
  EXPECT_LT(grown, size_t{kIdle} * (128 << 10)) << grown / kIdle << " bytes a connection";

  // Pings are answered, but do not buy time.
  Client pinger(srv->port);
  while (std::chrono::steady_clock::now() - accepted < 8s) {
    ASSERT_TRUE(pinger.Pings());
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(pinger.ClosedWithin(4s));
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(1s));
  EXPECT_TRUE(Eventually([] { return srv->pending.Pending() == 0; }));
}

TEST_F(ClientLimits, SessionsAreCappedInAllAndARefusalIsLikeABadToken) {
  static auto* srv = new LimitedServer(100, 100, 2);
  SourceProcess source({"--fps", "25"});
  LogCapture log;
  auto viewer = [&](const char* device) {
    auto c = std::make_unique<Client>(srv->port);
    c->Handshake("live", device, PlayToken(kKey, device, 1, "u", source.Addr()));
    return c;
  };
  auto v1 = viewer("sess1");
  auto v2 = viewer("sess2");
  EXPECT_TRUE(v1->ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
  EXPECT_TRUE(v2->ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
  EXPECT_EQ(srv->sessions.Sessions(), 2);

  auto refused = viewer("sess3");
  EXPECT_FALSE(refused->Read(3s));
  EXPECT_TRUE(refused->ClosedWithin(2s));
  EXPECT_TRUE(log.WaitFor("[ZLMPConnection]parseToken  failed, too many sessions (limit 2;"));
  EXPECT_EQ(srv->table.Count("sess3-1"), 0u);

  v1.reset();
  EXPECT_TRUE(Eventually([] { return srv->sessions.Sessions() == 1; }));
  auto v3 = viewer("sess3");
  EXPECT_TRUE(v3->ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
}

// Lines of one connection, whatever the client sends: before its handshake and after it.
TEST_F(ClientLimits, AClientCannotMakeTheLogRepeatItself) {
  static auto* srv = new LimitedServer(100, 100, 100);
  SourceProcess source({"--fps", "0"});  // no frames: the talk answers come at once
  const std::vector<std::pair<uint16_t, std::string>> commands = {
      {0x0209, ""},
      {0x0201, R"({"speed":"2.0"})"},
      {0x0205, R"({"start_time":"946656000000"})"},
      {0x0205, R"({"start_time":"946655999999"})"},
      {0x0205, R"({"start_time":"yesterday"})"},
      {0x020B, "{}"},
      {0x020C, "{}"},
      {0x020E, "{}"},
      {0x0203, "{}"},
  };
  // Enough repeats to show each kind once, few enough to be handled well inside the 10 s a
  // connection without a handshake is given, on a busy host under sanitizers too.
  constexpr int kRounds = 200;

  {
    LogCapture log;
    Client c(srv->port);
    std::string burst;
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& [type, body] : commands) {
        std::string m(6, '\0');
        zlmp::PutMessageHeader(reinterpret_cast<uint8_t*>(m.data()), type,
                               static_cast<uint32_t>(body.size()));
        burst += m + body;
      }
    }
    (void)!::send(c.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(c.Pings());  // everything before the ping has been handled
    c.Close();
    ASSERT_TRUE(log.WaitFor("suppressed log lines:"));
    const std::string text = log.Text();
    EXPECT_LT(text.size(), 6144u) << text.substr(0, 2000);
    EXPECT_EQ(log.Count("not started, ignore"), 1u);
    EXPECT_EQ(log.Count("[ZLMPSession]handleChangePlaySpeedReq"), 1u);
    EXPECT_NE(text.find("not started " + std::to_string(kRounds * 9 - 1)), std::string::npos) << text;
    EXPECT_NE(text.find("play speed " + std::to_string(kRounds - 1)), std::string::npos) << text;
  }

  {
    LogCapture log;
    Client c(srv->port);
    const std::string token = PlayToken(kKey, "flood2", 1, "u", source.Addr());
    c.Handshake("talk", "flood2", token);
    ASSERT_TRUE(c.ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
    std::string burst;
    for (int i = 0; i < kRounds / 4; ++i) {
      for (const auto& [type, body] : commands) {
        std::string m(6, '\0');
        zlmp::PutMessageHeader(reinterpret_cast<uint8_t*>(m.data()), type,
                               static_cast<uint32_t>(body.size()));
        burst += m + body;
      }
    }
    (void)!::send(c.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 100; ++i) c.Handshake("talk", "flood2", token);
    EXPECT_TRUE(c.Pings());
    // The inner server's answers to the talk commands.
    EXPECT_TRUE(log.WaitFor("ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES"));
    c.Close();
    ASSERT_TRUE(log.WaitFor("suppressed log lines:"));
    const std::string text = log.Text();
    // Everything of this session (its pull included) fits in a few KiB.
    EXPECT_LT(text.size(), 12288u) << text.substr(0, 4000);
    EXPECT_EQ(log.Count("repeated handshake request, answered again"), 1u);
    EXPECT_EQ(log.Count("ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES"), 1u);
    EXPECT_NE(text.find("repeated handshake 99"), std::string::npos) << text;
    EXPECT_NE(text.find("playback start " + std::to_string(kRounds / 4 - 1)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korva::server
