#include "net/tcp_connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "../common/free_port.h"
#include "../common/scripted_peer.h"
#include "net/clock.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::TestContext;

using test_support::FreePort;

// A client of the gateway: a scripted peer on loopback.
std::unique_ptr<test_support::ScriptedPeer> Client(uint16_t port, test_support::PeerOptions o = {}) {
  return test_support::ScriptedPeer::Connect(port, o);
}

std::string Text(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// A gateway whose connections are set up by `setup` and kept here.
class GatewayFixture : public ::testing::Test {
 protected:
  void StartGateway(std::function<void(TCPConnection&)> setup) {
    TestContext();
    if (gateway_) (void)gateway_.release();  // gateways are never destroyed
    port_ = FreePort();
    setup_ = std::move(setup);
    gateway_ = std::make_unique<TCPGateway>("127.0.0.1", port_, [this](tcp::socket s) {
      auto conn = std::make_shared<TCPConnection>(std::move(s));
      conn->RemoteAddr = "***.***.9.9:7777";
      conn->SetName("conn-under-test");
      setup_(*conn);
      {
        std::lock_guard g(mu_);
        conns_.push_back(conn);
      }
      Spawn(
          conn->Executor(), [conn]() -> awaitable<void> { co_await conn->StartReceiving(); },
          "[test]receive");
    });
    ASSERT_FALSE(gateway_->Start());
  }
  std::shared_ptr<TCPConnection> Conn(size_t i = 0) {
    std::shared_ptr<TCPConnection> c;
    Eventually([&] {
      std::lock_guard g(mu_);
      if (conns_.size() > i) c = conns_[i];
      return c != nullptr;
    });
    return c;
  }
  // Gateways live for the process, as in the service.
  void TearDown() override { (void)gateway_.release(); }

  uint16_t port_ = 0;
  std::function<void(TCPConnection&)> setup_;
  std::unique_ptr<TCPGateway> gateway_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TCPConnection>> conns_;
};

using TCPConnectionTest = GatewayFixture;

TEST_F(TCPConnectionTest, EchoesAndHonoursTheReceiveBufferSize) {
  struct Case {
    int64_t recv_buf;
    size_t max_chunk;
  };
  for (Case c : {Case{0, 1024}, Case{-3, 1024}, Case{4096, 4096}}) {
    SCOPED_TRACE(c.recv_buf);
    std::atomic<size_t> biggest{0};
    std::atomic<int> closes{0};
    conns_.clear();
    StartGateway([&](TCPConnection& conn) {
      conn.recvBufSize = c.recv_buf;
      conn.ReadTimeout = 5s;
      conn.WriteTimeout = 5s;
      conn.handleRead = [&, w = conn.weak_from_this()](std::span<const uint8_t> data) -> awaitable<Error> {
        size_t prev = biggest.load();
        while (data.size() > prev && !biggest.compare_exchange_weak(prev, data.size())) {
        }
        auto self = w.lock();
        Error err = co_await self->SyncSend(data);
        co_return err;
      };
      conn.handleClose = [&]() -> awaitable<void> {
        ++closes;
        co_return;
      };
    });
    auto cl = Client(port_);
    std::string payload(20000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(cl->Write(payload));
    EXPECT_EQ(Text(cl->Take(payload.size())), payload);
    EXPECT_LE(biggest.load(), c.max_chunk);
    cl->Close();
    EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  }
}

// A read's view stays the connection's own while its handler waits, however many other
// connections read on the same threads meanwhile (each read takes a buffer only once its
// socket has bytes and keeps it until its next read).
TEST_F(TCPConnectionTest, AReadsBytesStayItsOwnWhileItsHandlerWaits) {
  constexpr int kClients = 24;
  constexpr size_t kChunk = 300;
  std::atomic<int> clobbered{0};
  StartGateway([&](TCPConnection& conn) {
    conn.recvBufSize = 4096;
    conn.ReadTimeout = 5s;
    conn.WriteTimeout = 5s;
    conn.handleRead = [&, w = conn.weak_from_this()](std::span<const uint8_t> data) -> awaitable<Error> {
      const std::vector<uint8_t> seen(data.begin(), data.end());
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(kNoThrow);
      if (!std::equal(seen.begin(), seen.end(), data.begin(), data.end())) ++clobbered;
      auto self = w.lock();
      co_return co_await self->SyncSend(data);
    };
  });
  std::vector<std::unique_ptr<test_support::ScriptedPeer>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client(port_));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) clients[i]->Write(std::string(kChunk, static_cast<char>('A' + i)));
    for (int i = 0; i < kClients; ++i) {
      EXPECT_EQ(Text(clients[i]->Take(kChunk)), std::string(kChunk, static_cast<char>('A' + i)))
          << "client " << i;
    }
  }
  EXPECT_EQ(clobbered.load(), 0);
}

