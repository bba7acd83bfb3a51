// Freed session memory goes back to the system. A session's buffers, big ones included (its
// puller's 1 MiB reader, the larger shared frame blocks of its pool), come from glibc's heap,
// where the next session finds them free: a mapping of their own for each (a fixed 32 KiB
// threshold, as before) made every vod set-up an mmap and munmap of a dozen blocks, and the
// unmaps' TLB flushes on every io thread took a third of its CPU (2.4 against 1.0 core-ms per
// session, bench/README.md). What closed sessions leave free inside the heap, big blocks and
// the many small ones alike, goes back by a malloc_trim a few seconds after sessions have
// ended: a burst of 3000 sessions otherwise leaves 320 MiB resident for good.
#pragma once

#include <chrono>

#include "server/conn_limiter.h"

namespace korva::server {

// Blocks from this size up get a mapping of their own: none a session makes. Fixed, so that
// glibc does not move it either.
inline constexpr int kOwnMappingFrom = 8 << 20;
inline constexpr std::chrono::seconds kTrimInterval{5};

// The reactor keeps the per-socket state of every socket it has seen in a pool for reuse
// and never frees it. Made while sessions come, one such state sits in the middle of each
// session's memory and keeps that page resident after the session has gone; made at the
// start, side by side, they pin nothing. Opens and closes up to `n` sockets (fewer when
// the descriptor limit is lower) and returns how many.
size_t ReserveSocketStates(size_t n);
inline constexpr size_t kMaxReservedSocketStates = 16384;

// Sets the allocator up, reserves the socket states for the session limit, and starts the thread that trims
// (a blocking call: never on an io thread) whenever sessions of `sessions` have ended since its last look.
// Once per process.
void StartReturningSessionMemory(const SessionLimiter& sessions);
// Ends that thread and joins it (at shutdown: no thread may run while the statics go).
// Nothing when it was not started.
void StopReturningSessionMemory();

}  // namespace korva::server
