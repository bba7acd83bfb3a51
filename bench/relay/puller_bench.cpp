// The whole pull path over loopback: an in-process inner server writes frame-data
// messages as fast as the puller takes them; the puller reads, checks each ZAV frame and
// dispatches it to 1 or 100 consumers, each copying into its own frame cache. Reports
// messages per second and allocations per message (operator new, and Asio's
// aligned_alloc; see dispatch_bench.cpp).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "crypto/rsa_helper.h"
#include "logging/logger.h"
#include "membuffer.h"
#include "relay/zlmp_puller.h"
#include "zlmp/byte_order.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

namespace asio = net::asio;
using tcp = asio::ip::tcp;

// Frame-data messages of `size` bytes, I frame first, back to back in about 1 MiB.
std::vector<uint8_t> Chunk(size_t size, size_t& count) {
  std::vector<uint8_t> out;
  for (count = 0; out.size() + size <= (1u << 20); ++count) {
    std::vector<uint8_t> body(size - zlmp::kZLMPHeaderSize, 0x33);
    std::memcpy(body.data(), "zav", 3);
    body[3] = count == 0 ? zlmp::ZAV_FRAME_TYPE_I : zlmp::ZAV_FRAME_TYPE_P;
    zlmp::PutU32BE(&body[4], static_cast<uint32_t>(body.size() - zlmp::kZAVHeaderSize));
    body[16] = 0;
    const auto m = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA, body).value();
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Appended, not concatenated: g++ 12 at -O3 warns falsely (-Wrestrict) on "c" + string.
std::string ConsumerName(size_t i) {
  std::string n = "c";
  n.append(std::to_string(i));
  return n;
}

void BM_PullerToConsumers(benchmark::State& state) {
  const auto consumers = static_cast<size_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  static bool quiet = (logging::Default().SetLevel(logging::kWarn), true);
  (void)quiet;
  static crypto::RSAHelper* key = [] {
    auto* k = new crypto::RSAHelper();
    (void)k->GenRSAKey();
    return k;
  }();
  auto& ctx = net::IoContext();
  net::StartIoThreads(bench::IoThreadsFromEnv());

  size_t perChunk = 0;
  const auto chunk = Chunk(size, perChunk);
  // The inner server has a thread of its own, as a real one would.
  static asio::io_context serverCtx;
  static net::IoThreads serverThread(serverCtx, 1);
  tcp::acceptor acceptor(serverCtx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:";
  addr.append(std::to_string(acceptor.local_endpoint().port()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  net::Spawn(
      serverCtx,
      [&acceptor, &chunk, stop]() -> net::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(net::kNoThrow);
        if (ec) co_return;
        while (!*stop) {
          auto [wec, n] = co_await asio::async_write(sock, asio::buffer(chunk), net::kNoThrow);
          if (wec) break;
        }
      },
      "[bench]server");

  std::vector<std::unique_ptr<MemBuffer>> caches;
  std::atomic<uint64_t> delivered{0};
  auto puller = NewZLMPPuller("bench", "D1", 1, "live", addr, "D1", "t", *key, ctx);
  for (size_t i = 0; i < consumers; ++i) {
    caches.push_back(NewMemBuffer(kSessionMemBufferSize));
    MemBuffer* cache = caches.back().get();
    auto cb = [cache, &delivered](int64_t, uint32_t, std::span<const uint8_t> m) -> net::awaitable<Error> {
      Error e = cache->PushData(m);
      if (cache->MessageCount() >= 32) {
        thread_local std::vector<uint8_t> out(kSessionPopBufferSize);
        (void)cache->PopData(out);
      }
      delivered.fetch_add(1, std::memory_order_relaxed);
      co_return e;
    };
    asio::co_spawn(ctx, puller->RegisterConsumer(ConsumerName(i), cb), asio::use_future).get();
  }
  if (asio::co_spawn(ctx, puller->Start(), asio::use_future).get()) {
    state.SkipWithError("puller did not start");
    return;
  }

  auto waitFor = [&](uint64_t target) {
    while (delivered.load(std::memory_order_relaxed) < target) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  waitFor(consumers * 2000);  // warm-up
  const int64_t batch = 2000;
  uint64_t allocs = 0, aligned = 0, messages = 0;
  while (state.KeepRunningBatch(batch)) {
    const uint64_t a0 = bench::HeapAllocations(), b0 = bench::AlignedAllocations();
    const uint64_t start = delivered.load();
    waitFor(start + static_cast<uint64_t>(batch) * consumers);
    allocs += bench::HeapAllocations() - a0;
    aligned += bench::AlignedAllocations() - b0;
    messages += static_cast<uint64_t>(batch);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["allocs/msg"] = static_cast<double>(allocs) / static_cast<double>(messages);
  state.counters["asio_allocs/msg"] = static_cast<double>(aligned) / static_cast<double>(messages);

  *stop = true;
  asio::co_spawn(ctx, puller->Stop(), asio::use_future).get();
  for (size_t i = 0; i < consumers; ++i) puller->UnregisterConsumer(ConsumerName(i));
  boost::system::error_code ec;
  acceptor.close(ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the link end
}

BENCHMARK(BM_PullerToConsumers)
    ->ArgNames({"consumers", "bytes"})
    ->ArgsProduct({{1, 100}, {1400, 8800}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korva::relay
