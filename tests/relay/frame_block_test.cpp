// Shared frames and the per-viewer queue of references: blocks freed once, by their last
// reference, into a pool that outlives its owner while blocks are out; the queue counted
// in bytes, not blocks.
#include "relay/frame_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "relay/frame_queue.h"

namespace korva::relay {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fill(size_t n, uint8_t v) {
  return Bytes(n, v);
}

TEST(FramePoolTest, BlocksAreSharedAndComeBackOnceForReuse) {
  FramePool::Handle pool;
  const Bytes m = Fill(1000, 7);
  BlockRef a = pool->Copy(m);
  ASSERT_EQ(a.size(), m.size());
  EXPECT_EQ(Bytes(a.data(), a.data() + a.size()), m);
  std::vector<BlockRef> viewers(50, a);  // fifty viewers queue the same block
  EXPECT_EQ(a.UseCount(), 51u);
  a.reset();
  viewers.resize(1);
  EXPECT_EQ(pool->BlocksFree(), 0);
  viewers.clear();  // the last reference: back once
  EXPECT_EQ(pool->BlocksFree(), 1);
  // Reused for the next message of its class, not made again.
  BlockRef b = pool->Copy(Fill(1500, 9));
  EXPECT_EQ(pool->BlocksMade(), 1);
  EXPECT_EQ(pool->BlocksFree(), 0);
  EXPECT_EQ(b.data()[1499], 9);
}

TEST(FramePoolTest, SizeClassesAndTheKeepLimit) {
  FramePool::Handle pool;
  struct Case {
    size_t size;
    bool pooled;
  };
  // Up to the largest class from the pool; beyond it made alone. (All kept: none is reused.)
  std::vector<BlockRef> held;
  for (Case c : {Case{1, true}, Case{512, true}, Case{513, true}, Case{1048582, true},
                 Case{FramePool::kClassSize[FramePool::kClasses - 1] + 1, false}}) {
    const int64_t before = pool->BlocksMade();
    BlockRef r = pool->Copy(Fill(c.size, 1));
    EXPECT_EQ(r.size(), c.size);
    EXPECT_EQ(pool->BlocksMade() - before, c.pooled ? 1 : 0) << c.size;
    held.push_back(std::move(r));
  }
  // What comes back beyond the class's keep limit is freed, not kept.
  std::vector<BlockRef> many;
  for (int i = 0; i < 40; ++i) many.push_back(pool->Copy(Fill(300000, 2)));  // the 512 KiB class
  const int64_t freeBefore = pool->BlocksFree();
  many.clear();
  EXPECT_EQ(pool->BlocksFree() - freeBefore, 4);  // 2 MiB of 512 KiB blocks
}

TEST(FramePoolTest, ABlockOutlivesThePullerThatFilledIt) {
  BlockRef kept;
  {
    FramePool::Handle pool;
    kept = pool->Copy(Fill(64, 5));
    BlockRef gone = pool->Copy(Fill(64, 6));
  }  // the owner has let go; one block is still out
  EXPECT_EQ(kept.data()[63], 5);
  kept.reset();  // the last block back: the pool goes with it (LeakSanitizer would tell)
  BlockRef alone = FramePool::CopyAlone(Fill(10, 3));
  BlockRef copy = alone;
  alone.reset();
  EXPECT_EQ(copy.data()[9], 3);
}

TEST(FrameQueueTest, FillsByTheBudgetNotByBlockCount) {
  FramePool::Handle pool;
  FrameQueue q(1572864);
  // A stalled viewer of small messages: thousands of blocks, accepted until their bytes
  // reach the budget, whatever their number.
  const BlockRef small = pool->Copy(Fill(100, 1));
  size_t pushed = 0;
  while (q.PushData(small).ok()) ++pushed;
  EXPECT_EQ(pushed, 1572864u / 100);
  EXPECT_EQ(q.MessageCount(), pushed);
  EXPECT_EQ(q.DataLen(), static_cast<int64_t>(pushed * 100));
  EXPECT_EQ(q.PushData(small).text(), "not enough space to write");
  EXPECT_TRUE(q.PushData(pool->Copy(Fill(q.FreeLen(), 2))).ok());  // exactly the rest fits
  EXPECT_EQ(q.FreeLen(), 0);
  EXPECT_EQ(small.UseCount(), pushed + 1);

  // Taken in batches bounded by blocks and by bytes, oldest first, whole.
  std::vector<BlockRef> out;
  EXPECT_EQ(q.PopBlocks(out, 1024, INT64_MAX), 102400);
  EXPECT_EQ(out.size(), 1024u);
  out.clear();
  EXPECT_EQ(q.PopBlocks(out, SIZE_MAX, 250), 200);
  EXPECT_EQ(q.FreeLen(), 102600);

  // Clear lets go of every reference; the refused never took one.
  out.clear();
  q.Clear();
  EXPECT_EQ(q.MessageCount(), 0u);
  EXPECT_EQ(q.FreeLen(), 1572864);
  EXPECT_EQ(small.UseCount(), 1u);
  EXPECT_EQ(q.PushData(pool->Copy(Fill(1572865, 3))).text(), "not enough space to write");
  EXPECT_TRUE(q.PushData(BlockRef()).ok());  // nothing to queue
  EXPECT_EQ(q.MessageCount(), 0u);
}

}  // namespace
}  // namespace korva::relay
