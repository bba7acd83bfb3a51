// The outgoing client against scripted peers on loopback: how a link ends (the owner is
// told once, whatever ended it), the send queue, heartbeats and direct writes, and writes
// to a peer that has stopped reading.
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "../common/scripted_peer.h"
#include "net/clock.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedListener;
using test_support::ScriptedPeer;
using testing::Eventually;
using testing::LogCapture;
using testing::RunCo;
using testing::TestContext;

// `received`, when given, counts the bytes handed on.
std::shared_ptr<TCPClient> MakeClient(std::atomic<int>& disconnects,
                                      std::atomic<size_t>* received = nullptr) {
  auto c = std::make_shared<TCPClient>(100, TestContext());
  c->SetName("puller-0x1");
  c->connectTimeout = 2s;
  c->readTimeout = 5s;
  c->writeTimeout = 2s;
  c->heartbeatInterval = 1h;
  c->callbackOnCreateHeartbeart = [] { return Result<Bytes>(Bytes{}); };
  c->callbackOnReceiveData = [received](std::span<const uint8_t> d) -> awaitable<Error> {
    if (received) *received += d.size();
    co_return Error();
  };
  c->callbackOnDisconnected = [&disconnects]() -> awaitable<void> {
    ++disconnects;
    co_return;
  };
  return c;
}

// Blocks until the attempt ends, so call it from the test thread: on an io thread it would tie up
// a thread that serves the client.
Error Connect(const std::shared_ptr<TCPClient>& c, const std::string& addr) {
  return RunCo(TestContext().get_executor(), [c, addr]() { return c->Connect(addr); });
}

// The supervising task's last step, after the owner was told: closing the socket. Once the
// peer reads the end, the owner has been told all it will be.
bool LinkOver(ScriptedPeer& peer) {
  return peer.WaitForEnd();
}

TEST(TCPClientTest, ConnectFailuresReturnTheErrorAndStartNothing) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  const std::string addr = test_support::RefusedAddress();
  auto c = MakeClient(disconnects);
  Error err = Connect(c, addr);
  EXPECT_EQ(err.text(), "dial tcp " + addr + ": connect: Connection refused");
  EXPECT_TRUE(log.WaitFor("[TCPClient]Connect puller-0x1 failed, " + addr + ", dial tcp"));

  // A listener whose queue is full never completes the handshake: the connect time-out,
  // at its limit on the manual clock.
  test_support::UnansweredAddress hole;
  ManualTime clock;
  auto slow = MakeClient(disconnects);
  slow->connectTimeout = 5s;
  const std::string full = hole.Addr();
  auto connecting = asio::co_spawn(
      TestContext(), [slow, full]() { return slow->Connect(full); }, asio::use_future);
  ASSERT_TRUE(clock.AwaitArmed(5s));
  clock.AdvanceTo(5s - 1ms);
  EXPECT_EQ(connecting.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(5s);
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  err = connecting.get();
  EXPECT_EQ(err.text(), "dial tcp " + full + ": i/o timeout");
  EXPECT_EQ(disconnects.load(), 0);
}

