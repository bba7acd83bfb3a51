/*
 * Exercises TCPClient over real loopback sockets, from failed connects to a callback that throws.
 * The client's coroutines run on the shared io threads, while the test thread blocks in RunCo or
 * works the peer end with synchronous calls. Outcomes are read from the returned Error, the
 * captured log and a disconnect counter, which is atomic because callbacks update it off the test
 * thread. Callbacks and timeouts must be set before Connect.
 */
#include "net/tcp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::RunCo;
using testing::TestContext;

// A loopback peer that accepts one connection on a thread of its own.
struct Peer {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which Address reads back. The acceptor listens as
  // soon as it is built, so a client's handshake can complete before Accept is called, and one
  // thread can connect first and accept second.
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket s{io};
  std::string Address() { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  void Accept() { acc.accept(s); }
};

// The counter is captured by reference and must outlive the client's tasks. The one-hour interval
// keeps heartbeats out of tests that don't shorten it.
std::shared_ptr<TCPClient> MakeClient(std::atomic<int>& disconnects) {
  auto c = std::make_shared<TCPClient>(100, TestContext());
  c->SetName("puller-0x1");
  c->connectTimeout = 2s;
  c->readTimeout = 5s;
  c->writeTimeout = 2s;
  c->heartbeatInterval = 1h;
  c->callbackOnCreateHeartbeart = [] { return Result<Bytes>(Bytes{}); };
  c->callbackOnReceiveData = [](std::span<const uint8_t>) -> awaitable<Error> { co_return Error(); };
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

TEST(TCPClientTest, ConnectFailuresReturnTheErrorAndStartNothing) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  std::string addr;
  {
    Peer p;
    addr = p.Address();
  }  // closed: nothing listens there now
  auto c = MakeClient(disconnects);
  Error err = Connect(c, addr);
  EXPECT_EQ(err.text(), "dial tcp " + addr + ": connect: Connection refused");
  EXPECT_TRUE(log.WaitFor("[TCPClient]Connect puller-0x1 failed, " + addr + ", dial tcp"));

  // A listener whose backlog is full never completes the handshake: the connect time-out.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The fillers use up the backlog so that the next handshake gets no answer. They are
  // non-blocking because a blocking connect could hang the test itself, and they stay open until
  // the slow client has given up.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);
  auto slow = MakeClient(disconnects);
  slow->connectTimeout = 300ms;
  std::string full = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto t0 = std::chrono::steady_clock::now();
  err = Connect(slow, full);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.text(), "dial tcp " + full + ": i/o timeout");
  // A client that ignored its own 300 ms limit and kept the helper's 2 s would miss the upper
  // bound. The lower bound leaves 50 ms of slack.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  for (int f : fillers) ::close(f);
  ::close(lfd);
  // Both clients share this counter, so zero shows that neither failed connect ran the disconnect
  // callback.
  EXPECT_EQ(disconnects.load(), 0);
}

// The peer never sends: the link ends at the read deadline and the owner is told once.
TEST(TCPClientTest, SilentPeerEndsTheLinkAtTheReadDeadline) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  Peer p;
  auto c = MakeClient(disconnects);
  c->readTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + p.Address() + ", read tcp "));
  EXPECT_TRUE(log.WaitFor(": i/o timeout"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + p.Address() + " exit"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + p.Address() + " exit"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startHearbeat puller-0x1 failed, " + p.Address() + " exit"));
  // A second callback could come late, so the count is checked again after a pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(disconnects.load(), 1);
}

TEST(TCPClientTest, OwnerCloseTellsTheOwnerOnce) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  Peer p;
  auto c = MakeClient(disconnects);
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  c->Close();
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_TRUE(log.WaitFor("[TCPClient]Close puller-0x1 success, " + p.Address()));
  // The supervising task's own close then fails and says so.
  EXPECT_TRUE(log.WaitFor("[TCPClient]Connect puller-0x1 failed, " + p.Address() + ", close tcp"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(disconnects.load(), 1);
  // doSend on the ended link fails with the socket's error; an empty one still succeeds.
  std::vector<uint8_t> one{1}, none;
  EXPECT_TRUE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(one); }));
  EXPECT_FALSE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(none); }));
}

