// Live puller sharing against zlmp-source over loopback.
#include "relay/live_zlmp_puller_manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/free_port.h"
#include "net/clock.h"
#include "relay_test_util.h"
#include "zlmp/zlmp_message.h"
#include "zlmp_source_process.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::RecordingConsumer;
using testing::RunCo;
using testing::SourceProcess;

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
  SourceProcess src({"--fps", "0"});
  Viewer a{"viewer-a"}, b{"viewer-b"}, other{"viewer-sub"};
  ASSERT_FALSE(Register(a, "D100", 1, 0, src.Addr()));
  EXPECT_TRUE(log.WaitFor("[LiveZLMPPullerManagerWrapper]RegisterConsumer D100-1-0 success"));
  ASSERT_TRUE(Eventually([&] { return src.Received(1).size() == 1; }));
  // Only a started puller asks for a key frame, and it counts as started once its start
  // task is done, which can be after the source has the handshake.
  ASSERT_TRUE(log.WaitFor("[ZLMPPuller]start success, D100-1-0-live"));
  ASSERT_FALSE(Register(b, "D100", 1, 0, src.Addr()));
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
  ASSERT_TRUE(Eventually([&] { return src.Received(0x0209).size() == 1; }));
  EXPECT_EQ(src.Events("connect"), 1u);
  const auto hs = nlohmann::json::parse(src.Received(1)[0]["body"].get<std::string>());
  EXPECT_EQ(hs["mode"], "live");
  EXPECT_EQ(hs["stream_name"], "D100");
  EXPECT_EQ(hs["role"], 1);
  EXPECT_EQ(hs["public_key"], testing::ProcessKey().GetPublicKey());

  // Both get what the source sends.
  EXPECT_EQ(src.Command(R"(send 0x0101 {"to":"all"})"), "ok send 1");
  ASSERT_TRUE(Eventually([&] { return a.consumer.Count(0x0101) == 1 && b.consumer.Count(0x0101) == 1; }));

  // Another stream type of the same channel is another pull.
  ASSERT_FALSE(Register(other, "D100", 1, 1, src.Addr()));
  auto sub = manager.Find("D100-1-1");
  ASSERT_TRUE(sub);
  EXPECT_NE(sub, shared);
  EXPECT_EQ(sub->Name(), "D100-1-1-live");
  EXPECT_EQ(manager.Size(), 2u);
  ASSERT_TRUE(Eventually([&] { return src.Events("connect") == 2; }));

  Unregister(a, "D100", 1, 0);
  Unregister(b, "D100", 1, 0);
  Unregister(other, "D100", 1, 1);
  EXPECT_EQ(manager.Size(), 0u);
}

