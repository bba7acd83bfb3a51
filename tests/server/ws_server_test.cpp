// The WebSocket stream server in-process on loopback, with limits of its own through its
// options, its time-outs checked on the manual clock: 60 s of silence ends a connection;
// connections without an upgrade are capped per address, and closed when the upgrade does
// not come within 10 s; the session cap refuses like a bad token.
#include "server/ws_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "../common/peer_process.h"
#include "net/clock.h"
#include "server_test_util.h"
#include "zlmp/zav_frame.h"

namespace korva::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;

using test_support::RunCmd;

// A certificate for 127.0.0.1, made once per program.
const std::filesystem::path& CertDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("korva-ws-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    RunCmd("cd " + d.string() +
           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "
           "/CN=localhost "
           "-addext subjectAltName=IP:127.0.0.1");
    std::atexit([] {
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                  ("korva-ws-server-" + std::to_string(::getpid())));
    });
    return d;
  }();
  return dir;
}

// A server of its own with its own limits; never destroyed (its listener serves until exit).
struct WsServerUnderTest {
  WsServerUnderTest(ZLMPWsServerOptions opt, int64_t perIP, int64_t sessionCap)
      : pending(perIP, 1000), sessions(sessionCap) {
    TestContext();
    relay::testing::ProcessKey();
    SetPlayStreamKeys(kKey, "");
    auto& cfg = config::Global().WsServerInfo;
    cfg.CertPath = (CertDir() / "cert.pem").string();
    cfg.KeyPath = (CertDir() / "key.pem").string();
    cfg.ListeningIPList = {"127.0.0.1"};
    cfg.ListeningPort = FreePort();
    server = new ZLMPWsServer(table, pending, sessions, opt, TestContext().get_executor());
    EXPECT_FALSE(server->Start());
    EXPECT_FALSE(server->LocalEndpoints().empty());  // bound when Start returns
    port = server->LocalEndpoints().front().port();
  }

  // What the Python viewer saw (tests/server/peers/ws_viewer.py).
  std::string View(const std::string& path, const char* what) {
    const char* src = std::getenv("KORVA_SOURCE_DIR");
    return RunCmd("/usr/bin/python3 " + std::string(src ? src : ".") + "/tests/server/peers/ws_viewer.py " +
                  "'wss://127.0.0.1:" + std::to_string(port) + path + "' " +
                  (CertDir() / "cert.pem").string() + " " + what);
  }

  PendingConnLimiter pending;
  SessionLimiter sessions;
  ZLMPWsConnManager table;
  ZLMPWsServer* server = nullptr;
  int port = 0;
};

// The Python viewer plays device `device` while the inner server serves its pull and sends
// an I frame; what the viewer printed.
std::string PlayWhileServing(WsServerUnderTest& srv, const std::string& device) {
  ScriptedInnerServer inner;
  auto out = std::async(std::launch::async, [&] {
    return srv.View("/live/" + device + "?token=" + PlayToken(kKey, device, 1, "u", inner.Addr()), "play");
  });
  auto link = inner.Serve();
  EXPECT_TRUE(link);
  if (link) {
    EXPECT_TRUE(link->SendFrame(zlmp::ZAV_FRAME_TYPE_I));
  }
  return out.get();
}

