// Shared frames: one immutable, reference-counted block per message pulled from an inner
// server, holding the message as it goes on the wire (header and body). Every viewer of
// the stream queues references to the same block; nothing is copied per viewer.
//
// Blocks come from a pool the puller owns, in size classes; the last reference gives a
// block back to its pool (or frees it when the pool keeps enough of its class already).
// A pool lives until its owner has let it go and the last of its blocks has come back, so
// a block may outlive the puller that filled it.
//
// A block is written once, by whoever took it from the pool, before it is shared; from
// then on it is only read, from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

namespace korva::relay {

class FramePool;

class FrameBlock {
 public:
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }

 private:
  friend class FramePool;
  friend class BlockRef;
  FrameBlock(FramePool* p, size_t cls, size_t cap) : pool(p), sizeClass(cls), capacity(cap) {}
  uint8_t* writable() { return reinterpret_cast<uint8_t*>(this + 1); }

  std::atomic<uint32_t> refs{0};
  FramePool* pool;  // null: made alone, freed with its last reference
  size_t sizeClass;
  size_t capacity;
  size_t size_ = 0;
  FrameBlock* nextFree = nullptr;
};

// An owning reference to a block (an intrusive shared pointer: copying costs one atomic
// increment, no allocation).
class BlockRef {
 public:
  BlockRef() = default;
  BlockRef(const BlockRef& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BlockRef(BlockRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BlockRef& operator=(const BlockRef& o) noexcept {
    BlockRef(o).swap(*this);
    return *this;
  }
  BlockRef& operator=(BlockRef&& o) noexcept {
    BlockRef(std::move(o)).swap(*this);
    return *this;
  }
  ~BlockRef() { reset(); }

  void reset() noexcept;
  void swap(BlockRef& o) noexcept { std::swap(b_, o.b_); }
  explicit operator bool() const { return b_ != nullptr; }
  const FrameBlock* get() const { return b_; }
  const FrameBlock* operator->() const { return b_; }
  const uint8_t* data() const { return b_->data(); }
  size_t size() const { return b_->size(); }
  std::span<const uint8_t> bytes() const { return b_->bytes(); }
  // References held, for tests.
  uint32_t UseCount() const { return b_ ? b_->refs.load(std::memory_order_relaxed) : 0; }

 private:
  friend class FramePool;
  explicit BlockRef(FrameBlock* b) : b_(b) {}
  FrameBlock* b_ = nullptr;
};

class FramePool {
 public:
  // Size classes, smallest first; the largest holds the largest message a puller accepts.
  static constexpr size_t kClasses = 7;
  static constexpr size_t kClassSize[kClasses] = {512, 2048, 8192, 32768, 131072, 524288, 1048576 + 64};
  // What a pool keeps of each class for reuse, in bytes (at least 4 blocks): enough for the
  // blocks of a burst in flight, without holding on to what a stalled viewer once queued.
  static constexpr size_t kKeepBytesPerClass = size_t{2} << 20;

  // A new pool, held by the returned handle.
  class Handle {
   public:
    Handle();
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    FramePool& operator*() const { return *p_; }
    FramePool* operator->() const { return p_; }

   private:
    FramePool* p_;
  };

  // A block holding a copy of `bytes` (its only reference); from the pool's class that fits,
  // or made alone for anything larger than the largest class.
  BlockRef Copy(std::span<const uint8_t> bytes);
  // The same without a pool, for a message of one viewer (its media password, its stream
  // trace): freed with its last reference.
  static BlockRef CopyAlone(std::span<const uint8_t> bytes);

  // Figures, for tests and benchmarks: blocks made (from the heap) and blocks kept for reuse.
  int64_t BlocksMade() const { return made_.load(std::memory_order_relaxed); }
  int64_t BlocksFree();

 private:
  friend class BlockRef;
  FramePool() = default;
  ~FramePool();
  void give(FrameBlock* b);  // the last reference of a pool block went
  void unref();

  struct freeList {
    std::mutex mu;
    FrameBlock* head = nullptr;
    size_t count = 0;
  };
  freeList free_[kClasses];
  std::atomic<int64_t> refs_{1};  // the handle and every block out of the pool
  std::atomic<int64_t> made_{0};
};

inline void BlockRef::reset() noexcept {
  FrameBlock* b = std::exchange(b_, nullptr);
  if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (b->pool) {
    b->pool->give(b);
  } else {
    b->~FrameBlock();
    ::operator delete(static_cast<void*>(b));
  }
}

}  // namespace korva::relay
