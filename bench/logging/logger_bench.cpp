// Cost of one INFO record through the leveled logger into its buffered file, and the
// heap allocations it makes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "../common/alloc_counter.h"
#include "logging/logger.h"

namespace {

using korva::logging::Logger;

// The logger writes under dir, which must outlive it. The 1 is a uint64_t because shifting a plain
// int by 40 would be undefined.
std::unique_ptr<Logger> MakeLogger(const std::string& dir) {
  Logger::Options o;
  o.program = "bench";
  o.flush_daemon = false;
  auto l = std::make_unique<Logger>(std::move(o));
  l->Init(1, dir, true, uint64_t{1} << 40);
  return l;
}

// The process id keeps parallel runs apart. Benchmarks within one process share the path, so each
// removes it when done.
std::string BenchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("korva-log-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

void BM_InfofRecord(benchmark::State& state) {
  auto dir = BenchDir();
  auto l = MakeLogger(dir);
  std::string name = "20261220041530123-zlmp-D100-1-0-live";
  // One record goes out before the snapshot, so allocations made only by the first record stay out
  // of the count.
  l->Infof("warm %d", 0);
  uint64_t before = korva::bench::Allocations();
  for (auto _ : state) l->Infof("%s %s failed, %s", "[ZLMPSession]startSending", name, "connection reset by peer");
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(korva::bench::Allocations() - before) / state.iterations());
  // The logger is destroyed before its directory is removed.
  l.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfofRecord);

void BM_InfolnRecord(benchmark::State& state) {
  auto dir = BenchDir();
  auto l = MakeLogger(dir);
  std::string name = "D100-1-0-live";
  l->Infoln("warm");
  // Taken after the warm-up record; the difference is divided by the iterations to give
  // allocations per record.
  uint64_t before = korva::bench::Allocations();
  for (auto _ : state) l->Infoln("[ZLMPPuller]RegisterConsumer", name, "consumer-0x7f01", "success");
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(korva::bench::Allocations() - before) / state.iterations());
  l.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfolnRecord);

// Times a Debugf call on a logger set up like the others, without an allocation counter.
void BM_FilteredDebug(benchmark::State& state) {
  auto dir = BenchDir();
  auto l = MakeLogger(dir);
  for (auto _ : state) l->Debugf("%s %d", "[X]op", 42);
  l.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FilteredDebug);

}  // namespace

BENCHMARK_MAIN();
