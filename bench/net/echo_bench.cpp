// Loopback echo throughput: a TCPConnection echoing through SyncSend from its read
// callback, next to a plain blocking-socket echo thread, with the same client. And what a
// read or write deadline costs on the clock seam: a reading of the clock beside the steady
// clock's, and arming and disarming one operation's deadline.
#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "../common/alloc_counter.h"
#include "net/clock.h"
#include "net/socket_ops.h"
#include "net/tcp_connection.h"

namespace korva::net {
namespace {

constexpr size_t kRecvBuf = 4096;

uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The client: writes `size` bytes and reads them back, per iteration.
void EchoClient(benchmark::State& state, uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  for (int i = 0; i < 200; ++i) {
    error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) break;
    s = tcp::socket(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.set_option(tcp::no_delay(true));
  std::vector<char> out(static_cast<size_t>(state.range(0)), 'x'), in(out.size());
  asio::write(s, asio::buffer(out));  // warm up: first read, first write
  asio::read(s, asio::buffer(in));
  uint64_t allocs = bench::Allocations();
  for (auto _ : state) {
    asio::write(s, asio::buffer(out));
    asio::read(s, asio::buffer(in));
  }
  // Every allocation of the process (client and server side) per echoed message.
  state.counters["allocs/op"] =
      static_cast<double>(bench::Allocations() - allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TCPConnectionEcho(benchmark::State& state) {
  static bool started = [] {
    StartIoThreads(2);
    return true;
  }();
  (void)started;
  uint16_t port = FreePort();
  // Gateways live for the process.
  auto* gw = new TCPGateway("127.0.0.1", port, [](tcp::socket s) {
    auto conn = std::make_shared<TCPConnection>(std::move(s));
    conn->RemoteAddr = "bench";
    conn->ReadTimeout = std::chrono::seconds(60);
    conn->WriteTimeout = std::chrono::seconds(30);
    conn->recvBufSize = kRecvBuf;
    conn->Conn.set_option(tcp::no_delay(true));
    std::weak_ptr<TCPConnection> w = conn;
    conn->handleRead = [w](std::span<const uint8_t> data) -> awaitable<Error> {
      auto c = w.lock();
      Error err = co_await c->SyncSend(data);
      co_return err;
    };
    Spawn(conn->Executor(), [conn]() -> awaitable<void> { co_await conn->StartReceiving(); }, "bench");
  });
  gw->Start();
  EchoClient(state, port);
}

void BM_BlockingSocketEcho(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acc.local_endpoint().port();
  std::thread server([&] {
    tcp::socket s(io);
    acc.accept(s);
    s.set_option(tcp::no_delay(true));
    std::vector<char> buf(kRecvBuf);
    for (;;) {
      error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(s, asio::buffer(buf.data(), n), ec);
      if (ec) return;
    }
  });
  EchoClient(state, port);
  server.join();
}

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}

void BM_SeamClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
}

// One operation's deadline, as every read and write of a connection arms it: after the
// first, arming waits on no timer (the pending wait checks the deadline when it expires).
void BM_DeadlineArmDisarm(benchmark::State& state) {
  asio::io_context ctx;
  OpDeadline deadline(ctx.get_executor());
  auto owner = std::make_shared<int>(0);
  for (auto _ : state) {
    auto slot = deadline.Arm(std::chrono::seconds(60), owner);
    benchmark::DoNotOptimize(slot);
    error_code ec;
    deadline.Disarm(ec);
  }
}

BENCHMARK(BM_BlockingSocketEcho)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TCPConnectionEcho)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SteadyClockNow);
BENCHMARK(BM_SeamClockNow);
BENCHMARK(BM_DeadlineArmDisarm);

}  // namespace
}  // namespace korva::net

BENCHMARK_MAIN();