// The read deadline on the manual clock: the silent peer is dropped at exactly 60 s.
TEST_F(TCPConnectionTest, SilentPeerIsDroppedAtItsReadDeadlineWithTheAddressMasked) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> closes{0};
  StartGateway([&](TCPConnection& conn) {
    conn.ReadTimeout = 60s;
    conn.WriteTimeout = 30s;
    conn.handleClose = [&]() -> awaitable<void> {
      ++closes;
      co_return;
    };
  });
  auto cl = Client(port_);
  std::string real = cl->LocalAddr();  // the server's peer address
  ASSERT_TRUE(clock.AwaitArmed(60s));  // the first read waits
  clock.AdvanceTo(60s - 1ms);
  EXPECT_FALSE(Eventually([&] { return cl->Ended() != test_support::ScriptedPeer::End::kOpen; }, 50ms));
  clock.AdvanceTo(60s);
  EXPECT_TRUE(cl->WaitForEnd());
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  std::string want =
      "[TCPConnection] startReceiving, conn-under-test, ***.***.9.9:7777 exit, error: read tcp 127.0.0.1:" +
      std::to_string(port_) + "->***.***.9.9:7777: i/o timeout";
  EXPECT_TRUE(log.WaitFor(want)) << log.Text();
  EXPECT_EQ(log.Text().find(real), std::string::npos) << "real peer address leaked: " << real;
}

TEST_F(TCPConnectionTest, CloseWakesABlockedReadAndHandleCloseRunsOnce) {
  LogCapture log;
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};
  std::atomic<bool> close_on_strand{false};
  StartGateway([&](TCPConnection& conn) {
    conn.ReadTimeout = 60s;
    conn.WriteTimeout = 5s;
    conn.handleRead = [&](std::span<const uint8_t>) -> awaitable<Error> {
      ++reads;
      co_return Error();
    };
    conn.handleClose = [&, ex = conn.Executor()]() -> awaitable<void> {
      ++closes;
      close_on_strand = (co_await asio::this_coro::executor) == ex;
    };
  });
  auto cl = Client(port_);
  auto conn = Conn();
  ASSERT_TRUE(conn);
  // Once a read has been handled the next one is pending: the loop starts it on the strand
  // in the same step, and the Close below runs on the strand after that step.
  ASSERT_TRUE(cl->Write("r"));
  ASSERT_TRUE(Eventually([&] { return reads == 1; }));
  conn->Close();
  EXPECT_TRUE(cl->WaitForEnd());
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  EXPECT_TRUE(log.WaitFor(
      "[TCPConnection] closeConnection, conn-under-test, ***.***.9.9:7777 exit, error: close tcp"));
  EXPECT_TRUE(log.WaitFor("->***.***.9.9:7777: use of closed network connection"));
  // A second Close only logs: the close ran once, at the end of the receive loop.
  conn->Close();
  EXPECT_TRUE(log.WaitFor("INFO"));
  EXPECT_TRUE(log.WaitFor(
      "[TCPConnection] Close, conn-under-test, ***.***.9.9:7777 exit, error: close tcp 127.0.0.1:"));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(close_on_strand.load());
  // A send on the closed connection fails with a masked text.
  std::vector<uint8_t> one{1};
  Error err = testing::RunCo(TestContext().get_executor(), [&]() { return conn->SyncSend(one); });
  EXPECT_TRUE(err);
  EXPECT_EQ(err.text().find(cl->LocalAddr()), std::string::npos) << err.text();
}

