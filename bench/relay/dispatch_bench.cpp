// One dispatch of a pulled message to 1, 10, 100 and 1000 consumers, each consumer
// copying the message into its own frame cache, as a live session does.
//
// Reported per run: items_per_second counts message deliveries (one per consumer), so
// its inverse is the time per message per consumer; allocs/dispatch counts operator new
// calls of the whole process per dispatch; asio_allocs/dispatch counts aligned_alloc
// calls, which is where Asio's recycling allocator goes when its per-thread cache misses
// (coroutine frames, handlers). KORVA_BENCH_THREADS sets the io threads (default 4).
// strand:0 runs the workers on the context's executor (they start inline on the
// dispatching thread), strand:1 gives each its own strand (a hop per consumer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "logging/logger.h"
#include "membuffer.h"
#include "relay/zlmp_message_dispatcher.h"

namespace korva::relay {
namespace {

namespace asio = net::asio;

asio::io_context& Context() {
  // The workers' start and exit lines would go to standard error.
  static bool quiet = (logging::Default().SetLevel(logging::kWarn), true);
  (void)quiet;
  static asio::io_context ctx;
  static net::IoThreads threads(ctx, bench::IoThreadsFromEnv());
  return ctx;
}

void BM_Dispatch(benchmark::State& state) {
  const auto consumers = static_cast<size_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  // 0: workers on the context's executor (the default); 1: each on a strand of its own,
  // as a session that runs its callback on its connection's strand.
  const bool strands = state.range(2) != 0;
  auto& ctx = Context();
  auto strand = asio::make_strand(ctx);

  std::vector<std::unique_ptr<MemBuffer>> caches;
  auto dispatcher = std::make_unique<zlmpMessageDispatcher>(ctx);
  for (size_t i = 0; i < consumers; ++i) {
    caches.push_back(NewMemBuffer(kSessionMemBufferSize));
    MemBuffer* cache = caches.back().get();
    auto cb = [cache](int64_t, uint32_t, std::span<const uint8_t> m) -> net::awaitable<Error> {
      Error e = cache->PushData(m);
      // Stand in for the session's sender, which pops in batches
      // long before the 50 pooled nodes are used up.
      if (cache->MessageCount() >= 32) {
        thread_local std::vector<uint8_t> out(kSessionPopBufferSize);
        (void)cache->PopData(out);
      }
      co_return e;
    };
    if (strands) {
      dispatcher->addConsumer("viewer-" + std::to_string(i), ZLMPConsumer(AdaptConsumerCallback(cb)),
                              asio::make_strand(ctx.get_executor()));
    } else {
      dispatcher->addConsumer("viewer-" + std::to_string(i), cb);
    }
  }
  std::vector<uint8_t> message(size, 0x5A);
  message[0] = 0x01;
  message[1] = 0x02;

  // Enough dispatches per batch that the hop into and out of the context is noise.
  const int64_t batch = std::max<int64_t>(1, 20000 / static_cast<int64_t>(consumers));
  uint64_t allocs = 0, aligned = 0, dispatches = 0;
  auto run = [&](int64_t n, bool count) -> net::awaitable<void> {
    const uint64_t a0 = bench::HeapAllocations(), b0 = bench::AlignedAllocations();
    for (int64_t i = 0; i < n; ++i) co_await dispatcher->dispatch(0x0102, 0xFB, message);
    if (count) {
      allocs += bench::HeapAllocations() - a0;
      aligned += bench::AlignedAllocations() - b0;
      dispatches += static_cast<uint64_t>(n);
    }
  };
  // Warm-up: snapshot list, worker records, per-thread caches.
  asio::co_spawn(strand, run(batch, false), asio::use_future).get();

  while (state.KeepRunningBatch(batch)) {
    asio::co_spawn(strand, run(batch, true), asio::use_future).get();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(consumers));
  state.counters["consumers"] = static_cast<double>(consumers);
  state.counters["allocs/dispatch"] =
      dispatches ? static_cast<double>(allocs) / static_cast<double>(dispatches) : 0;
  state.counters["asio_allocs/dispatch"] =
      dispatches ? static_cast<double>(aligned) / static_cast<double>(dispatches) : 0;
  state.counters["ns/msg/consumer"] =
      benchmark::Counter(static_cast<double>(consumers),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (size_t i = 0; i < consumers; ++i) dispatcher->deleteConsumer("viewer-" + std::to_string(i));
}

BENCHMARK(BM_Dispatch)
    ->ArgNames({"consumers", "bytes", "strand"})
    ->ArgsProduct({{1, 10, 100, 1000}, {1400, 8800}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korva::relay
