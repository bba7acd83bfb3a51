// The group of pictures a shared live puller keeps for newcomers: what it holds as messages
// arrive, and what a newcomer gets from it.
#include "relay/gop_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_test_util.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {
namespace {

using testing::RecordingConsumer;

constexpr uint32_t kI = zlmp::ZAV_FRAME_TYPE_I;
constexpr uint32_t kP = zlmp::ZAV_FRAME_TYPE_P;
constexpr uint32_t kA = zlmp::ZAV_FRAME_TYPE_AUDIO;
constexpr uint32_t kTrace = 0;  // a relayed message that is not a frame

// Numbered messages of `size` bytes in blocks of their own, as a puller reads them.
struct Stream {
  std::vector<BlockRef> blocks;
  uint64_t seq = 0;
  ZLMPDispatchedMessage Next(uint32_t frameType, size_t size = 100) {
    const int64_t type =
        frameType == kTrace ? zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO : zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA;
    std::vector<uint8_t> bytes(size, static_cast<uint8_t>(seq + 1));
    blocks.push_back(FramePool::CopyAlone(bytes));
    const BlockRef& b = blocks.back();
    return ZLMPDispatchedMessage{type, frameType, b.bytes(), &b, true, ++seq};
  }
};

std::vector<uint64_t> Seqs(RecordingConsumer& c) {
  std::vector<uint64_t> out;
  for (auto& m : c.Messages()) out.push_back(m.seq);
  return out;
}

// What the cache holds after each arrival: from the last I frame on, within its bound of
// 1000 bytes, nothing before the first I frame or after a group outgrew the bound until the
// next I frame.
TEST(GopCacheTest, HoldsTheGroupFromTheLastIFrameWithinItsBound) {
  struct step {
    uint32_t frameType;
    size_t size;
    size_t messages;  // kept afterwards
    int64_t bytes;
  };
  const std::vector<step> steps = {
      {kP, 100, 0, 0},       // no I frame yet
      {kA, 100, 0, 0},       //
      {kI, 400, 1, 400},     // a group begins
      {kP, 100, 2, 500},     //
      {kTrace, 50, 3, 550},  // relayed messages of any kind belong to it
      {kA, 100, 4, 650},     //
      {kI, 300, 1, 300},     // the next group replaces it
      {kP, 700, 2, 1000},    // exactly the bound
      {kP, 1, 0, 0},         // past it: let go whole
      {kP, 100, 0, 0},       // and nothing until the next I frame
      {kI, 1001, 0, 0},      // an I frame alone past the bound
      {kP, 100, 0, 0},       //
      {kI, 100, 1, 100},     //
  };
  GopCache cache(1000);
  Stream s;
  for (size_t i = 0; i < steps.size(); ++i) {
    cache.Add(s.Next(steps[i].frameType, steps[i].size));
    EXPECT_EQ(cache.Messages(), steps[i].messages) << "step " << i;
    EXPECT_EQ(cache.Bytes(), steps[i].bytes) << "step " << i;
  }
  // Held as references to the blocks the puller made.
  EXPECT_EQ(s.blocks.back().UseCount(), 2u);
  cache.Clear();
  EXPECT_EQ(cache.Messages(), 0u);
  EXPECT_EQ(s.blocks.back().UseCount(), 1u);
  // A message without a number or a block is not the puller's: not kept.
  ZLMPDispatchedMessage unnumbered = s.Next(kI);
  unnumbered.seq = 0;
  cache.Add(unnumbered);
  ZLMPDispatchedMessage viewOnly = s.Next(kI);
  viewOnly.block = nullptr;
  cache.Add(viewOnly);
  EXPECT_EQ(cache.Messages(), 0u);
}

// A newcomer gets the group in order, one burst, before it is added; afterwards it skips the
// group's messages the dispatch still brings (read before the join, sent after it) and takes
// what follows. One whose budget the group exceeds, or that joins an empty cache, is added as
// it is and gets nothing.
TEST(GopCacheTest, ANewcomerGetsTheGroupOnceAndThenWhatFollows) {
  GopCache cache(1 << 20);
  Stream s;
  std::vector<ZLMPDispatchedMessage> sent;
  for (uint32_t t : {kP, kI, kA, kP, kA, kP}) {
    sent.push_back(s.Next(t));
    cache.Add(sent.back());
  }
  const int64_t group = 5 * 100;

  RecordingConsumer early, fits, tooBig, exact;
  std::vector<ZLMPConsumer> added;
  auto add = [&](ZLMPConsumer c) { added.push_back(std::move(c)); };
  EXPECT_FALSE(GopCache(1 << 20).Join(early.Consumer(), group, add));  // nothing kept yet
  EXPECT_TRUE(cache.Join(fits.Consumer(), group + 1, add));
  EXPECT_FALSE(cache.Join(tooBig.Consumer(), group - 1, add));
  EXPECT_TRUE(cache.Join(exact.Consumer(), group, add));
  ASSERT_EQ(added.size(), 4u);
  EXPECT_TRUE(early.Messages().empty());
  EXPECT_TRUE(tooBig.Messages().empty());
  EXPECT_EQ(Seqs(fits), (std::vector<uint64_t>{2, 3, 4, 5, 6}));
  std::vector<bool> ends;
  for (auto& m : fits.Messages()) ends.push_back(m.burstEnd);
  EXPECT_EQ(ends, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(fits.Messages()[0].frameType, kI);

  // The dispatch then brings the last two again, and two new ones; an unnumbered message (the
  // stream-stop event) always goes through.
  std::vector<ZLMPDispatchedMessage> later = {sent[4], sent[5], s.Next(kA), s.Next(kP)};
  later.push_back(
      ZLMPDispatchedMessage{zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, 0, {}, nullptr, true, 0});
  for (auto& c : added) {
    for (auto& m : later) ASSERT_TRUE(c.now(m).has_value());
  }
  EXPECT_EQ(Seqs(fits), (std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 0}));
  EXPECT_EQ(Seqs(exact), Seqs(fits));
  // Those that got no group take everything, as consumers always did.
  EXPECT_EQ(Seqs(tooBig), (std::vector<uint64_t>{5, 6, 7, 8, 0}));
  EXPECT_EQ(Seqs(early), Seqs(tooBig));
}

}  // namespace
}  // namespace korva::relay