// With the sending loop gone, 100 buffers still fit in the queue; the 101st waits 1 s.
TEST(TCPClientTest, SendAfterTheLinkEndedTimesOutOnceTheQueueIsFull) {
  std::atomic<int> disconnects{0};
  Peer p;
  auto c = MakeClient(disconnects);
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  p.s.close();
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  std::this_thread::sleep_for(50ms);  // the sending loop has seen its stop signal
  auto ex = TestContext().get_executor();
  auto t0 = std::chrono::steady_clock::now();
  // Each Send adds one buffer that nothing takes out. Finishing all 100 in under 900 ms shows that
  // not one of them sat through the 1 s wait for room.
  for (int i = 0; i < 100; ++i) {
    Error e = RunCo(ex, [&]() { return c->Send(Bytes{1, 2, 3}); });
    ASSERT_FALSE(e) << i << " " << e.text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  t0 = std::chrono::steady_clock::now();
  Error err = RunCo(ex, [&]() { return c->Send(Bytes{4}); });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.text(), "timeout when add data to send queue of tcp client");
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3s);
}

// Heartbeats are queued one interval after Connect and then every interval; an empty
// heartbeat queues nothing and logs nothing. Direct writes go out whole between them.
TEST(TCPClientTest, HeartbeatsKeepTheirPeriodAndInterleaveWholeWithDirectWrites) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  std::atomic<int> built{0};
  Peer p;
  auto c = MakeClient(disconnects);
  c->heartbeatInterval = 200ms;
  // Called off the test thread, hence the atomic counter. The post-increment yields 0 on the first
  // call, which gives the empty buffer; later calls give HBHB.
  c->callbackOnCreateHeartbeart = [&] {
    // The first heartbeat is empty.
    return Result<Bytes>(built++ == 0 ? Bytes{} : Bytes{'H', 'B', 'H', 'B'});
  };
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  std::vector<std::chrono::steady_clock::duration> arrivals;
  std::thread direct([&] {
    std::vector<uint8_t> msg(1000, 'D');
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(RunCo(TestContext().get_executor(), [&]() { return c->doSend(msg); }));
      std::this_thread::sleep_for(30ms);
    }
  });
  size_t direct_bytes = 0;
  // The first byte tells the two kinds of message apart: D must be followed by 999 more D, H by
  // BHB. A heartbeat cut into a direct write would put an H among the D bytes and fail the
  // comparison.
  while (arrivals.size() < 3) {
    char ch;
    asio::read(p.s, asio::buffer(&ch, 1));
    if (ch == 'D') {
      std::string rest(999, '\0');
      asio::read(p.s, asio::buffer(rest));
      EXPECT_EQ(rest, std::string(999, 'D'));
      direct_bytes += 1000;
      continue;
    }
    ASSERT_EQ(ch, 'H');
    char rest[3];
    asio::read(p.s, asio::buffer(rest));
    EXPECT_EQ(std::string(rest, 3), "BHB");
    arrivals.push_back(std::chrono::steady_clock::now() - t0);
  }
  direct.join();
  // Empty first tick at ~200 ms, heartbeats at ~400, ~600, ~800 ms.
  EXPECT_GE(arrivals[0], 380ms);
  EXPECT_LT(arrivals[0], 700ms);
  EXPECT_GE(arrivals[1] - arrivals[0], 150ms);
  EXPECT_LT(arrivals[1] - arrivals[0], 400ms);
  // Counted before Close, since the heartbeat task logs this same prefix when the link ends.
  EXPECT_EQ(log.Count("[TCPClient]startHearbeat puller-0x1 failed"), 0u);
  c->Close();
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
}

TEST(TCPClientTest, AThrowingReceiveCallbackIsCaughtAndEndsTheLink) {
  LogCapture log;
  std::atomic<int> disconnects{0};
  Peer p;
  auto c = MakeClient(disconnects);
  c->callbackOnReceiveData = [](std::span<const uint8_t>) -> awaitable<Error> {
    throw std::runtime_error("parser broke");
    // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the
    // result is awaited and not at the call itself.
    co_return Error();
  };
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  asio::write(p.s, asio::buffer("x", 1));
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + p.Address() +
                          ", catch exception from recover: parser broke"));
  // The peer sees the link go.
  char ch;
  error_code ec;
  // The error_code overload reports the ended link in ec instead of throwing, and either an end of
  // stream or a reset will do.
  asio::read(p.s, asio::buffer(&ch, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace korva::net
