// The byte-ring cache sessions used before the queue of shared blocks, kept for the
// benchmarks that compare a copy per viewer with it: a fixed byte ring that stores messages in arrival order
// and gives them back whole, never split. What to drop when it is full is the session's policy; the cache
// only says that a message does not fit.
//
// Every operation holds one lock for its whole run, so the dispatch task may push while
// the session's sending task pops. Nothing waits for anything but that lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "logging/error.h"
#include "relay/frame_queue.h"

namespace korva::relay {

struct memBufferDataNode {
  int64_t dataStartPos = 0;
  int64_t dataLen = 0;
  memBufferDataNode* nextDataNode = nullptr;
  bool used = false;
  int64_t poolIndex = -1;  // -1: made on demand, freed when its message leaves
};

class MemBuffer {
 public:
  static constexpr size_t kNodePoolSize = 50;

  explicit MemBuffer(int64_t maxSize);
  ~MemBuffer();
  MemBuffer(const MemBuffer&) = delete;
  MemBuffer& operator=(const MemBuffer&) = delete;

  // Stores all of `message` or nothing: ErrMemBufferNoSpace() when the free bytes are
  // fewer than its length (also for any message longer than the cache). An empty
  // message stores nothing and succeeds.
  Error PushData(std::span<const uint8_t> message);

  // Moves as many whole messages as fit into `dest`, oldest first, back to back, and
  // returns their total length; 0 when the oldest one does not fit (it stays stored).
  // Never fails.
  int64_t PopData(std::span<uint8_t> dest);

  // Drops everything stored.
  void Clear();

  // Snapshots, each under the lock; the values may change as soon as they return.
  int64_t FreeLen();
  int64_t DataLen();
  size_t MessageCount();
  int64_t MaxSize() const { return maxSize; }

  // How many stored messages sit in nodes made on demand (beyond the pool); for tests.
  size_t OnDemandNodeCount();

 private:
  int64_t getFreeLen() const;
  void addDataNode(int64_t start, int64_t len);
  void releaseNode(memBufferDataNode* node);

  // Not zero-filled: pages become resident only as the ring reaches them.
  std::unique_ptr<uint8_t[]> buffer;
  int64_t nextReadPos = 0;
  int64_t nextWritePos = 0;
  bool bRing = false;
  const int64_t maxSize;
  std::mutex mutex;
  memBufferDataNode* dataNodeList = nullptr;
  memBufferDataNode* lastDataNode = nullptr;
  std::array<memBufferDataNode, kNodePoolSize> dataNodePool;
  size_t messageCount = 0;
};

std::unique_ptr<MemBuffer> NewMemBuffer(int64_t maxSize);

}  // namespace korva::relay