TEST_F(TCPConnectionTest, ReadCallbackErrorEndsTheLoop) {
  LogCapture log;
  std::atomic<int> closes{0};
  StartGateway([&](TCPConnection& conn) {
    conn.ReadTimeout = 5s;
    conn.handleRead = [](std::span<const uint8_t>) -> awaitable<Error> { co_return Error("bad message"); };
    conn.handleClose = [&]() -> awaitable<void> {
      ++closes;
      co_return;
    };
  });
  auto cl = Client(port_);
  ASSERT_TRUE(cl->Write("hello"));
  EXPECT_TRUE(cl->WaitForEnd());
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  EXPECT_TRUE(log.WaitFor(
      "[TCPConnection] startReceiving, conn-under-test, ***.***.9.9:7777 exit, error: bad message"));
}

// 16 tasks on their own strands send 1000 messages each at once while the reader holds
// back (so writes go out in parts): every message arrives whole and in its task's order.
TEST_F(TCPConnectionTest, ConcurrentSendsNeverInterleave) {
  StartGateway([&](TCPConnection& conn) {
    conn.ReadTimeout = 60s;
    conn.WriteTimeout = 30s;
  });
  auto cl = Client(port_, {.receiveBuffer = 8192, .reading = false});
  auto conn = Conn();
  ASSERT_TRUE(conn);
  constexpr int kTasks = 16, kMessages = 1000;
  auto make = [](int task, int seq) {
    size_t len = 8 + static_cast<size_t>((task * 7919 + seq * 104729) % 3000);
    std::vector<uint8_t> m(len);
    m[0] = static_cast<uint8_t>(task);
    m[1] = static_cast<uint8_t>(seq >> 8);
    m[2] = static_cast<uint8_t>(seq);
    m[3] = static_cast<uint8_t>(len >> 8);
    m[4] = static_cast<uint8_t>(len);
    for (size_t i = 5; i < len; ++i) m[i] = static_cast<uint8_t>(task * 31 + seq + i);
    return m;
  };
  AsyncLatch done(kTasks);
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    Spawn(
        asio::make_strand(TestContext()),
        [&, t]() -> awaitable<void> {
          for (int s = 0; s < kMessages; ++s) {
            auto m = make(t, s);
            if (co_await conn->SyncSend(m)) ++failures;
          }
          done.CountDown();
        },
        "[test]sender");
  }
  // The buffers fill before the reader takes anything.
  ASSERT_TRUE(Eventually([&] { return cl->Unread() >= 4096; }));
  cl->Resume();
  std::map<int, int> next;
  for (int i = 0; i < kTasks * kMessages; ++i) {
    std::string head = Text(cl->Take(5));
    ASSERT_EQ(head.size(), 5u);
    int task = static_cast<uint8_t>(head[0]);
    int seq = (static_cast<uint8_t>(head[1]) << 8) | static_cast<uint8_t>(head[2]);
    size_t len = (static_cast<size_t>(static_cast<uint8_t>(head[3])) << 8) | static_cast<uint8_t>(head[4]);
    ASSERT_LT(task, kTasks);
    ASSERT_EQ(seq, next[task]) << "task " << task;
    next[task]++;
    auto want = make(task, seq);
    ASSERT_EQ(len, want.size());
    std::string rest = Text(cl->Take(len - 5));
    ASSERT_TRUE(std::equal(rest.begin(), rest.end(), want.begin() + 5,
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
        << "message " << task << "/" << seq << " broken";
  }
  testing::RunCo(TestContext().get_executor(), [&]() -> awaitable<void> { co_await done.Wait(); });
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TCPConnectionTest, ZeroByteSendAndWriteDeadline) {
  LogCapture log;
  ManualTime clock;
  std::atomic<int> reads{0};
  StartGateway([&](TCPConnection& conn) {
    conn.ReadTimeout = 60s;
    conn.WriteTimeout = 30s;
    conn.handleRead = [&](std::span<const uint8_t>) -> awaitable<Error> {
      ++reads;
      co_return Error();
    };
  });
  // The client takes one byte, then reads no more.
  auto cl = Client(port_, {.reading = false});
  cl->ReadUpTo(1);
  auto conn = Conn();
  ASSERT_TRUE(conn);
  auto ex = TestContext().get_executor();
  std::vector<uint8_t> none, one{'z'};
  EXPECT_FALSE(testing::RunCo(ex, [&]() { return conn->SyncSend(none); }));
  EXPECT_FALSE(testing::RunCo(ex, [&]() { return conn->SyncSend(one); }));
  ASSERT_TRUE(cl->WaitStalled());
  EXPECT_EQ(cl->Text(), "z");  // nothing came before it

  // A big send fails at the write deadline, 30 s after it began, masked. Its first bytes
  // waiting at the stalled client tell that it began.
  std::vector<uint8_t> big(64 << 20, 7);
  auto sent = asio::co_spawn(
      ex, [&]() { return conn->SyncSend(big); }, asio::use_future);
  ASSERT_TRUE(Eventually([&] { return cl->Unread() > 0; }));
  clock.AdvanceTo(30s - 1ms);
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  clock.AdvanceTo(30s);
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  Error err = sent.get();
  EXPECT_EQ(err.text(), "write tcp 127.0.0.1:" + std::to_string(port_) + "->***.***.9.9:7777: i/o timeout");
  EXPECT_EQ(cl->Received(), 1u);
  // The read side is still alive.
  ASSERT_TRUE(cl->Write("ping"));
  EXPECT_TRUE(Eventually([&] { return reads >= 1; }));
}

// `f()` run on the connection's strand (its shard's thread), its result back here.
template <class F>
auto OnConnection(const std::shared_ptr<TCPConnection>& conn, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(conn->Executor(), [&task] { task(); });
  return result.get();
}

// A write without a wait, on the connection's shard: a message of more pieces than one
// sendmsg takes (IOV_MAX) and more bytes than the socket holds goes partly at once; the
// write lock stays with the caller, so a message sent meanwhile comes only after the rest,
// which goes with SendHeld from where the socket stopped. Off the shard, or while another
// message is on its way, nothing goes; closed, nothing goes.
TEST_F(TCPConnectionTest, WriteNowPartlyThenTheRestUnderTheHeldLock) {
  StartGateway([&](TCPConnection& conn) {
    conn.ReadTimeout = 60s;
    conn.WriteTimeout = 30s;
  });
  auto cl = Client(port_, {.receiveBuffer = 4096, .reading = false});
  auto conn = Conn();
  ASSERT_TRUE(conn);
  int small = 4096;
  ::setsockopt(conn->Conn.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // 3000 pieces of 1 to 200 bytes, each byte telling its place.
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<asio::const_buffer> pieces;
  size_t total = 0;
  for (size_t i = 0; i < 3000; ++i) {
    std::vector<uint8_t> b(1 + (i * 37) % 200);
    for (auto& c : b) c = static_cast<uint8_t>(total++ % 251);
    blocks.push_back(std::move(b));
  }
  for (auto& b : blocks) pieces.emplace_back(b.data(), b.size());
  ASSERT_GT(pieces.size(), static_cast<size_t>(IOV_MAX));

  AsyncMutex::Guard hold;
  EXPECT_FALSE(conn->WriteNow(pieces, hold).has_value());  // the test thread: off the shard
  EXPECT_FALSE(hold.owns_lock());
  std::optional<size_t> n = OnConnection(conn, [&] { return conn->WriteNow(pieces, hold); });
  ASSERT_TRUE(n.has_value());
  ASSERT_LT(*n, total);
  ASSERT_TRUE(hold.owns_lock());
  // Another message must wait for the held lock.
  const std::vector<uint8_t> after = {'E', 'N', 'D'};
  auto other = asio::co_spawn(
      TestContext(), [&]() { return conn->SyncSend(after); }, asio::use_future);
  AsyncMutex::Guard none;
  EXPECT_FALSE(OnConnection(conn, [&] { return conn->WriteNow(pieces, none); }).has_value());  // busy

  // The rest, from where the socket stopped.
  std::vector<asio::const_buffer> rest;
  size_t skip = *n;
  for (const auto& b : pieces) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto finish = asio::co_spawn(
      TestContext(), [&]() { return conn->SendHeld(rest, std::move(hold)); }, asio::use_future);
  cl->Resume();
  const std::string got = Text(cl->Take(total + after.size()));
  ASSERT_EQ(got.size(), total + after.size());
  EXPECT_FALSE(finish.get());
  EXPECT_FALSE(other.get());
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(static_cast<uint8_t>(got[i]), i % 251) << "byte " << i;
  EXPECT_EQ(got.substr(total), "END");

  conn->Close();
  ASSERT_TRUE(cl->WaitForEnd());
  AsyncMutex::Guard late;
  std::optional<size_t> closed;
  for (int i = 0; i < 100 && !(closed = OnConnection(conn, [&] { return conn->WriteNow(pieces, late); }));
       ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, 0u);
  EXPECT_TRUE(late.owns_lock());  // the caller's SendHeld then reports the closed connection
  Error e =
      testing::RunCo(TestContext().get_executor(), [&]() { return conn->SendHeld(rest, std::move(late)); });
  EXPECT_TRUE(e);
}

// An address that cannot be bound or resolved is Start's error, before Start returns; the
// process goes on (its owner decides), and a good address beside it listens.
TEST(TCPGatewayTest, AnAddressThatCannotBeBoundIsStartsError) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = taken.local_endpoint().port();
  static auto* good = new TCPGateway(
      "127.0.0.1", FreePort(), [](tcp::socket) {}, io);  // gateways live for good
  EXPECT_FALSE(good->Start());
  TCPGateway held(
      "127.0.0.1", port, [](tcp::socket) {}, io);
  EXPECT_EQ(held.Start().text(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  TCPGateway unknown(
      "no-such-host.invalid", 1234, [](tcp::socket) {}, io);
  EXPECT_EQ(
      unknown.Start().text().rfind("listen tcp no-such-host.invalid:1234: lookup no-such-host.invalid", 0),
      0u);
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Every other thread of the process is asleep, so each has started: a thread whose start
// the sanitizers check after the descriptors are used up would need one for the check.
bool OtherThreadsAsleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (t.path().filename() == self) continue;
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] == 'R') return false;
  }
  return true;
}

