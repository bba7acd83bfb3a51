// What an anonymous client can hold and make the node write, against the ZLMP TCP server
// in-process on loopback: connections without a handshake capped per source address and
// in all, closed 10 s after their accept whatever they send (on the manual clock), cheap
// until their token is accepted; sessions capped in all; the lines a client can repeat
// written once per connection, with the counts in its close line.
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/clock.h"
#include "server/conn_limiter.h"
#include "server/zlmp_conn_manager.h"
#include "server/zlmp_connection.h"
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
    {
      // Answered: the server has taken the probe in, so its leaving is seen below; a probe
      // taken in after the check would hold a place in the first test.
      Client probe(port);
      EXPECT_TRUE(probe.Pings());
    }
    EXPECT_TRUE(Eventually([this] { return pending.Pending() == 0; }));  // the probe has gone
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
  ScriptedInnerServer inner;
  LogCapture log;
  std::vector<std::unique_ptr<Client>> a;
  for (int i = 0; i < 3; ++i) a.push_back(std::make_unique<Client>(srv->port, "127.0.0.1"));
  for (auto& c : a) EXPECT_TRUE(c->Pings());
  EXPECT_EQ(srv->pending.PendingFrom("127.0.0.1"), 3);

  Client overPerIP(srv->port, "127.0.0.1");
  EXPECT_TRUE(overPerIP.WaitClosed());
  // Another address still has room, until the total is reached.
  Client b1(srv->port, "127.0.0.2"), b2(srv->port, "127.0.0.2");
  EXPECT_TRUE(b1.Pings());
  EXPECT_TRUE(b2.Pings());
  Client overTotal(srv->port, "127.0.0.3");
  EXPECT_TRUE(overTotal.WaitClosed());
  EXPECT_EQ(srv->pending.Pending(), 5);

  // A handshaked connection no longer counts: its address has room again.
  a[0]->Handshake("live", "cap1", PlayToken(kKey, "cap1", 1, "u", inner.Addr()));
  EXPECT_TRUE(a[0]->NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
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
    EXPECT_TRUE(refused.WaitClosed()) << i;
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
  net::ManualTime clock;
  constexpr int kIdle = 100;
  // What earlier tests left running gives memory back as it ends: not while this counts.
  ASSERT_TRUE(Eventually(NothingRunning));
  const size_t before = AllocatedBytes();
  // They read nothing until the pings: a peer that has not read holds no buffer, so what
  // grows is the server's.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i)
    idle.push_back(std::make_unique<Client>(srv->port, test_support::PeerOptions{.reading = false}));
  ASSERT_TRUE(Eventually([] { return srv->pending.Pending() == kIdle; }));
  // No cache (1.5 MiB) and no send buffer (1 MiB) before a token is accepted.
  const int64_t grown = static_cast<int64_t>(AllocatedBytes()) - static_cast<int64_t>(before);
  EXPECT_LT(grown, int64_t{kIdle} * (128 << 10)) << grown / kIdle << " bytes a connection";

  // Pings are answered, every second of the clock and just before the limit, but do not
  // buy time. A first answer tells that the connection is set up, its deadline armed.
  for (auto& c : idle) {
    c->Peer().Resume();
    ASSERT_TRUE(c->Pings());
  }
  Client pinger(srv->port);
  ASSERT_TRUE(pinger.Pings());
  for (auto at = 1s; at < 10s; at += 1s) {
    clock.AdvanceTo(at);
    ASSERT_TRUE(pinger.Pings()) << at.count();
  }
  clock.AdvanceTo(10s - 1ms);
  ASSERT_TRUE(pinger.Pings());
  clock.AdvanceTo(10s);
  EXPECT_TRUE(pinger.WaitClosed());
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(Eventually([] { return srv->pending.Pending() == 0; }));
}

TEST_F(ClientLimits, SessionsAreCappedInAllAndARefusalIsAnsweredThenClosed) {
  static auto* srv = new LimitedServer(100, 100, 2);
  ScriptedInnerServer inner;
  LogCapture log;
  auto viewer = [&](const char* device) {
    auto c = std::make_unique<Client>(srv->port);
    c->Handshake("live", device, PlayToken(kKey, device, 1, "u", inner.Addr()));
    return c;
  };
  auto v1 = viewer("sess1");
  auto v2 = viewer("sess2");
  EXPECT_TRUE(v1->NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
  EXPECT_TRUE(v2->NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
  EXPECT_EQ(srv->sessions.Sessions(), 2);

  // Refused with an answer the viewer can tell from a network failure, then closed; nothing
  // was registered or pulled.
  auto refused = viewer("sess3");
  auto answer = refused->Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES);
  const auto body = nlohmann::json::parse(answer->body.begin(), answer->body.end());
  EXPECT_EQ(body["result"], ZLMPClientConnection::kHandshakeResultNoRoom);
  EXPECT_FALSE(refused->Next());
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_TRUE(log.WaitFor("[ZLMPConnection]parseToken  failed, too many sessions (limit 2;"));
  EXPECT_EQ(srv->table.Count("sess3-1"), 0u);

  v1.reset();
  EXPECT_TRUE(Eventually([] { return srv->sessions.Sessions() == 1; }));
  auto v3 = viewer("sess3");
  EXPECT_TRUE(v3->NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
}

// Lines of one connection, whatever the client sends: before its handshake and after it.
TEST_F(ClientLimits, AClientCannotMakeTheLogRepeatItself) {
  static auto* srv = new LimitedServer(100, 100, 100);
  ScriptedInnerServer inner;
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

  // Lines of what earlier tests left running would count here.
  ASSERT_TRUE(Eventually(NothingRunning));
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
    ASSERT_TRUE(c.Peer().Write(burst));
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
    const std::string token = PlayToken(kKey, "flood2", 1, "u", inner.Addr());
    c.Handshake("talk", "flood2", token);
    ASSERT_TRUE(c.NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
    auto link = inner.Serve();  // the talk session's own pull
    ASSERT_TRUE(link);
    std::string burst;
    for (int i = 0; i < kRounds / 4; ++i) {
      for (const auto& [type, body] : commands) {
        std::string m(6, '\0');
        zlmp::PutMessageHeader(reinterpret_cast<uint8_t*>(m.data()), type,
                               static_cast<uint32_t>(body.size()));
        burst += m + body;
      }
    }
    ASSERT_TRUE(c.Peer().Write(burst));
    for (int i = 0; i < 100; ++i) c.Handshake("talk", "flood2", token);
    EXPECT_TRUE(c.Pings());  // everything before the ping has been handled, and relayed
    // The inner server answers every talk start and stop, as a real one does, and the
    // client gets every answer.
    constexpr size_t kTalks = kRounds / 4;
    ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START, kTalks));
    ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP, kTalks));
    std::vector<uint8_t> answers;
    for (size_t i = 0; i < kTalks; ++i) {
      for (uint16_t type :
           {zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES, zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES}) {
        const auto m = test_support::ZLMPBytes(type, R"({"result":0})");
        answers.insert(answers.end(), m.begin(), m.end());
      }
    }
    ASSERT_TRUE(link->Write(answers));
    ASSERT_TRUE(c.Peer().WaitForData([&](std::span<const uint8_t> b) {
      return test_support::CountOfType(b, zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES) == kTalks;
    }));
    EXPECT_EQ(test_support::CountOfType(c.Peer().Data(), zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES), kTalks);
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
