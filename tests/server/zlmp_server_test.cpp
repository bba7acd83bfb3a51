// The ZLMP TCP server in-process, on loopback, pulling from a scripted inner server: the
// connection table's disconnect by user, live and vod streams through every task of the
// data path at once, and the play-token keys (current, previous, never empty).
#include "server/zlmp_server.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/live_zlmp_puller_manager.h"
#include "server/zlmp_conn_manager.h"
#include "server_test_util.h"
#include "zlmp/zav_frame.h"

namespace korva::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class ZLMPServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestContext();
    relay::testing::ProcessKey();
    SetPlayStreamKeys(kKey, "");
    if (!server) {
      port = FreePort();
      config::Global().ZLMPService.ListeningIPList = {"127.0.0.1"};
      config::Global().ZLMPService.ListeningPort = port;
      table = new ZLMPConnManager();
      server = new ZLMPServer(*table, TestContext());
      ASSERT_FALSE(server->Start());
      Client probe(port);  // connects once the gateway listens
    }
  }

  // A live viewer whose handshake has been answered.
  std::unique_ptr<Client> Viewer(const std::string& device, int64_t channel, const std::string& user) {
    auto c = std::make_unique<Client>(port);
    c->Handshake("live", device, PlayToken(kKey, device, channel, user, inner.Addr()));
    EXPECT_TRUE(c->NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
    return c;
  }

  // The pulls connect here; a test serves those it needs.
  ScriptedInnerServer inner;
  // Never destroyed: the gateway accepts for the life of the program.
  static inline ZLMPServer* server = nullptr;
  static inline ZLMPConnManager* table = nullptr;
  static inline int port = 0;
};

TEST_F(ZLMPServerTest, DisconnectConnClosesOneUsersConnectionsOfOneChannelOrAllOfThem) {
  LogCapture log;
  auto a1 = Viewer("dc1", 3, "alice");
  auto b = Viewer("dc1", 3, "bob");
  auto a2 = Viewer("dc1", 3, "alice");
  auto elsewhere = Viewer("dc2", 3, "alice");
  ASSERT_EQ(table->Count("dc1-3"), 3u);
  ASSERT_EQ(table->Count("dc2-3"), 1u);
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]AddConn deviceID dc1 channelID 3 conn 0x", 3));

  // A close is queued on its connection's strand before DisconnectConn returns: a ping
  // answered afterwards shows the connection was left open.
  table->DisconnectConn("dc1", "3", "alice");
  EXPECT_TRUE(a1->WaitClosed());
  EXPECT_TRUE(a2->WaitClosed());
  EXPECT_TRUE(b->Pings());
  EXPECT_TRUE(Eventually([] { return table->Count("dc1-3") == 1; }));
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]DisconnectConn deviceID dc1 channelID 3 steamID alice success"));

  table->DisconnectConn("dc1", "3", "");
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_TRUE(Eventually([] { return table->Count("dc1-3") == 0; }));
  EXPECT_TRUE(elsewhere->Pings());
  EXPECT_EQ(table->Keys(), std::vector<std::string>{"dc2-3"});

  // Nothing under the key: only the line.
  table->DisconnectConn("nobody", "1", "x");
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]DisconnectConn deviceID nobody channelID 1 steamID x success"));
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]DelConn deviceID dc1 channelID 3 conn 0x", 3));

  elsewhere.reset();
  EXPECT_TRUE(Eventually([] { return table->Keys().empty(); }));
}

// A vod play token for a recording of `device`.
std::string VodToken(const std::string& device, const std::string& innerAddr) {
  nlohmann::ordered_json claims = {{"device_id", device},
                                   {"channel_id", 1},
                                   {"user_id", "u"},
                                   {"access_mode", "zlmp"},
                                   {"inner_addr", innerAddr},
                                   {"type", "file"},
                                   {"file", "/rec/a"},
                                   {"start_pos", 0},
                                   {"expire_time", static_cast<int64_t>(std::time(nullptr)) + 600}};
  return crypto::JwtSignHS256(kKey, claims).value();
}

// What a viewer has received so far: frames, I frames, the first frame's type.
struct Counts {
  size_t frames = 0, iFrames = 0;
  int firstType = 0;
};
Counts CountFrames(Client& c) {
  Counts out;
  const auto data = c.Peer().Data();
  for (const auto& m : test_support::ZLMPViewsIn(data)) {
    if (m.type != zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) continue;
    const int type = m.body[3];
    if (out.frames++ == 0) out.firstType = type;
    out.iFrames += type == zlmp::ZAV_FRAME_TYPE_I;
  }
  return out;
}
bool WaitForFrames(Client& c, size_t n) {
  return c.Peer().WaitForData([n](std::span<const uint8_t> b) {
    return test_support::CountOfType(b, zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) >= n;
  });
}

