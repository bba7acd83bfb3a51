// Throughput of the short-token cache against a local redis-server, with 1 and 16
// concurrent callers: registrations (AddToken: token check, then SELECT and SET on one of
// the cache's pipelined links), lookups served from memory, and lookups a second node
// serves through Redis (GET, then a copy in memory; for once-only tokens then the claim),
// and the claim itself against a plain SET. The Redis port comes from
// KORVA_BENCH_REDIS_PORT.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "logging/flags.h"
#include "logging/logger.h"
#include "net/async.h"
#include "playurl/token_check.h"
#include "playurl/url_token_cache.h"

namespace {

using namespace korva;
using namespace korva::playurl;

constexpr int kOpsPerCaller = 64;
const std::string kKey = "bench-stream-key";

struct Env {
  net::asio::io_context ctx;
  std::unique_ptr<net::IoThreads> threads;
  config::JWTKeyConfig keys;
  std::shared_ptr<urlTokenCache> a, b;  // two nodes on one Redis
  int64_t seq = 0;
  urlTokenCache& nodeA(const benchmark::State&) { return *a; }
  urlTokenCache& nodeB(const benchmark::State&) { return *b; }
};

Env* env(benchmark::State& state) {
  static Env* e = [] {
    const char* port = std::getenv("KORVA_BENCH_REDIS_PORT");
    if (port == nullptr) return static_cast<Env*>(nullptr);
    auto* x = new Env();
    x->threads = std::make_unique<net::IoThreads>(x->ctx, 4);
    x->keys.Set({kKey, kKey, kKey});
    for (auto* node : {&x->a, &x->b}) {
      *node = urlTokenCache::New({&x->keys, x->ctx.get_executor(), SystemNow});
      RedisPoolOptions o;
      o.Host = "127.0.0.1";
      o.Port = std::atoi(port);
      (*node)->Start(RedisPool::New(o));
    }
    return x;
  }();
  if (e == nullptr) state.SkipWithError("KORVA_BENCH_REDIS_PORT is not set");
  return e;
}

URLRequestParams request(Env& e) {
  const int64_t expire =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3600;
  const std::string data =
      "bench" + std::to_string(getpid()) + "n" + std::to_string(e.seq++) + "_" + std::to_string(expire) + "_";
  URLRequestParams p;
  p.PlayMode = "live";
  LiveURLRequestParams r;
  r.DeviceID = "dev1";
  r.ChannelID = 1;
  r.InnerAddr = "10.0.0.9:9000";
  r.URLExpireSeconds = 600;
  r.URLToken = data + GenSignatureStr(data, kKey);
  r.StreamType = 1;
  p.LiveParams = r;
  return p;
}

// Runs `callers` coroutines, each doing its share of `op` over `items` one after another,
// and waits for all of them.
template <class Op>
void runCallers(Env& e, int callers, std::vector<URLRequestParams>& items, Op op) {
  std::atomic<int> left{callers};
  std::atomic<int> failures{0};
  std::promise<void> done;
  const size_t share = items.size() / static_cast<size_t>(callers);
  for (int c = 0; c < callers; ++c) {
    net::asio::co_spawn(
        e.ctx,
        [&, c]() -> net::awaitable<void> {
          for (size_t i = c * share; i < (c + 1) * share; ++i) {
            if (!co_await op(items[i])) failures.fetch_add(1);
          }
          if (left.fetch_sub(1) == 1) done.set_value();
        },
        net::asio::detached);
  }
  done.get_future().wait();
  if (failures.load() != 0) std::fprintf(stderr, "%d operations failed\n", failures.load());
}

std::vector<URLRequestParams> batch(Env& e, int callers) {
  std::vector<URLRequestParams> v;
  for (int i = 0; i < callers * kOpsPerCaller; ++i) v.push_back(request(e));
  return v;
}

void finish(benchmark::State& state, int callers) {
  state.SetItemsProcessed(state.iterations() * callers * kOpsPerCaller);
  state.counters["ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * callers * kOpsPerCaller), benchmark::Counter::kIsRate);
}

void BM_AddToken(benchmark::State& state) {
  Env* e = env(state);
  if (!e) return;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto items = batch(*e, callers);
    state.ResumeTiming();
    runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
      Error err = co_await e->nodeA(state).AddToken("dev1", 1, r);
      co_return !err;
    });
  }
  finish(state, callers);
}

void BM_GetTokenFromMemory(benchmark::State& state) {
  Env* e = env(state);
  if (!e) return;
  const int callers = static_cast<int>(state.range(0));
  auto items = batch(*e, callers);
  runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
    Error err = co_await e->nodeA(state).AddToken("dev1", 1, r);
    co_return !err;
  });
  for (auto _ : state) {
    runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
      auto got = co_await e->nodeA(state).GetTokenWithTimeout("dev1", r.GetURLToken(), kShortTokenWait);
      co_return got.ok();
    });
  }
  finish(state, callers);
}

