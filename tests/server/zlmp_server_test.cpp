// The ZLMP TCP server in-process, on loopback, pulling from zlmp-source: the connection
// table's disconnect by user, and the play-token keys (current, previous, never empty).
#include "server/zlmp_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
      ASSERT_TRUE(Eventually([] {
        try {
          Client probe(port);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      }));
    }
  }

  void SetUp() override { source = std::make_unique<SourceProcess>(std::vector<std::string>{"--fps", "25"}); }

  // A live viewer whose handshake has been answered.
  std::unique_ptr<Client> Viewer(const std::string& device, int64_t channel, const std::string& user) {
    auto c = std::make_unique<Client>(port);
    c->Handshake("live", device, PlayToken(kKey, device, channel, user, source->Addr()));
    EXPECT_TRUE(c->ReadUntil(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES));
    return c;
  }

  std::unique_ptr<SourceProcess> source;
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

  table->DisconnectConn("dc1", "3", "alice");
  EXPECT_TRUE(a1->ClosedWithin(5s));
  EXPECT_TRUE(a2->ClosedWithin(5s));
  EXPECT_FALSE(b->ClosedWithin(300ms));
  EXPECT_TRUE(Eventually([] { return table->Count("dc1-3") == 1; }));
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]DisconnectConn deviceID dc1 channelID 3 steamID alice success"));

  table->DisconnectConn("dc1", "3", "");
  EXPECT_TRUE(b->ClosedWithin(5s));
  EXPECT_TRUE(Eventually([] { return table->Count("dc1-3") == 0; }));
  EXPECT_FALSE(elsewhere->ClosedWithin(300ms));
  EXPECT_EQ(table->Keys(), std::vector<std::string>{"dc2-3"});

  // Nothing under the key: only the line.
  table->DisconnectConn("nobody", "1", "x");
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]DisconnectConn deviceID nobody channelID 1 steamID x success"));
  EXPECT_TRUE(log.WaitFor("[ZLMPConnManager]DelConn deviceID dc1 channelID 3 conn 0x", 3));

  elsewhere.reset();
  EXPECT_TRUE(Eventually([] { return table->Keys().empty(); }));
}

// Live viewers sharing one pull (one of them leaving early) and a vod playback sent as
// fast as the source can, all at once: every task of the data path runs concurrently
// (under TSan too). Each live viewer starts at an I frame and misses nothing after it;
// the vod viewer gets every frame of the recording and then the end of the connection.
TEST_F(ZLMPServerTest, LiveViewersAndAVodPlaybackStreamTogether) {
  LogCapture log;
  SourceProcess vodSource({"--fast", "--duration", "2", "--fps", "25", "--gop", "25", "--bitrate", "8000000"});
  struct Counts {
    int frames = 0, iFrames = 0, firstType = 0;
    bool closed = false;
  };
  auto play = [](Client& c, std::chrono::milliseconds limit, Counts& out) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) {
        out.closed = c.ClosedWithin(0ms);
        return;
      }
      if (m->type != zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) continue;
      const int type = static_cast<uint8_t>(m->body[3]);
      if (out.frames++ == 0) out.firstType = type;
      out.iFrames += type == zlmp::ZAV_FRAME_TYPE_I;
    }
  };

  auto vod = std::make_unique<Client>(port);
  nlohmann::ordered_json claims = {{"device_id", "stream2"}, {"channel_id", 1},         {"user_id", "u"},
                                   {"access_mode", "zlmp"},  {"inner_addr", vodSource.Addr()},
                                   {"type", "file"},         {"file", "/rec/a"},          {"start_pos", 0},
                                   {"expire_time", static_cast<int64_t>(std::time(nullptr)) + 600}};
  vod->Handshake("vod", "stream2", crypto::JwtSignHS256(kKey, claims).value());
  std::vector<std::unique_ptr<Client>> live;
  for (int i = 0; i < 4; ++i) live.push_back(Viewer("stream1", 1, "u" + std::to_string(i)));

  Counts vodCounts;
  std::vector<Counts> liveCounts(live.size());
  std::vector<std::thread> readers;
  readers.emplace_back([&] { play(*vod, 20s, vodCounts); });
  for (size_t i = 0; i < live.size(); ++i) {
    // The last viewer leaves after half a second, while the others go on.
    readers.emplace_back([&, i] { play(*live[i], i + 1 == live.size() ? 500ms : 2500ms, liveCounts[i]); });
  }
  for (auto& t : readers) t.join();
  live.back().reset();

  // 2 s of 25 fps, an I frame every 25, an audio frame after each video frame.
  EXPECT_EQ(vodCounts.frames, 100);
  EXPECT_EQ(vodCounts.iFrames, 2);
  EXPECT_EQ(vodCounts.firstType, zlmp::ZAV_FRAME_TYPE_I);
  EXPECT_TRUE(vodCounts.closed);
  for (size_t i = 0; i + 1 < live.size(); ++i) {
    EXPECT_EQ(liveCounts[i].firstType, zlmp::ZAV_FRAME_TYPE_I) << i;
    EXPECT_GT(liveCounts[i].frames, 60) << i;  // about 2 s of 50 frames a second
    EXPECT_FALSE(liveCounts[i].closed) << i;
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
      {"no key at all", "", "", "", false},
  };
  for (const Case& c : cases) {
    SetPlayStreamKeys(c.current, c.previous);
    Client client(port);
    client.Handshake("live", "keys1", PlayToken(c.signedWith, "keys1", 1, "u", source->Addr()));
    auto first = client.Read(5s);
    if (c.accepted) {
      ASSERT_TRUE(first) << c.what;
      EXPECT_EQ(first->type, zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES) << c.what;
    } else {
      EXPECT_FALSE(first) << c.what;
      EXPECT_TRUE(client.ClosedWithin(5s)) << c.what;
    }
  }
  SetPlayStreamKeys(kKey, "");
}

}  // namespace
}  // namespace korva::server