// Live viewers sharing one pull (one of them leaving in the middle) and a vod playback sent
// as fast as the viewer takes it, all at once: every task of the data path runs
// concurrently (under TSan too). Each live viewer starts at the stream's first I frame and
// misses nothing after it (the stream stays well within a live queue); the vod viewer gets
// every frame of the recording and then the end of the connection.
TEST_F(ZLMPServerTest, LiveViewersAndAVodPlaybackStreamTogether) {
  LogCapture log;
  auto vod = std::make_unique<Client>(port);
  vod->Handshake("vod", "stream2", VodToken("stream2", inner.Addr()));
  std::vector<std::unique_ptr<Client>> live;
  for (int i = 0; i < 4; ++i) live.push_back(Viewer("stream1", 1, "u" + std::to_string(i)));

  // Two pulls: the vod session's own and the live viewers' shared one.
  std::unique_ptr<InnerLink> vodLink, liveLink;
  for (int i = 0; i < 2; ++i) {
    auto link = inner.Serve();
    ASSERT_TRUE(link);
    (link->HandshakeRequest()->Mode == "vod" ? vodLink : liveLink) = std::move(link);
  }
  ASSERT_TRUE(vodLink && liveLink);
  auto shared = relay::LiveZLMPPullerManager().Find("stream1-1-0");
  ASSERT_TRUE(shared);
  ASSERT_TRUE(Eventually([&] { return shared->ConsumerCount() == 4; }));

  // 2 s of 25 fps, an I frame every 25, an audio frame after each video frame; a vod frame
  // is larger, so that its viewer holds its puller back now and then.
  constexpr int kVideo = 50;
  constexpr size_t kFrames = 2 * kVideo;
  for (int k = 0; k < kVideo; ++k) {
    if (k == kVideo / 2) {
      // The last live viewer leaves in the middle, while the rest of the stream goes by.
      ASSERT_TRUE(WaitForFrames(*live.back(), kFrames / 2));
      live.back()->Close();
    }
    const uint8_t video = k % 25 == 0 ? zlmp::ZAV_FRAME_TYPE_I : zlmp::ZAV_FRAME_TYPE_P;
    ASSERT_TRUE(liveLink->SendFrame(video, video == zlmp::ZAV_FRAME_TYPE_I ? 8000 : 1000));
    ASSERT_TRUE(liveLink->SendFrame(zlmp::ZAV_FRAME_TYPE_AUDIO, 160));
    ASSERT_TRUE(vodLink->SendFrame(video, 40000));
    ASSERT_TRUE(vodLink->SendFrame(zlmp::ZAV_FRAME_TYPE_AUDIO, 160));
  }
  ASSERT_TRUE(vodLink->EndStream());

  ASSERT_TRUE(vod->WaitClosed());
  const Counts vodCounts = CountFrames(*vod);
  EXPECT_EQ(vodCounts.frames, kFrames);
  EXPECT_EQ(vodCounts.iFrames, 2u);
  EXPECT_EQ(vodCounts.firstType, zlmp::ZAV_FRAME_TYPE_I);
  for (size_t i = 0; i + 1 < live.size(); ++i) {
    ASSERT_TRUE(WaitForFrames(*live[i], kFrames)) << i;
    const Counts c = CountFrames(*live[i]);
    EXPECT_EQ(c.frames, kFrames) << i;
    EXPECT_EQ(c.iFrames, 2u) << i;
    EXPECT_EQ(c.firstType, zlmp::ZAV_FRAME_TYPE_I) << i;
    EXPECT_TRUE(live[i]->Pings()) << i;  // still connected
  }
  EXPECT_TRUE(Eventually([] { return table->Count("stream1-1") == 3; }));
  if (HasFailure()) {
    // What the sessions of this test logged, to tell why one ended.
    std::istringstream lines(log.Text());
    for (std::string l; std::getline(lines, l);) {
      if (l.find("stream") != std::string::npos && l.find("zlmpMessageDispatchWorker") == std::string::npos) {
        std::cerr << l << "\n";
      }
    }
  }
}