[[noreturn]] void BackoffChild() {
  LogCapture log;
  asio::io_context ctx;
  uint16_t port = FreePort();
  std::atomic<int> accepted{0};
  TCPGateway gw(
      "127.0.0.1", port, [&](tcp::socket) { ++accepted; }, ctx);
  gw.Start();
  IoThreads threads(ctx, 1);
  auto warm = Client(port);  // the gateway is listening
  if (!Eventually([&] { return accepted == 1; }) || !Eventually(OtherThreadsAsleep)) {
    fprintf(stderr, "no first accept\n");
    std::_Exit(3);
  }
  // Use up every descriptor but one, which the client takes: the gateway's accept
  // then has none.
  std::vector<int> spare;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  int probe = ::dup(0);
  ::close(probe);
  rlimit low{static_cast<rlim_t>(probe + 64), rl.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &low);
  for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
  ::close(spare.back());
  spare.pop_back();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "client connect failed\n");
    std::_Exit(4);
  }
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(1500ms);
  double used = CpuSeconds() - cpu0;
  // Free descriptors: the pending connection is accepted within the longest pause.
  for (int fd : spare) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  size_t lines =
      log.Count("[TCPGateway]accept 127.0.0.1:" + std::to_string(port) + " failed, Too many open files");
  bool recovered = Eventually([&] { return accepted == 2; }, 3000ms);
  bool logged_recovery = log.WaitFor("accepting again after");
  fprintf(stderr, "cpu=%.3f lines=%zu recovered=%d logged=%d\n", used, lines, recovered, logged_recovery);
  std::_Exit(used < 0.3 && lines == 1 && recovered && logged_recovery ? 0 : 1);
}

// Out of descriptors, accept fails until one is free again. The gateway must wait
// between attempts instead of spinning, log the burst once, and accept again once a
// descriptor is free. Runs in a child process whose descriptor limit it lowers.
TEST(TCPGatewayTest, AcceptFailuresBackOffWhileOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BackoffChild(), ::testing::ExitedWithCode(0), "lines=1 recovered=1 logged=1");
}

}  // namespace
}  // namespace korva::net