// Lookups a second node serves through Redis: GET, then (once-only tokens) the claim.
void getThroughRedis(benchmark::State& state, bool once) {
  Env* e = env(state);
  if (!e) return;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto items = batch(*e, callers);
    for (auto& r : items) r.LiveParams->URLOnce = once;
    runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
      Error err = co_await e->nodeA(state).AddToken("dev1", 1, r);
      co_return !err;
    });
    state.ResumeTiming();
    runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
      auto got = co_await e->nodeB(state).GetTokenWithTimeout("dev1", r.GetURLToken(), kShortTokenWait);
      co_return got.ok();
    });
  }
  finish(state, callers);
}
void BM_GetTokenThroughRedis(benchmark::State& state) {
  getThroughRedis(state, false);
}
void BM_GetOnceOnlyTokenThroughRedis(benchmark::State& state) {
  getThroughRedis(state, true);
}

// The Redis step that marks a once-only token used, on one pipelined link: the claim
// script (mode 0) against the whole-entry SET that earlier builds wrote back (mode 1), which
// no other node could order against its own.
void BM_MarkUsed(benchmark::State& state) {
  Env* e = env(state);
  if (!e) return;
  const int callers = static_cast<int>(state.range(0));
  const bool claim = state.range(1) == 0;
  // A link belongs to one thread (as each API thread's own); the callers reach it from the
  // cache's threads.
  static auto* linkCtx = new net::asio::io_context(1);
  static auto* linkThread = new net::IoThreads(*linkCtx, 1);
  (void)linkThread;
  auto link = e->a->NewRedisLink(linkCtx->get_executor());
  urlTokenRedisCache redis;
  for (auto _ : state) {
    state.PauseTiming();
    auto items = batch(*e, callers);
    for (auto& r : items) r.LiveParams->URLOnce = true;
    runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
      Error err = co_await e->nodeA(state).AddToken("dev1", 1, r);
      co_return !err;
    });
    state.ResumeTiming();
    runCallers(*e, callers, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
      const std::string token = r.GetURLToken();
      if (claim) {
        auto got = co_await redis.claim(*link, token);
        co_return got.ok() && got.value() == urlTokenRedisCache::Claim::kClaimed;
      }
      cachedTokenInfo used;
      used.URLParams = std::make_shared<const URLRequestParams>(r);
      used.URLExpireTimestamp = 0;
      used.Used = true;
      Error err = co_await redis.add(*link, token, used, 600);
      co_return !err;
    });
  }
  finish(state, callers);
}
BENCHMARK(BM_MarkUsed)
    ->ArgNames({"callers", "set"})
    ->ArgsProduct({{1, 16}, {0, 1}})
    ->UseRealTime()
    ->MinTime(2);

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What the clean-up task costs while nothing expires, with `resident` entries in
// memory: the process's CPU time per second of wall time, idle otherwise. Mode 0 finds
// expired entries through the expiry index, mode 1 scans every entry on every pass.
void BM_CleanUpIdleCost(benchmark::State& state) {
  Env* e = env(state);
  if (!e) return;
  const auto resident = static_cast<int>(state.range(0));
  const auto mode = state.range(1) == 0 ? urlTokenCache::Options::CleanUp::kExpiryIndex
                                        : urlTokenCache::Options::CleanUp::kFullScan;
  auto node = urlTokenCache::New({&e->keys, e->ctx.get_executor(), SystemNow, mode});
  RedisPoolOptions o;
  o.Host = "127.0.0.1";
  o.Port = std::atoi(std::getenv("KORVA_BENCH_REDIS_PORT"));
  node->Start(RedisPool::New(o));
  std::vector<URLRequestParams> items;
  for (int i = 0; i < resident; ++i) items.push_back(request(*e));
  runCallers(*e, 16, items, [&](URLRequestParams& r) -> net::awaitable<bool> {
    Error err = co_await node->AddToken("dev1", 1, r);
    co_return !err;
  });
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  node->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state.counters["cpu_ms_per_s"] = benchmark::Counter(1000.0 * cpu / wall);
}
BENCHMARK(BM_CleanUpIdleCost)
    ->ArgNames({"resident", "scan"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Iterations(4)
    ->UseRealTime();

// Argument: concurrent callers.
#define KORVA_CACHE_BENCH(fn) BENCHMARK(fn)->ArgNames({"callers"})->Arg(1)->Arg(16)->UseRealTime()->MinTime(2)
KORVA_CACHE_BENCH(BM_AddToken);
KORVA_CACHE_BENCH(BM_GetTokenFromMemory);
KORVA_CACHE_BENCH(BM_GetTokenThroughRedis);
KORVA_CACHE_BENCH(BM_GetOnceOnlyTokenThroughRedis);

}  // namespace

int main(int argc, char** argv) {
  // The cache logs every success at INFO, as in service: into a file, as there.
  korva::flags::CommandLine().Parse({});
  const auto dir =
      std::filesystem::temp_directory_path() / ("korva-playurl-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  korva::logging::Default().Init(1, dir.string(), false, uint64_t{1} << 40);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  korva::logging::Default().Release();
  std::filesystem::remove_all(dir);
  return 0;
}