TEST(WsServerTest, SilenceEndsAConnectionAfterItsReadTimeOutWithoutACloseMessage) {
  EXPECT_EQ(zlmpWsConnTimeouts{}.ReadTimeout, 60s);  // what korva uses, and this server
  net::ManualTime clock;
  static auto* srv = new WsServerUnderTest({}, 64, 100);
  LogCapture log;
  // A valid token, and never a handshake request: nothing is sent, the connection ends at
  // 60 s of silence.
  auto viewer = std::async(std::launch::async, [] {
    return srv->View("/live/quiet1?token=" + PlayToken(kKey, "quiet1", 2, "u", "127.0.0.1:1"), "silent");
  });
  EXPECT_TRUE(log.WaitFor("[ZLMPWsConnManager]AddConn deviceID quiet1 channelID 2")) << log.Text();
  ASSERT_TRUE(clock.AwaitArmed(60s));  // its first read waits
  clock.AdvanceTo(60s - 1ms);
  EXPECT_EQ(viewer.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(60s);
  std::string out = viewer.get();
  EXPECT_NE(out.find("closed rcvd=None"), std::string::npos) << out;
  EXPECT_TRUE(log.WaitFor("exit, error: read tcp 127.0.0.1:" + std::to_string(srv->port) + "->") &&
              log.WaitFor(": i/o timeout"))
      << log.Text();
  EXPECT_TRUE(Eventually([] { return srv->table.Keys().empty(); }));
  EXPECT_TRUE(Eventually([] { return srv->sessions.Sessions() == 0; }));
  EXPECT_EQ(log.Text().find("[ZLMPSession]startPullingStream"), std::string::npos);  // nothing was pulled
}

TEST(WsServerTest, ConnectionsWithoutAnUpgradeAreCappedPerAddressAndClosedWhenItDoesNotCome) {
  EXPECT_EQ(ZLMPWsServerOptions{}.UpgradeWithin, 10s);  // as a ZLMP TCP client has to its handshake
  net::ManualTime clock;
  static auto* srv = new WsServerUnderTest({}, 2, 100);
  LogCapture log;
  // Two silent connections take the two places of 127.0.0.1; a third is closed at once,
  // while one from another address is served.
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(std::make_unique<Client>(srv->port));
  held.push_back(std::make_unique<Client>(srv->port));
  EXPECT_TRUE(Eventually([] { return srv->pending.PendingFrom("127.0.0.1") == 2; }));
  Client third(srv->port);
  EXPECT_TRUE(third.WaitClosed());
  // Served: it holds a place of its own address while its upgrade is awaited.
  Client other(srv->port, "127.0.0.2");
  EXPECT_TRUE(Eventually([] { return srv->pending.PendingFrom("127.0.0.2") == 1; }));
  EXPECT_TRUE(log.WaitFor("[ZLMPWsServer]accept *.*.0.1:")) << log.Text();
  // No upgrade within the limit: closed, and the places are free again.
  ASSERT_TRUE(clock.AwaitArmed(10s, 3));
  clock.AdvanceTo(10s - 1ms);
  EXPECT_FALSE(Eventually([&] { return other.Peer().Ended() != test_support::ScriptedPeer::End::kOpen; }, 50ms));
  clock.AdvanceTo(10s);
  for (auto& c : held) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(other.WaitClosed());
  EXPECT_TRUE(Eventually([] { return srv->pending.Pending() == 0; }));
  const std::string out = PlayWhileServing(*srv, "cap1");
  EXPECT_NE(out.find("frame"), std::string::npos) << out;
}

TEST(WsServerTest, BeyondTheSessionCapTheUpgradeIsRefusedWith503) {
  static auto* srv = new WsServerUnderTest({}, 64, 1);
  LogCapture log;
  // The first viewer holds the one session while the second tries; neither pulls.
  const std::string path =
      "/live/cap2?token=" + PlayToken(kKey, "cap2", 1, "u", test_support::RefusedAddress());
  std::thread first([&] { (void)srv->View(path, "silent"); });
  EXPECT_TRUE(Eventually([] { return srv->sessions.Sessions() == 1; }));
  // A status the viewer can tell from a network failure, every time; the line says so (at
  // most once a second: the limiter's own test shows that).
  for (int i = 0; i < 3; ++i) {
    std::string out = srv->View(path, "play");
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_NE(out.find("503"), std::string::npos) << out;
  }
  EXPECT_TRUE(log.WaitFor("NewZLMPWebsocketConnection refused, too many sessions (limit 1;")) << log.Text();
  EXPECT_EQ(srv->table.Count("cap2-1"), 1u);
  srv->table.DisconnectConn("cap2", "1", "");
  first.join();
  EXPECT_TRUE(Eventually([] { return srv->sessions.Sessions() == 0; }));
}

}  // namespace
}  // namespace korva::server
