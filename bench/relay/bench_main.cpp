/*
 * Keeps process-wide allocation totals that never reset, so a benchmark reads them before and
 * after a run and subtracts.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "../common/alloc_counter.h"
#include "alloc_hook.h"

namespace {
std::atomic<uint64_t> g_alignedAllocs{0};
}  // namespace

// Interposed for the whole program: counts, then allocates as the C library would.
extern "C" void* __libc_memalign(size_t alignment, size_t size);
extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept {
  g_alignedAllocs.fetch_add(1, std::memory_order_relaxed);
  // Goes to glibc's own entry point, since calling aligned_alloc here would recurse.
  return __libc_memalign(alignment, size);
}

namespace korva::bench {
uint64_t HeapAllocations() {
  return Allocations();
}
uint64_t AlignedAllocations() {
  return g_alignedAllocs.load(std::memory_order_relaxed);
}
size_t IoThreadsFromEnv() {
  const char* v = std::getenv("KORVA_BENCH_THREADS");
  // Only an unset variable gives 4; "0", "-3" and non-numeric text all become 1.
  return v ? static_cast<size_t>(std::max(1, std::atoi(v))) : 4;
}
}  // namespace korva::bench

BENCHMARK_MAIN();
