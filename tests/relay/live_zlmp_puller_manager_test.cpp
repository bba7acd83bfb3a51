// Live puller sharing against a scripted inner server over loopback.
#include "relay/live_zlmp_puller_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "../common/scripted_zlmp.h"
#include "net/clock.h"
#include "relay_test_util.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;
using test_support::InnerLink;
using test_support::ScriptedInnerServer;
using testing::Eventually;
using testing::LogCapture;
using testing::RecordingConsumer;
using testing::RunCo;

struct Viewer {
  explicit Viewer(std::string n = {}) : name(std::move(n)) {}
  std::string name;
  RecordingConsumer consumer;
  std::shared_ptr<ZLMPPuller> notified;
  int64_t countAtNotify = -1;  // consumers of the puller when the notification came
};

class LiveManagerTest : public ::testing::Test {
 protected:
  LiveManagerTest() : manager(testing::TestContext()) {}

  Error Register(Viewer& v, const std::string& device, int64_t channel, int64_t streamType,
                 const std::string& addr) {
    LiveZLMPPullerRegisterParams p;
    p.DeviceID = device;
    p.ChannelID = channel;
    p.StreamType = streamType;
    p.InnerAddr = addr;
    p.StreamName = device;
    p.Token = "play-token";
    p.ConsumerName = v.name;
    p.ConsumerCallback = v.consumer.Callback();
    p.RSAHelper = &testing::ProcessKey();
    return RunCo([this, p, &v]() {
      return manager.RegisterConsumer(p, [&v](const std::shared_ptr<ZLMPPuller>& puller) {
        v.notified = puller;
        v.countAtNotify = puller->ConsumerCount();
      });
    });
  }

  void Unregister(const Viewer& v, const std::string& device, int64_t channel, int64_t streamType) {
    LiveZLMPPullerUnregisterParams p{device, channel, streamType, v.name};
    RunCo([this, p]() { return manager.UnregisterConsumer(p); });
  }

  LiveZLMPPullerManagerWrapper manager;
};

TEST_F(LiveManagerTest, ViewersOfOneChannelAndStreamTypeShareOnePuller) {
  LogCapture log;
  ScriptedInnerServer inner;
  Viewer a{"viewer-a"}, b{"viewer-b"}, other{"viewer-sub"};
  ASSERT_FALSE(Register(a, "D100", 1, 0, inner.Addr()));
  EXPECT_TRUE(log.WaitFor("[LiveZLMPPullerManagerWrapper]RegisterConsumer D100-1-0 success"));
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  // Only a started puller asks for a key frame, and it counts as started once its start
  // task is done, which can be after the inner server has the handshake.
  ASSERT_TRUE(log.WaitFor("[ZLMPPuller]start success, D100-1-0-live"));
  ASSERT_FALSE(Register(b, "D100", 1, 0, inner.Addr()));
  EXPECT_TRUE(log.WaitFor("[LiveZLMPPullerManagerWrapper]RegisterConsumer D100-1-0 alreay created, use it"));

  auto shared = manager.Find("D100-1-0");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Name(), "D100-1-0-live");
  EXPECT_EQ(shared->PlayMode(), "live");
  EXPECT_EQ(a.notified, shared);
  EXPECT_EQ(b.notified, shared);
  // The notification comes before the consumer is registered.
  EXPECT_EQ(a.countAtNotify, 0);
  EXPECT_EQ(b.countAtNotify, 1);
  EXPECT_EQ(shared->ConsumerCount(), 2);
  // The second viewer of a started puller asks for a key frame; one link for both.
  ASSERT_TRUE(link->WaitReceived(zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME));
  EXPECT_FALSE(inner.AcceptMade());
  const auto hs = link->HandshakeRequest();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->Mode, "live");
  EXPECT_EQ(hs->StreamName, "D100");
  EXPECT_EQ(hs->Role, 1);
  EXPECT_EQ(hs->PublicKey, testing::ProcessKey().GetPublicKey());

  // Both get what the inner server sends.
  ASSERT_TRUE(link->Send(0x0101, R"({"to":"all"})"));
  ASSERT_TRUE(Eventually([&] { return a.consumer.Count(0x0101) == 1 && b.consumer.Count(0x0101) == 1; }));

  // Another stream type of the same channel is another pull.
  ASSERT_FALSE(Register(other, "D100", 1, 1, inner.Addr()));
  auto sub = manager.Find("D100-1-1");
  ASSERT_TRUE(sub);
  EXPECT_NE(sub, shared);
  EXPECT_EQ(sub->Name(), "D100-1-1-live");
  EXPECT_EQ(manager.Size(), 2u);
  auto subLink = inner.Accept();
  ASSERT_TRUE(subLink);
  ASSERT_TRUE(subLink->HandshakeRequest());

  Unregister(a, "D100", 1, 0);
  Unregister(b, "D100", 1, 0);
  Unregister(other, "D100", 1, 1);
  EXPECT_EQ(manager.Size(), 0u);
  EXPECT_TRUE(link->WaitClosed());
  EXPECT_TRUE(subLink->WaitClosed());
}

