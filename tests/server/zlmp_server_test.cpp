// The ZLMP TCP server in-process, on loopback, pulling from zlmp-source: the connection
// table's disconnect by user, and the play-token keys (current, previous, never empty).
#include "server/zlmp_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/zlmp_conn_manager.h"
#include "server_test_util.h"

namespace korva::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class ZLMPServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestContext();
    InitProcessKey();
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
