#include "net/tcp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "net/clock.h"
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
  tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket s{io};
  std::string Address() { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  void Accept() { acc.accept(s); }
};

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
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);
  ManualTime clock;
  auto slow = MakeClient(disconnects);
  slow->connectTimeout = 5s;
  std::string full = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto connecting = asio::co_spawn(
      TestContext(), [slow, full]() { return slow->Connect(full); }, asio::use_future);
  ASSERT_TRUE(clock.AwaitArmed(5s));
  clock.AdvanceTo(5s - 1ms);
  EXPECT_EQ(connecting.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(5s);
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  err = connecting.get();
  EXPECT_EQ(err.text(), "dial tcp " + full + ": i/o timeout");
  for (int f : fillers) ::close(f);
  ::close(lfd);
  EXPECT_EQ(disconnects.load(), 0);
}

// The peer never sends: the link ends at the read deadline, 60 s, and the owner is told once.
TEST(TCPClientTest, SilentPeerEndsTheLinkAtTheReadDeadline) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> disconnects{0};
  Peer p;
  auto c = MakeClient(disconnects);
  c->readTimeout = 60s;
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  ASSERT_TRUE(clock.AwaitArmed(60s));
  clock.AdvanceTo(60s - 1ms);
  EXPECT_FALSE(Eventually([&] { return disconnects > 0; }, 50ms));
  clock.AdvanceTo(60s);
  EXPECT_TRUE(Eventually([&] { return disconnects == 1; }));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + p.Address() + ", read tcp "));
  EXPECT_TRUE(log.WaitFor(": i/o timeout"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startReceiving puller-0x1 failed, " + p.Address() + " exit"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startSending puller-0x1 failed, " + p.Address() + " exit"));
  EXPECT_TRUE(log.WaitFor("[TCPClient]startHearbeat puller-0x1 failed, " + p.Address() + " exit"));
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
  ManualTime clock;
  std::atomic<int> disconnects{0};
  Peer p;
  auto c = MakeClient(disconnects);
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
  p.s.close();
  ASSERT_TRUE(Eventually([&] { return disconnects == 1; }));
  std::this_thread::sleep_for(50ms);  // the sending loop has seen its stop signal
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

// Heartbeats are queued one interval after Connect and then every interval, a tick the
// loop missed is dropped rather than made up; an empty heartbeat queues nothing and logs
// nothing. Direct writes go out whole between them.
TEST(TCPClientTest, HeartbeatsKeepTheirPeriodAndInterleaveWholeWithDirectWrites) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> disconnects{0};
  std::atomic<int> built{0};
  Peer p;
  auto c = MakeClient(disconnects);
  c->heartbeatInterval = 15s;
  // The advances below pass no read or write deadline.
  c->readTimeout = 1h;
  c->writeTimeout = 1h;
  c->callbackOnCreateHeartbeart = [&] {
    // The first heartbeat is empty.
    return Result<Bytes>(built++ == 0 ? Bytes{} : Bytes{'H', 'B', 'H', 'B'});
  };
  ASSERT_FALSE(Connect(c, p.Address()));
  p.Accept();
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
      char ch;
      asio::read(p.s, asio::buffer(&ch, 1));
      if (ch == 'D') {
        std::string rest(999, '\0');
        asio::read(p.s, asio::buffer(rest));
        ASSERT_EQ(rest, std::string(999, 'D'));
        continue;
      }
      ASSERT_EQ(ch, 'H');
      char rest[3];
      asio::read(p.s, asio::buffer(rest));
      ASSERT_EQ(std::string(rest, 3), "BHB");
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
  asio::read(p.s, asio::buffer(&ch, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace korva::net