TEST_F(LiveManagerTest, LastOfThreeViewersStopsAndRemovesThePuller) {
  LogCapture log;
  ScriptedInnerServer inner;
  std::vector<Viewer> vs(3);
  for (size_t i = 0; i < vs.size(); ++i) {
    vs[i].name = "v" + std::to_string(i);
    ASSERT_FALSE(Register(vs[i], "D7", 2, 0, inner.Addr()));
  }
  auto puller = manager.Find("D7-2-0");
  ASSERT_TRUE(puller);
  auto link = inner.Accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(Eventually([&] { return puller->Started(); }));
  const std::string prefix = "[LiveZLMPPullerManagerWrapper]UnregisterConsumer D7-2-0 ";
  Unregister(vs[0], "D7", 2, 0);
  Unregister(vs[1], "D7", 2, 0);
  EXPECT_TRUE(manager.Find("D7-2-0"));
  EXPECT_FALSE(puller->Stopped());
  Unregister(vs[2], "D7", 2, 0);
  const std::string text = log.Text();
  const size_t c2 = text.find(prefix + "after UnregisterConsumer, the number of consumers is 2");
  const size_t c1 = text.find(prefix + "after UnregisterConsumer, the number of consumers is 1");
  const size_t c0 = text.find(prefix + "after UnregisterConsumer, the number of consumers is 0");
  const size_t gone =
      text.find(prefix + "no consumers after UnregisterConsumer, stop and delete this puller");
  ASSERT_NE(c2, std::string::npos);
  ASSERT_NE(c1, std::string::npos);
  ASSERT_NE(c0, std::string::npos);
  ASSERT_NE(gone, std::string::npos);
  EXPECT_LT(c2, c1);
  EXPECT_LT(c1, c0);
  EXPECT_LT(c0, gone);
  EXPECT_EQ(log.Count(prefix + "success"), 3u);
  EXPECT_TRUE(puller->Stopped());
  EXPECT_FALSE(manager.Find("D7-2-0"));
  EXPECT_TRUE(link->WaitClosed());

  // The next viewer of the key gets a new puller.
  Viewer again{"again"};
  ASSERT_FALSE(Register(again, "D7", 2, 0, inner.Addr()));
  auto fresh = manager.Find("D7-2-0");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, puller);
  Unregister(again, "D7", 2, 0);
}

TEST_F(LiveManagerTest, UnknownKeyOnlyLogsSuccess) {
  LogCapture log;
  Viewer v{"ghost"};
  Unregister(v, "NOPE", 9, 9);
  EXPECT_TRUE(log.WaitFor("[LiveZLMPPullerManagerWrapper]UnregisterConsumer NOPE-9-9 success"));
  EXPECT_EQ(log.Count("[LiveZLMPPullerManagerWrapper]UnregisterConsumer NOPE-9-9 after"), 0u);
}