// However a viewer goes (in the middle of its handshake, right after it, or while the
// server's writes to it wait on a full socket), its connection leaves the table and its
// pull is stopped: the shared one it was the only viewer of, or a vod session's own, which
// its stalled viewer holds back.
TEST_F(ZLMPServerTest, AViewerGoingAtAnyPointLeavesNothingBehind) {
  enum class When { kMidHandshake, kAfterHandshake, kWhileWritesWait };
  struct Case {
    const char* what;
    const char* mode;
    When when;
    bool reset;  // a reset, or a close
  };
  const Case cases[] = {
      {"half a handshake, then a close", "live", When::kMidHandshake, false},
      {"half a handshake, then a reset", "live", When::kMidHandshake, true},
      {"answered, then a close", "live", When::kAfterHandshake, false},
      {"answered, then a reset", "live", When::kAfterHandshake, true},
      {"stalled behind a full socket, then a reset", "live", When::kWhileWritesWait, true},
      {"stalled behind a full socket, then a close", "live", When::kWhileWritesWait, false},
      {"vod, stalled behind a full socket, then a reset", "vod", When::kWhileWritesWait, true},
      {"vod, stalled behind a full socket, then a close", "vod", When::kWhileWritesWait, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const std::string device = "gone" + std::to_string(++n);
    const bool live = std::string(c.mode) == "live";
    // The previous case's connection is let go first, and this one is taken in by the server
    // before it goes: a reset still in the listen queue may never reach the server at all.
    ASSERT_TRUE(Eventually([&] { return ProcessPendingConnLimiter().Pending() == 0; }));
    Client viewer(port, test_support::PeerOptions{.receiveBuffer = 8192});
    ASSERT_TRUE(Eventually([&] { return ProcessPendingConnLimiter().Pending() == 1; }));
    const auto token = live ? PlayToken(kKey, device, 1, "u", inner.Addr()) : VodToken(device, inner.Addr());
    const nlohmann::json req = {
        {"mode", c.mode}, {"stream_name", device}, {"token", token}, {"role", 0}, {"public_key", ""}};
    const auto hs = test_support::ZLMPBytes(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ, req.dump());
    std::unique_ptr<InnerLink> link;
    std::thread feeding;
    if (c.when == When::kMidHandshake) {
      ASSERT_TRUE(viewer.Write(std::span<const uint8_t>(hs).first(hs.size() / 2)));
    } else {
      ASSERT_TRUE(viewer.Write(hs));
      ASSERT_TRUE(viewer.NextOfType(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
      ASSERT_TRUE(Eventually([&] { return table->Count(device + "-1") == 1; }));
      link = inner.Serve();
      ASSERT_TRUE(link);
    }
    if (c.when == When::kWhileWritesWait) {
      viewer.Peer().Stall();
      // More than queue and sockets hold (a vod pull is held back then): written by a
      // thread of its own, whose write fails once the pull is stopped.
      feeding = std::thread([&link] {
        if (!link->SendFrame(zlmp::ZAV_FRAME_TYPE_I, 200000)) return;
        for (int i = 0; i < 15; ++i)
          if (!link->SendFrame(zlmp::ZAV_FRAME_TYPE_P, 200000)) return;
      });
      ASSERT_TRUE(Eventually([&] { return viewer.Peer().Unread() >= 4096; }));
    }
    if (c.reset) {
      viewer.Peer().Reset();
    } else {
      viewer.Close();
    }
    EXPECT_TRUE(Eventually([&] { return table->Count(device + "-1") == 0; }));
    if (live) {
      EXPECT_TRUE(Eventually([&] { return !relay::LiveZLMPPullerManager().Find(device + "-1-0"); }));
    }
    if (link) {
      EXPECT_TRUE(link->WaitClosed());
    }
    EXPECT_TRUE(log.WaitFor("[ZLMPConnection]handleClose"));
    if (feeding.joinable()) feeding.join();
  }
}

TEST_F(ZLMPServerTest, PlayTokensAreCheckedWithTheCurrentThenThePreviousKeyButNeverAnEmptyOne) {
  struct Case {
    const char* what;
    const char* current;
    const char* previous;
    const char* signedWith;
    bool accepted;
  };
  const Case cases[] = {
      {"current key", "k2", "k1", "k2", true},
      {"previous key", "k2", "k1", "k1", true},
      {"unknown key", "k2", "k1", "k0", false},
      {"no previous key: an empty key is not tried", "k2", "", "", false},
      {"no current key: the previous one is tried", "", "k1", "k1", true},
      {"no current key: an empty key is not tried", "", "k1", "", false},
      {"no key at all", "", "", "", false},
  };
  for (const Case& c : cases) {
    SetPlayStreamKeys(c.current, c.previous);
    Client client(port);
    client.Handshake("live", "keys1", PlayToken(c.signedWith, "keys1", 1, "u", inner.Addr()));
    // A refused token gets no answer at all: the connection ends first.
    auto first = client.Next();
    if (c.accepted) {
      ASSERT_TRUE(first) << c.what;
      EXPECT_EQ(first->type, zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES) << c.what;
    } else {
      EXPECT_FALSE(first) << c.what;
      EXPECT_TRUE(client.WaitClosed()) << c.what;
    }
  }
  SetPlayStreamKeys(kKey, "");
}

}  // namespace
}  // namespace korva::server
