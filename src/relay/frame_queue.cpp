/*
 * Stores block references in a ring addressed by a head index and a count, with a byte total
 * updated beside them. Pushes fill the slot after the last entry and pops move references out at
 * the head. The mutex is not recursive, so the copying forms lock only through the calls they
 * make.
 */
#include "relay/frame_queue.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace korva::relay {

const Error& ErrMemBufferNoSpace() {
  static const Error e("not enough space to write");
  return e;
}

// Runs with the lock held by the push. Entries are unwrapped in order: with 16 slots and head 14,
// slots 14, 15, 0 land at 0, 1, 2. The index masks need a power-of-two size.
void FrameQueue::grow() {
  const size_t cap = ring_.empty() ? 16 : ring_.size() * 2;
  std::vector<BlockRef> next(cap);
  for (size_t i = 0; i < count_; ++i) next[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
  ring_.swap(next);
  head_ = 0;
}

Error FrameQueue::PushData(BlockRef block) {
  if (!block || block.size() == 0) return {};
  const auto n = static_cast<int64_t>(block.size());
  std::lock_guard g(mu_);
  if (maxSize_ - bytes_ < n) return ErrMemBufferNoSpace();
  // Must precede the index below, whose mask means nothing for an empty ring.
  if (count_ == ring_.size()) grow();
  ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(block);
  ++count_;
  bytes_ += n;
  return {};
}

int64_t FrameQueue::PopBlocks(std::vector<BlockRef>& out, size_t maxBlocks, int64_t maxBytes) {
  std::lock_guard g(mu_);
  int64_t total = 0;
  size_t taken = 0;
  while (count_ > 0 && taken < maxBlocks) {
    BlockRef& front = ring_[head_];
    const auto len = static_cast<int64_t>(front.size());
    // Stops at the first misfit to keep order, even if a smaller block follows.
    if (len > maxBytes - total) break;
    out.push_back(std::move(front));
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    bytes_ -= len;
    total += len;
    ++taken;
  }
  if (count_ == 0) head_ = 0;
  return total;
}

Error FrameQueue::PushData(std::span<const uint8_t> message) {
  if (message.empty()) return {};
  // Spares the copy when full; the lock is released in between, so the push checks again.
  if (static_cast<int64_t>(message.size()) > FreeLen()) return ErrMemBufferNoSpace();
  return PushData(FramePool::CopyAlone(message));
}

int64_t FrameQueue::PopData(std::span<uint8_t> dest) {
  std::vector<BlockRef> taken;
  const int64_t n = PopBlocks(taken, SIZE_MAX, static_cast<int64_t>(dest.size()));
  size_t at = 0;
  for (const BlockRef& b : taken) {
    std::memcpy(dest.data() + at, b.data(), b.size());
    at += b.size();
  }
  return n;
}

void FrameQueue::Clear() {
  std::lock_guard g(mu_);
  for (size_t i = 0; i < count_; ++i) ring_[(head_ + i) & (ring_.size() - 1)].reset();
  head_ = 0;
  count_ = 0;
  bytes_ = 0;
}

int64_t FrameQueue::FreeLen() {
  std::lock_guard g(mu_);
  return maxSize_ - bytes_;
}

int64_t FrameQueue::DataLen() {
  std::lock_guard g(mu_);
  return bytes_;
}

size_t FrameQueue::MessageCount() {
  std::lock_guard g(mu_);
  return count_;
}

}  // namespace korva::relay
