// The outgoing client against scripted peers on loopback: how a link ends (the owner is
// told once, whatever ended it), the send queue, heartbeats and direct writes, and writes
// to a peer that has stopped reading.
#include "net/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../common/scripted_peer.h"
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
  // which must not fire early.
  test_support::UnansweredAddress hole;
  auto slow = MakeClient(disconnects);
  slow->connectTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  err = Connect(slow, hole.Addr());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(err.text(), "dial tcp " + hole.Addr() + ": i/o timeout");
  EXPECT_EQ(disconnects.load(), 0);
}

// The peer never sends: the link ends at the read deadline (not before) and the owner is
// told once; every task says it has ended.
TEST(TCPClientTest, SilentPeerEndsTheLinkAtTheReadDeadline) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  c->readTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(LinkOver(*peer));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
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
    ASSERT_FALSE(e) << i << " " << e.text();
  }
  auto t0 = std::chrono::steady_clock::now();
  Error err = RunCo(ex, [&]() { return c->Send(Bytes{4}); });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, TCPClient::kSendQueueWait);
  EXPECT_EQ(err.text(), "timeout when add data to send queue of tcp client");
}

// A peer that has stopped reading: once the buffers are full, a write waits and fails at
// its deadline (not before). A failed write of the sending loop ends that loop only; the
// link goes on, reading, until it ends otherwise, and the owner is told once.
TEST(TCPClientTest, WritesToAStalledPeerFailAtTheirDeadlineAndTheLinkGoesOn) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  std::atomic<size_t> received{0};
  ScriptedListener l({.receiveBuffer = 4096, .reading = false});
  auto c = MakeClient(disconnects, &received);
  c->writeTimeout = 200ms;
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  auto ex = TestContext().get_executor();

  // A direct write far larger than the buffers.
  std::vector<uint8_t> big(8u << 20, 7);
  auto t0 = std::chrono::steady_clock::now();
  Error err = RunCo(ex, [&]() { return c->doSend(big); });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, c->writeTimeout);
  EXPECT_NE(err.text().find(": i/o timeout"), std::string::npos) << err.text();

  // One through the queue: the sending loop's write fails and the loop ends.
  ASSERT_FALSE(RunCo(ex, [&]() { return c->Send(Bytes(8u << 20, 8)); }));
  ASSERT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + l.Addr() + ", write tcp "));
  ASSERT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + l.Addr() + " exit"));

  // The link still reads.
  ASSERT_TRUE(peer->Write("abc"));
  ASSERT_TRUE(Eventually([&] { return received == 3; }));
  EXPECT_EQ(disconnects.load(), 0);
  peer->Reset();
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
}

// Heartbeats are queued one interval after Connect and then every interval; an empty
// heartbeat queues nothing and logs nothing. Direct writes go out whole between them.
// (Its periods are checked in real time, until the clock seam.)
TEST(TCPClientTest, HeartbeatsKeepTheirPeriodAndInterleaveWholeWithDirectWrites) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  std::atomic<int> built{0};
  ScriptedListener l;
  auto c = MakeClient(disconnects);
  c->heartbeatInterval = 200ms;
  c->callbackOnCreateHeartbeart = [&] {
    // The first heartbeat is empty.
    return Result<Bytes>(built++ == 0 ? Bytes{} : Bytes{'H', 'B', 'H', 'B'});
  };
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(Connect(c, l.Addr()));
  auto peer = l.Accept();
  ASSERT_TRUE(peer);
  std::vector<std::chrono::steady_clock::duration> arrivals;
  std::thread direct([&] {
    std::vector<uint8_t> msg(1000, 'D');
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(msg); }));
      std::this_thread::sleep_for(30ms);
    }
  });
  while (arrivals.size() < 3) {
    const auto ch = peer->Take(1);
    ASSERT_EQ(ch.size(), 1u);
    if (ch[0] == 'D') {
      const auto rest = peer->Take(999);
      EXPECT_EQ(rest, std::vector<uint8_t>(999, 'D'));
      continue;
    }
    ASSERT_EQ(ch[0], 'H');
    const auto rest = peer->Take(3);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "BHB");
    arrivals.push_back(std::chrono::steady_clock::now() - t0);
  }
  direct.join();
  // Empty first tick at ~200 ms, heartbeats at ~400, ~600, ~800 ms.
  EXPECT_GE(arrivals[0], 380ms);
  EXPECT_LT(arrivals[0], 700ms);
  EXPECT_GE(arrivals[1] - arrivals[0], 150ms);
  EXPECT_LT(arrivals[1] - arrivals[0], 400ms);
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