// The peer never sends: the link ends at the read deadline, 60 s, and the owner is told
// once; every task says it has ended.
TEST(TCPClientTest, SilentPeerEndsTheLinkAtTheReadDeadline) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> disconnects{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  c->readTimeout = 60s;
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(clock.AwaitArmed(60s));
  clock.AdvanceTo(60s - 1ms);
  EXPECT_FALSE(Eventually([&] { return disconnects > 0; }, 50ms));
  clock.AdvanceTo(60s);
  ASSERT_TRUE(LinkOver(*peer));
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + l.Addr() + ", read tcp "));
  EXPECT_TRUE(log.WaitFor(": i/o timeout"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + l.Addr() + " exit"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + l.Addr() + " exit"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startHearbeat puller-0x1 failed, " + l.Addr() + " exit"));
}

// However the peer ends the link, the receiving loop says why and the owner is told once.
TEST(TCPClientTest, ThePeerEndingTheLinkTellsTheOwnerOnce) {
  struct Case {
    const char* what;
    void (*end)(ScriptedPeer&);
    const char* logged;  // after "read tcp local->remote: ", or the whole reason
  };
  const Case cases[] = {
      {"close", [](ScriptedPeer& p) { p.Close(); }, "EOF"},
      {"close after sending",
       [](ScriptedPeer& p) {
         p.Write("last words");
         p.ShutdownWrite();
       },
       "EOF"},
      {"reset", [](ScriptedPeer& p) { p.Reset(); }, ": Connection reset by peer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LogCapture log;
    std::atomic<int> disconnects{0};
    std::atomic<size_t> received{0};
    ScriptedListener l;
    auto c = MakeClient(disconnects, &received);
    ASSERT_FALSE(Connect(c, l.Addr()));
    auto peer = l.Accept();
    ASSERT_TRUE(peer);
    k.end(*peer);
    // Told on the link's strand, which then closes the socket in the same step: the Close
    // below comes after it.
    ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
    EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + l.Addr() + ", "));
    EXPECT_TRUE(log.WaitFor(k.logged)) << log.Text();
    if (std::string(k.what) == "close after sending") {
      EXPECT_EQ(received.load(), 10u);  // what came before the end was handed on first
    }
    // The owner's Close after the end only logs.
    c->Close();
    EXPECT_TRUE(log.WaitFor("[TCPClient]Close puller-0x1 failed, " + l.Addr()));
    EXPECT_EQ(disconnects.load(), 1);
  }
}

TEST(TCPClientTest, OwnerCloseTellsTheOwnerOnce) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  c->Close();
  ASSERT_TRUE(LinkOver(*peer));
  EXPECT_TRUE(log.WaitFor("[TCPClient]Close puller-0x1 success, " + l.Addr()));
  // The supervising task's own close then fails and says so: its last step.
  EXPECT_TRUE(log.WaitFor("[TCPClient]Connect puller-0x1 failed, " + l.Addr() + ", close tcp"));
  EXPECT_EQ(disconnects.load(), 1);
  // doSend on the ended link fails with the socket's error; an empty one still succeeds.
  std::vector<uint8_t> one{1}, none;
  EXPECT_TRUE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(one); }));
  EXPECT_FALSE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(none); }));
}

// With the sending loop gone, 100 buffers still fit in the queue; the 101st waits 1 s (not
// less) and fails.
TEST(TCPClientTest, SendAfterTheLinkEndedTimesOutOnceTheQueueIsFull) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> disconnects{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  peer->Close();
  ASSERT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + l.Addr() + " exit"));
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  auto ex = TestContext().get_executor();
  for (int i = 0; i < 100; ++i) {
    Error e = RunCo(ex, [&]() { return c->Send(Bytes{1, 2, 3}); });
    ASSERT_FALSE(e) << i << " " << e.text();  // no wait: the clock stands still
  }
  auto sending = asio::co_spawn(
      ex, [c]() { return c->Send(Bytes{4}); }, asio::use_future);
  // The queue is looked at every 10 ms of the clock until the second is over.
  for (auto at = 10ms; at < 1s; at += 10ms) {
    ASSERT_TRUE(clock.AwaitArmed(at)) << at.count();
    clock.AdvanceTo(at);
  }
  EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(clock.AwaitArmed(1s));
  clock.AdvanceTo(1s);
  ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sending.get().text(), "timeout when add data to send queue of tcp client");
}

