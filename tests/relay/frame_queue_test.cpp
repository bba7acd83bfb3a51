// The per-viewer queue as a cache of whole messages (its copying forms): the table the byte
// ring it replaced was held to, and a pusher and a popper on two threads.
#include "relay/frame_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace korva::relay {
namespace {

using Bytes = std::vector<uint8_t>;

// A message of `n` bytes whose content tells it apart from every other one.
Bytes Msg(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pops into a destination of `cap` bytes and returns what came out.
Bytes Pop(FrameQueue& m, size_t cap) {
  Bytes dst(cap, 0xEE);
  const int64_t n = m.PopData(dst);
  dst.resize(static_cast<size_t>(n));
  return dst;
}

struct Case {
  std::string name;
  int64_t size;
  // Runs the case and reports failures with EXPECT_*.
  std::function<void(FrameQueue&)> run;
};

class FrameQueueTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(FrameQueueTableTest, Behaves) {
  FrameQueue m(GetParam().size);
  GetParam().run(m);
}

const Case kCases[] = {
    {"ExactFitThenFull", 1000,
     [](FrameQueue& m) {
       const Bytes a = Msg(400, 1), b = Msg(600, 2);
       ASSERT_FALSE(m.PushData(a));
       ASSERT_FALSE(m.PushData(b));  // exactly the free bytes
       EXPECT_EQ(m.FreeLen(), 0);
       EXPECT_EQ(m.PushData(Msg(1, 3)).text(), "not enough space to write");
       EXPECT_EQ(m.MessageCount(), 2u);
       EXPECT_EQ(Pop(m, 2000), Concat({a, b}));
       EXPECT_EQ(m.FreeLen(), 1000);
       // Full again from the new position, then empty again.
       ASSERT_FALSE(m.PushData(Msg(1000, 4)));
       EXPECT_EQ(m.FreeLen(), 0);
       EXPECT_EQ(Pop(m, 1000), Msg(1000, 4));
     }},
    {"WrapAroundComesBackIntactAndInOrder", 1000,
     [](FrameQueue& m) {
       ASSERT_FALSE(m.PushData(Msg(700, 1)));
       EXPECT_EQ(Pop(m, 1000), Msg(700, 1));
       // Written from 700: the first crosses the end of the array.
       const Bytes a = Msg(500, 2), b = Msg(300, 3), c = Msg(200, 4);
       ASSERT_FALSE(m.PushData(a));
       ASSERT_FALSE(m.PushData(b));
       ASSERT_FALSE(m.PushData(c));
       EXPECT_EQ(m.FreeLen(), 0);
       EXPECT_EQ(Pop(m, 800), Concat({a, b}));
       EXPECT_EQ(m.FreeLen(), 800);
       const Bytes d = Msg(800, 5);  // wraps a second time
       ASSERT_FALSE(m.PushData(d));
       EXPECT_EQ(Pop(m, 4000), Concat({c, d}));
       EXPECT_EQ(m.DataLen(), 0);
     }},
    {"MessageEndingAtTheArrayEnd", 1000,
     [](FrameQueue& m) {
       ASSERT_FALSE(m.PushData(Msg(1000, 1)));
       EXPECT_EQ(Pop(m, 1000), Msg(1000, 1));
       ASSERT_FALSE(m.PushData(Msg(10, 2)));
       ASSERT_FALSE(m.PushData(Msg(990, 3)));
       EXPECT_EQ(Pop(m, 10), Msg(10, 2));
       EXPECT_EQ(Pop(m, 990), Msg(990, 3));
       EXPECT_EQ(m.FreeLen(), 1000);
     }},
    {"ThreeOf600IntoADestinationOf1500", 4000,
     [](FrameQueue& m) {
       const Bytes a = Msg(600, 1), b = Msg(600, 2), c = Msg(600, 3);
       for (const auto& x : {a, b, c}) ASSERT_FALSE(m.PushData(x));
       EXPECT_EQ(Pop(m, 1500), Concat({a, b}));
       EXPECT_EQ(m.MessageCount(), 1u);
       EXPECT_EQ(Pop(m, 1500), c);
     }},
    {"DestinationSmallerThanTheOldestGetsNothing", 4000,
     [](FrameQueue& m) {
       ASSERT_FALSE(m.PushData(Msg(600, 1)));
       ASSERT_FALSE(m.PushData(Msg(10, 2)));
       EXPECT_EQ(Pop(m, 599).size(), 0u);  // not even the small one behind it
       EXPECT_EQ(m.MessageCount(), 2u);
       EXPECT_EQ(m.DataLen(), 610);
       EXPECT_EQ(Pop(m, 610), Concat({Msg(600, 1), Msg(10, 2)}));
     }},
    {"EmptyPushStoresNothing", 100,
     [](FrameQueue& m) {
       EXPECT_FALSE(m.PushData(std::span<const uint8_t>()));
       EXPECT_FALSE(m.PushData(BlockRef()));
       EXPECT_EQ(m.MessageCount(), 0u);
       EXPECT_EQ(m.FreeLen(), 100);
       EXPECT_EQ(Pop(m, 100).size(), 0u);
     }},
    {"LargerThanTheCacheIsRefused", 100,
     [](FrameQueue& m) {
       EXPECT_EQ(m.PushData(Msg(101, 1)).text(), "not enough space to write");
       EXPECT_EQ(m.FreeLen(), 100);
       EXPECT_EQ(m.MessageCount(), 0u);
     }},
    {"FiftyOneMessagesGrowTheSlotsAndComeBackInOrder", 10000,
     [](FrameQueue& m) {
       for (uint8_t i = 0; i < 51; ++i) ASSERT_FALSE(m.PushData(Msg(10, i)));
       Bytes want;
       for (uint8_t i = 0; i < 51; ++i) want = Concat({want, Msg(10, i)});
       EXPECT_EQ(Pop(m, 10000), want);
       for (uint8_t i = 0; i < 50; ++i) ASSERT_FALSE(m.PushData(Msg(10, i)));
       ASSERT_FALSE(m.PushData(Msg(10, 60)));
       EXPECT_EQ(Pop(m, 30).size(), 30u);
       for (uint8_t i = 0; i < 3; ++i) ASSERT_FALSE(m.PushData(Msg(10, i)));
       EXPECT_EQ(m.MessageCount(), 51u);
     }},
    {"ClearDropsEverything", 1000,
     [](FrameQueue& m) {
       for (uint8_t i = 0; i < 60; ++i) ASSERT_FALSE(m.PushData(Msg(15, i)));
       EXPECT_EQ(Pop(m, 100).size(), 90u);  // read position no longer 0
       m.Clear();
       EXPECT_EQ(m.FreeLen(), 1000);
       EXPECT_EQ(m.MessageCount(), 0u);
       EXPECT_EQ(Pop(m, 1000).size(), 0u);
       ASSERT_FALSE(m.PushData(Msg(1000, 9)));
       EXPECT_EQ(Pop(m, 1000), Msg(1000, 9));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameQueueTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A pusher and a popper on two threads: every message comes out once, whole and in
// order, whatever the interleaving.
TEST(FrameQueueConcurrencyTest, PushAndPopOverlapSafely) {
  FrameQueue m(8192);
  constexpr int kMessages = 20000;
  std::thread pusher([&] {
    for (int i = 0; i < kMessages;) {
      // Length and content both derive from the sequence number.
      Bytes b(4 + static_cast<size_t>(i % 300), static_cast<uint8_t>(i));
      b[0] = static_cast<uint8_t>(i >> 24);
      b[1] = static_cast<uint8_t>(i >> 16);
      b[2] = static_cast<uint8_t>(i >> 8);
      b[3] = static_cast<uint8_t>(i);
      if (!m.PushData(b)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int next = 0;
  Bytes dst(1500);
  while (next < kMessages) {
    const int64_t n = m.PopData(dst);
    for (int64_t p = 0; p < n;) {
      const int seq = (dst[p] << 24) | (dst[p + 1] << 16) | (dst[p + 2] << 8) | dst[p + 3];
      ASSERT_EQ(seq, next);
      const int64_t len = 4 + seq % 300;
      for (int64_t k = 4; k < len; ++k) ASSERT_EQ(dst[p + k], static_cast<uint8_t>(seq));
      p += len;
      ++next;
    }
  }
  pusher.join();
  EXPECT_EQ(m.DataLen(), 0);
}

}  // namespace
}  // namespace korva::relay