TEST_F(LiveManagerTest, AFailedStartIsReplacedForTheNextViewer) {
  LogCapture log;
  const std::string addr = test_support::RefusedAddress();

  Viewer v1{"u1"}, v2{"u2"};
  EXPECT_FALSE(Register(v1, "D9", 1, 0, addr));
  EXPECT_TRUE(log.WaitFor("[LiveZLMPPullerManagerWrapper]RegisterConsumer D9-1-0 failed, "));
  auto failed = manager.Find("D9-1-0");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Started());
  EXPECT_TRUE(failed->Ended());
  // A viewer arriving now gets a puller of its own attempt instead of the dead one.
  EXPECT_FALSE(Register(v2, "D9", 1, 0, addr));
  EXPECT_TRUE(log.WaitFor("D9-1-0 the shared puller has ended, replace it with a new one"));
  auto second = manager.Find("D9-1-0");
  ASSERT_TRUE(second);
  EXPECT_NE(second, failed);
  EXPECT_EQ(failed->ConsumerCount(), 1);
  EXPECT_EQ(manager.Replaced(), 1u);
  Unregister(v1, "D9", 1, 0);
  Unregister(v2, "D9", 1, 0);
  EXPECT_FALSE(manager.Find("D9-1-0"));
  EXPECT_EQ(manager.Replaced(), 0u);
  EXPECT_TRUE(v1.consumer.Messages().empty());
}

// The last viewer leaves before the start task has connected: the stop waits for the
// start in progress or makes it a no-op; either way nothing stays connected.
TEST_F(LiveManagerTest, LeavingAtOnceLeavesNothingConnected) {
  ScriptedInnerServer inner;
  for (int i = 0; i < 5; ++i) {
    Viewer v{"flash" + std::to_string(i)};
    ASSERT_FALSE(Register(v, "D5", 1, 0, inner.Addr()));
    Unregister(v, "D5", 1, 0);
  }
  EXPECT_EQ(manager.Size(), 0u);
  // Every stop has returned: a start still to run finds its puller stopped, and a link a
  // start made has completed its connect, so it waits here. Each is closed by our side.
  while (auto link = inner.AcceptMade()) EXPECT_TRUE(link->WaitClosed());
}

// The inner server ends the link: the viewers on it are told, and the next viewer of the
// key is not attached to the dead puller (it would get nothing) but starts a new pull.
TEST_F(LiveManagerTest, AViewerAfterTheLinkEndedGetsANewPull) {
  LogCapture log;
  ScriptedInnerServer inner;
  Viewer first{"first"}, late{"late"};
  ASSERT_FALSE(Register(first, "D3", 1, 0, inner.Addr()));
  auto dead = manager.Find("D3-1-0");
  ASSERT_TRUE(dead);
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  ASSERT_TRUE(Eventually([&] { return dead->Started(); }));
  link->Drop();
  ASSERT_TRUE(Eventually(
      [&] { return first.consumer.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) == 1; }));

  ASSERT_FALSE(Register(late, "D3", 1, 0, inner.Addr()));
  EXPECT_TRUE(
      log.WaitFor("[LiveZLMPPullerManagerWrapper]RegisterConsumer D3-1-0 the shared puller has ended"));
  auto fresh = manager.Find("D3-1-0");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, dead);
  EXPECT_EQ(late.notified, fresh);
  EXPECT_EQ(fresh->ConsumerCount(), 1);
  auto second = inner.Serve();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Send(0x0101, R"({"after":"drop"})"));
  ASSERT_TRUE(Eventually([&] { return late.consumer.Count(0x0101) == 1; }));
  EXPECT_EQ(late.consumer.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP), 0u);

  // The first viewer leaves the ended puller, wherever it now is; the new pull goes on.
  EXPECT_EQ(manager.Replaced(), 1u);
  Unregister(first, "D3", 1, 0);
  EXPECT_EQ(manager.Replaced(), 0u);
  EXPECT_TRUE(dead->Stopped());
  EXPECT_EQ(manager.Find("D3-1-0"), fresh);
  EXPECT_FALSE(fresh->Stopped());
  Unregister(late, "D3", 1, 0);
  EXPECT_EQ(manager.Size(), 0u);
  EXPECT_TRUE(fresh->Stopped());
  EXPECT_TRUE(second->WaitClosed());
}

