// The per-viewer cache of a session on shared frames: a queue of references to whole
// messages (blocks) waiting to be sent, in arrival order, its fill counted in the bytes of
// the blocks it holds against a fixed budget. A push stores a whole block or nothing; what
// to drop when it does not fit is the session's policy.
//
// The queue's slots grow (doubling) only while a viewer falls behind and are kept, so a
// viewer that keeps up allocates nothing. Every operation holds one lock for its short run:
// the dispatch pushes while the sending side takes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "logging/error.h"
#include "relay/frame_block.h"

namespace korva::relay {

// The budget a session gives its queue, and the most one write takes from it (the largest
// message a puller accepts).
inline constexpr int64_t kSessionMemBufferSize = 1572864;
inline constexpr int64_t kSessionPopBufferSize = 1048582;

// The error of a push that does not fit; created once, so a full queue costs nothing.
const Error& ErrMemBufferNoSpace();  // "not enough space to write"

class FrameQueue {
 public:
  explicit FrameQueue(int64_t maxSize) : maxSize_(maxSize < 0 ? 0 : maxSize) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Queues the block when its bytes fit in what the budget has left; ErrMemBufferNoSpace()
  // otherwise (also for any block larger than the budget). An empty block queues nothing.
  Error PushData(BlockRef block);

  // Moves whole blocks, oldest first, to the end of `out` while at most `maxBlocks` and
  // `maxBytes` in all are taken (the oldest always, when it alone fits in `maxBytes`), and
  // returns their bytes; 0 when nothing was taken.
  int64_t PopBlocks(std::vector<BlockRef>& out, size_t maxBlocks, int64_t maxBytes);

  // Copying forms, for tests and tools: a push of a copy of `message` (in a block of its
  // own), and a pop that copies as many whole messages as fit into `dest`, oldest first,
  // back to back, returning their length (0 when the oldest does not fit).
  Error PushData(std::span<const uint8_t> message);
  int64_t PopData(std::span<uint8_t> dest);

  // Drops everything queued.
  void Clear();

  // Snapshots under the lock.
  int64_t FreeLen();
  int64_t DataLen();
  size_t MessageCount();
  int64_t MaxSize() const { return maxSize_; }

 private:
  void grow();

  std::mutex mu_;
  std::vector<BlockRef> ring_;  // capacity a power of two, or empty
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t bytes_ = 0;
  const int64_t maxSize_;
};

}  // namespace korva::relay