// A peer that has stopped reading: once the buffers are full, a write waits and fails at
// its deadline, on the manual clock. A failed write of the sending loop ends that loop
// only; the link goes on, reading, until it ends otherwise, and the owner is told once.
TEST(TCPClientTest, WritesToAStalledPeerFailAtTheirDeadlineAndTheLinkGoesOn) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> disconnects{0};
  std::atomic<size_t> received{0};
  ScriptedListener l({.receiveBuffer = 4096, .reading = false});
  auto c = MakeClient(disconnects, &received);
  c->readTimeout = 1h;
  c->writeTimeout = 2s;
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  auto ex = TestContext().get_executor();

  // A direct write far larger than the buffers, its first bytes waiting at the peer.
  std::vector<uint8_t> big(8u << 20, 7);
  auto writing = asio::co_spawn(
      ex, [&]() { return c->doSend(big); }, asio::use_future);
  ASSERT_TRUE(Eventually([&] { return peer->Unread() > 0; }));
  clock.AdvanceTo(2s - 1ms);
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(2s);
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  Error err = writing.get();
  EXPECT_NE(err.text().find(": i/o timeout"), std::string::npos) << err.text();

  // One through the queue: the sending loop's write fails at its deadline and the loop ends.
  ASSERT_FALSE(RunCo(ex, [&]() { return c->Send(Bytes(8u << 20, 8)); }));
  ASSERT_TRUE(clock.AwaitArmed(4s));
  clock.AdvanceTo(4s);
  ASSERT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + l.Addr() + ", write tcp "));
  ASSERT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + l.Addr() + " exit"));

  // The link still reads.
  ASSERT_TRUE(peer->Write("abc"));
  ASSERT_TRUE(Eventually([&] { return received == 3; }));
  EXPECT_EQ(disconnects.load(), 0);
  peer->Reset();
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
}

// Heartbeats are queued one interval after Connect and then every interval, a tick the
// loop missed is dropped rather than made up; an empty heartbeat queues nothing and logs
// nothing. Direct writes go out whole between them.
TEST(TCPClientTest, HeartbeatsKeepTheirPeriodAndInterleaveWholeWithDirectWrites) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> disconnects{0};
  std::atomic<int> built{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  c->heartbeatInterval = 15s;
  // The advances below pass no read or write deadline.
  c->readTimeout = 1h;
  c->writeTimeout = 1h;
  c->callbackOnCreateHeartbeart = [&] {
    // The first heartbeat is empty.
    return Result<Bytes>(built++ == 0 ? Bytes{} : Bytes{'H', 'B', 'H', 'B'});
  };
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(clock.AwaitArmed(15s));
  clock.AdvanceTo(15s - 1ms);
  EXPECT_EQ(built.load(), 0);
  clock.AdvanceTo(15s);
  EXPECT_TRUE(Eventually([&] { return built == 1; }));

  std::atomic<bool> writing{true};
  std::thread direct([&] {
    std::vector<uint8_t> msg(1000, 'D');
    while (writing) {
      EXPECT_FALSE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(msg); }));
    }
  });
  // Reads up to the next heartbeat; every direct write on the way must be whole.
  auto nextHeartbeat = [&] {
    for (;;) {
      const auto ch = peer->Take(1);
      ASSERT_EQ(ch.size(), 1u);
      if (ch[0] == 'D') {
        const auto rest = peer->Take(999);
        ASSERT_EQ(rest, std::vector<uint8_t>(999, 'D'));
        continue;
      }
      ASSERT_EQ(ch[0], 'H');
      const auto rest = peer->Take(3);
      ASSERT_EQ(std::string(rest.begin(), rest.end()), "BHB");
      return;
    }
  };
  for (auto at : {30s, 45s}) {
    ASSERT_TRUE(clock.AwaitArmed(at));
    clock.AdvanceTo(at);
    nextHeartbeat();
  }
  // Straight from 45 s to 80 s: the tick of 60 s comes late, once; the one of 75 s is
  // dropped, and the next is at 90 s.
  ASSERT_TRUE(clock.AwaitArmed(60s));
  clock.AdvanceTo(80s);
  nextHeartbeat();
  ASSERT_TRUE(clock.AwaitArmed(90s));
  EXPECT_EQ(built.load(), 4);
  writing = false;
  direct.join();
  // No heartbeat failed on this link (lines of the links of earlier tests may still come).
  EXPECT_EQ(log.Count("[TCPClient]startHearbeat puller-0x1 failed, " + l.Addr() + ", "), 0u);
  c->Close();
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
}

TEST(TCPClientTest, AThrowingReceiveCallbackIsCaughtAndEndsTheLink) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  c->callbackOnReceiveData = [](std::span<const uint8_t>) -> awaitable<Error> {
    throw std::runtime_error("parser broke");
    co_return Error();
  };
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Write("x"));
  // The peer sees the link go.
  ASSERT_TRUE(LinkOver(*peer));
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + l.Addr() +
                          ", catch exception from recover: parser broke"));
}

}  // namespace
}  // namespace korva::net