// The last viewer of a key whose puller is still connecting leaves: its stop waits for the
// start. Meanwhile a viewer of another key registers and gets its stream; then the
// connect gives up at its limit, on the manual clock.
TEST_F(LiveManagerTest, AStopWaitingForAConnectingStartHoldsUpNoOtherViewer) {
  LogCapture log;
  net::ManualTime clock;
  test_support::UnansweredAddress hole;
  ScriptedInnerServer inner;
  Viewer stuck{"stuck"}, other{"other"};
  ASSERT_FALSE(Register(stuck, "DH", 1, 0, hole.Addr()));
  ASSERT_TRUE(log.WaitFor("[ZLMPPuller]doConnectZLMPServer DH-1-0-live try to connect"));
  LiveZLMPPullerUnregisterParams leave{"DH", 1, 0, stuck.name};
  std::future<void> leaving =
      net::asio::co_spawn(testing::TestContext(), manager.UnregisterConsumer(leave), net::asio::use_future);
  ASSERT_TRUE(
      log.WaitFor("[LiveZLMPPullerManagerWrapper]UnregisterConsumer DH-1-0 after UnregisterConsumer, the "
                  "number of consumers is 0"));

  ASSERT_FALSE(Register(other, "DO", 1, 0, inner.Addr()));
  auto puller = manager.Find("DO-1-0");
  ASSERT_TRUE(puller);
  auto link = inner.Serve();
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Send(0x0101, R"({"to":"other"})"));
  ASSERT_TRUE(Eventually([&] { return other.consumer.Count(0x0101) == 1; }));
  // All of that happened while the other key's start was still connecting.
  EXPECT_EQ(leaving.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(stuck.notified);
  EXPECT_FALSE(stuck.notified->Ended());

  // The start gives up at its connect limit, and the stop goes on.
  clock.AdvanceTo(kPullerConnectTimeout - 1ms);
  EXPECT_EQ(leaving.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(kPullerConnectTimeout);
  leaving.get();
  EXPECT_TRUE(log.WaitFor(
      "[LiveZLMPPullerManagerWrapper]UnregisterConsumer DH-1-0 no consumers after UnregisterConsumer"));
  EXPECT_EQ(manager.Find("DH-1-0"), nullptr);
  Unregister(other, "DO", 1, 0);
}

// A viewer joining a started shared puller whose link to the inner server is stuck in a
// write registers at once and can leave at once: its key-frame request waits for the
// link, the viewer does not.
TEST_F(LiveManagerTest, AViewerIsNotHeldBehindTheLinksWrites) {
  LogCapture log;
  // It never reads: once the small buffers are full, every write on the link waits.
  ScriptedInnerServer deaf({.receiveBuffer = 4096, .reading = false});
  Viewer first{"first"}, joiner{"joiner"};
  ASSERT_FALSE(Register(first, "DW", 1, 0, deaf.Addr()));
  auto link = deaf.Accept();
  ASSERT_TRUE(link);
  auto puller = manager.Find("DW-1-0");
  ASSERT_TRUE(puller);
  ASSERT_TRUE(Eventually([&] { return puller->Started(); }));
  const size_t handshake = link->Peer().Unread();
  // A command far larger than the link's buffers holds the link's writes from here.
  auto big = std::make_shared<std::vector<uint8_t>>(32u << 20, 0);
  std::future<Error> stuck = net::asio::co_spawn(
      testing::TestContext(), [puller, big]() { return puller->SendMessageToRemoteZLMPServer(*big); },
      net::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return link->Peer().Unread() > handshake; }));

  ASSERT_FALSE(Register(joiner, "DW", 1, 0, deaf.Addr()));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]RegisterConsumer DW-1-0-live joiner success"));
  Unregister(joiner, "DW", 1, 0);
  EXPECT_EQ(puller->ConsumerCount(), 1);
  EXPECT_TRUE(log.WaitFor(
      "[LiveZLMPPullerManagerWrapper]UnregisterConsumer DW-1-0 after UnregisterConsumer, the number of "
      "consumers is 1"));
  // All of that while the link was still stuck: the peer has read nothing, so 32 MiB
  // cannot have gone.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  Unregister(first, "DW", 1, 0);
  EXPECT_TRUE(puller->Stopped());
  EXPECT_TRUE(stuck.get());  // the closed link fails the write
}

}  // namespace
}  // namespace korva::relay
