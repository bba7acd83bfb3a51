// Allocation counts for the relay benchmarks, defined once in bench_main.cpp (the one
// file that includes ../common/alloc_counter.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace korva::bench {

// operator new calls of the whole process so far.
uint64_t HeapAllocations();
// std::aligned_alloc calls: where Asio's recycling allocator goes for coroutine frames
// and handlers when its per-thread cache misses; operator new does not see them.
uint64_t AlignedAllocations();
// KORVA_BENCH_THREADS, default 4: the io threads a benchmark runs.
size_t IoThreadsFromEnv();

}  // namespace korva::bench
