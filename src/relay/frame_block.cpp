/*
 * Copies messages into reference-counted blocks and recycles those through one locked free list
 * per size class. Copy reuses a listed block or makes one on the heap, and the last BlockRef sends
 * it back through give. The pool counts its handle and its blocks in use, and deletes itself when
 * that count reaches zero, so either may go last.
 */
#include "relay/frame_block.h"

#include <cstring>
#include <new>

namespace korva::relay {

namespace {

FrameBlock* RawBlock(size_t capacity) {
  return static_cast<FrameBlock*>(::operator new(sizeof(FrameBlock) + capacity));
}

// 512 bytes gives class 0 and 513 gives class 1; above 1048640 the result is kClasses, meaning
// that no class fits.
size_t ClassOf(size_t n) {
  for (size_t c = 0; c < FramePool::kClasses; ++c) {
    if (n <= FramePool::kClassSize[c]) return c;
  }
  return FramePool::kClasses;
}

// For 512-byte blocks this is 4096; for the largest class the division gives 1, which the floor
// raises to 4.
size_t KeepCount(size_t c) {
  const size_t n = FramePool::kKeepBytesPerClass / FramePool::kClassSize[c];
  return n < 4 ? 4 : n;
}

}  // namespace

FramePool::Handle::Handle() : p_(new FramePool()) {}

FramePool::Handle::~Handle() {
  p_->unref();
}

FramePool::~FramePool() {
  for (auto& list : free_) {
    for (FrameBlock* b = list.head; b;) {
      FrameBlock* next = b->nextFree;
      b->~FrameBlock();
      ::operator delete(static_cast<void*>(b));
      b = next;
    }
  }
}

void FramePool::unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

BlockRef FramePool::CopyAlone(std::span<const uint8_t> bytes) {
  FrameBlock* b = new (RawBlock(bytes.size())) FrameBlock(nullptr, kClasses, bytes.size());
  if (!bytes.empty()) std::memcpy(b->writable(), bytes.data(), bytes.size());
  b->size_ = bytes.size();
  b->refs.store(1, std::memory_order_relaxed);
  return BlockRef(b);
}

BlockRef FramePool::Copy(std::span<const uint8_t> bytes) {
  const size_t c = ClassOf(bytes.size());
  if (c == kClasses) return CopyAlone(bytes);
  FrameBlock* b = nullptr;
  {
    std::lock_guard g(free_[c].mu);
    if ((b = free_[c].head)) {
      free_[c].head = b->nextFree;
      --free_[c].count;
    }
  }
  if (!b) {
    b = new (RawBlock(kClassSize[c])) FrameBlock(this, c, kClassSize[c]);
    made_.fetch_add(1, std::memory_order_relaxed);
  }
  b->nextFree = nullptr;
  std::memcpy(b->writable(), bytes.data(), bytes.size());
  b->size_ = bytes.size();
  b->refs.store(1, std::memory_order_relaxed);
  // Counts the block as a user of the pool; unref in give is the matching decrement.
  refs_.fetch_add(1, std::memory_order_relaxed);
  return BlockRef(b);
}

void FramePool::give(FrameBlock* b) {
  const size_t c = b->sizeClass;
  bool kept = false;
  {
    std::lock_guard g(free_[c].mu);
    if (free_[c].count < KeepCount(c)) {
      b->nextFree = free_[c].head;
      free_[c].head = b;
      ++free_[c].count;
      kept = true;
    }
  }
  if (!kept) {
    b->~FrameBlock();
    ::operator delete(static_cast<void*>(b));
  }
  // Must come last and outside the lock: it may delete the pool, and with it the mutex and the
  // list that may now hold b.
  unref();
}

int64_t FramePool::BlocksFree() {
  int64_t n = 0;
  for (auto& list : free_) {
    std::lock_guard g(list.mu);
    n += static_cast<int64_t>(list.count);
  }
  return n;
}

}  // namespace korva::relay