TEST_F(LiveManagerTest, LastOfThreeViewersStopsAndRemovesThePuller) {
  LogCapture log;
  SourceProcess src({"--fps", "0"});
  std::vector<Viewer> vs(3);
  for (size_t i = 0; i < vs.size(); ++i) {
    vs[i].name = "v" + std::to_string(i);
    ASSERT_FALSE(Register(vs[i], "D7", 2, 0, src.Addr()));
  }
  auto puller = manager.Find("D7-2-0");
  ASSERT_TRUE(puller);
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
  ASSERT_TRUE(Eventually([&] { return src.Events("close") == 1; }));

  // The next viewer of the key gets a new puller.
  Viewer again{"again"};
  ASSERT_FALSE(Register(again, "D7", 2, 0, src.Addr()));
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
  const std::string addr = "127.0.0.1:" + std::to_string(test_support::FreePort());  // nobody listens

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
  SourceProcess src({"--fps", "0"});
  for (int i = 0; i < 5; ++i) {
    Viewer v{"flash" + std::to_string(i)};
    ASSERT_FALSE(Register(v, "D5", 1, 0, src.Addr()));
    Unregister(v, "D5", 1, 0);
  }
  EXPECT_EQ(manager.Size(), 0u);
  ASSERT_TRUE(Eventually([&] { return src.Events("connect") == src.Events("close"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(src.Events("connect"), src.Events("close"));
  EXPECT_EQ(src.Command("status").substr(0, 20), R"(ok status {"links":0)");
}

// Links of the source that stream (their handshake answered).
int Streaming(SourceProcess& src) {
  const std::string st = src.Command("status");
  const auto j = nlohmann::json::parse(st.substr(st.find('{')), nullptr, false);
  return j.is_object() ? j.value("streaming", -1) : -1;
}

// The inner server ends the link: the viewers on it are told, and the next viewer of the
// key is not attached to the dead puller (it would get nothing) but starts a new pull.
TEST_F(LiveManagerTest, AViewerAfterTheLinkEndedGetsANewPull) {
  LogCapture log;
  SourceProcess src({"--fps", "0"});
  Viewer first{"first"}, late{"late"};
  ASSERT_FALSE(Register(first, "D3", 1, 0, src.Addr()));
  auto dead = manager.Find("D3-1-0");
  ASSERT_TRUE(dead);
  ASSERT_TRUE(Eventually([&] { return dead->Started(); }));
  // Started is our side's view: the source may not have read the handshake yet.
  ASSERT_TRUE(Eventually([&] { return Streaming(src) == 1; }));
  EXPECT_EQ(src.Command("drop"), "ok drop 1");
  ASSERT_TRUE(Eventually(
      [&] { return first.consumer.Count(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) == 1; }));

  ASSERT_FALSE(Register(late, "D3", 1, 0, src.Addr()));
  EXPECT_TRUE(
      log.WaitFor("[LiveZLMPPullerManagerWrapper]RegisterConsumer D3-1-0 the shared puller has ended"));
  auto fresh = manager.Find("D3-1-0");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, dead);
  EXPECT_EQ(late.notified, fresh);
  EXPECT_EQ(fresh->ConsumerCount(), 1);
  ASSERT_TRUE(Eventually([&] { return src.Received(1).size() == 2 && Streaming(src) == 1; }));
  EXPECT_EQ(src.Command(R"(send 0x0101 {"after":"drop"})"), "ok send 1");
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
}

// A loopback listener whose accept queue is full: a connect to it is neither accepted nor
// refused, so it waits for its time-out.
class Blackhole {
 public:
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One connection fills a queue of length 0; later handshakes are dropped.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Blackhole() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// The last viewer of a key whose puller is still connecting leaves: its stop waits for the
// start. Meanwhile a viewer of another key registers and gets its stream.
TEST_F(LiveManagerTest, AStopWaitingForAConnectingStartHoldsUpNoOtherViewer) {
  LogCapture log;
  net::ManualTime clock;
  Blackhole hole;
  SourceProcess src({"--fps", "0"});
  Viewer stuck{"stuck"}, other{"other"};
  ASSERT_FALSE(Register(stuck, "DH", 1, 0, hole.Addr()));
  ASSERT_TRUE(log.WaitFor("[ZLMPPuller]doConnectZLMPServer DH-1-0-live try to connect"));
  LiveZLMPPullerUnregisterParams leave{"DH", 1, 0, stuck.name};
  std::future<void> leaving =
      net::asio::co_spawn(testing::TestContext(), manager.UnregisterConsumer(leave), net::asio::use_future);
  ASSERT_TRUE(
      log.WaitFor("[LiveZLMPPullerManagerWrapper]UnregisterConsumer DH-1-0 after UnregisterConsumer, the "
                  "number of consumers is 0"));

  ASSERT_FALSE(Register(other, "DO", 1, 0, src.Addr()));
  auto puller = manager.Find("DO-1-0");
  ASSERT_TRUE(puller);
  ASSERT_TRUE(Eventually([&] { return Streaming(src) == 1; }));
  EXPECT_EQ(src.Command(R"(send 0x0101 {"to":"other"})"), "ok send 1");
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

// An inner server that accepts one link and never reads from it: once its buffers are
// full, every write on the link waits.
class DeafServer {
 public:
  DeafServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;  // inherited by the accepted socket: the link fills soon
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeafServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts the link (blocking); then the bytes waiting unread on it.
  void Accept() { conn_ = ::accept(fd_, nullptr, nullptr); }
  int Unread() const {
    int n = 0;
    ::ioctl(conn_, FIONREAD, &n);
    return n;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// A viewer joining a started shared puller whose link to the inner server is stuck in a
// write registers at once and can leave at once: its key-frame request waits for the
// link, the viewer does not.
TEST_F(LiveManagerTest, AViewerIsNotHeldBehindTheLinksWrites) {
  LogCapture log;
  DeafServer deaf;
  Viewer first{"first"}, joiner{"joiner"};
  ASSERT_FALSE(Register(first, "DW", 1, 0, deaf.Addr()));
  deaf.Accept();
  auto puller = manager.Find("DW-1-0");
  ASSERT_TRUE(puller);
  ASSERT_TRUE(Eventually([&] { return puller->Started(); }));
  const int handshake = deaf.Unread();
  // A command far larger than the link's buffers holds the link's writes from here.
  auto big = std::make_shared<std::vector<uint8_t>>(32u << 20, 0);
  std::future<Error> stuck = net::asio::co_spawn(
      testing::TestContext(), [puller, big]() { return puller->SendMessageToRemoteZLMPServer(*big); },
      net::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return deaf.Unread() > handshake; }));

  ASSERT_FALSE(Register(joiner, "DW", 1, 0, deaf.Addr()));
  EXPECT_TRUE(log.WaitFor("[ZLMPPuller]RegisterConsumer DW-1-0-live joiner success"));
  Unregister(joiner, "DW", 1, 0);
  EXPECT_EQ(puller->ConsumerCount(), 1);
  EXPECT_TRUE(log.WaitFor(
      "[LiveZLMPPullerManagerWrapper]UnregisterConsumer DW-1-0 after UnregisterConsumer, the number of "
      "consumers is 1"));
  // All of that while the link was still stuck.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  Unregister(first, "DW", 1, 0);
  EXPECT_TRUE(puller->Stopped());
  EXPECT_TRUE(stuck.get());  // the closed link fails the write
}

}  // namespace
}  // namespace korva::relay
