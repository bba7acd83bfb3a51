#include "relay/zlmp_message_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay/frame_queue.h"
#include "relay_test_util.h"

namespace korva::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;
using testing::RunCo;
using testing::Sleep;
namespace asio = net::asio;

using Bytes = std::vector<uint8_t>;

// What one consumer saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<int64_t, Bytes>> messages;
  size_t size() {
    std::lock_guard g(mu);
    return messages.size();
  }
};

ZLMPConsumerCallbackOnZLMPMessage Recorder(Seen& s, std::chrono::milliseconds delay = 0ms) {
  return [&s, delay](int64_t type, uint32_t, std::span<const uint8_t> m) -> net::awaitable<Error> {
    if (delay.count() > 0) co_await Sleep(delay);
    std::lock_guard g(s.mu);
    s.messages.emplace_back(type, Bytes(m.begin(), m.end()));
    co_return Error();
  };
}

net::awaitable<void> Dispatch(zlmpMessageDispatcher& d, int64_t type, const Bytes& m, uint32_t frame = 0) {
  co_await d.dispatch(type, frame, m);
}

TEST(DispatcherTest, NoConsumersCompletes) {
  zlmpMessageDispatcher d;
  const Bytes m = {1, 2, 3};
  RunCo([&]() { return Dispatch(d, 0x0101, m); });  // returns: nothing to wait for
}

TEST(DispatcherTest, OneHundredFiftyConsumersEachGetTheMessageOnce) {
  zlmpMessageDispatcher d;
  std::vector<Seen> seen(150);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(d.addConsumer("c" + std::to_string(i), Recorder(seen[i])), static_cast<int64_t>(i + 1));
  }
  const Bytes m = {0x01, 0x02, 0, 0, 0, 1, 'x'};
  RunCo([&]() { return Dispatch(d, 0x0102, m, 0xFA); });
  // dispatch has returned: every consumer has handled the message already.
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.messages[0].first, 0x0102);
    EXPECT_EQ(s.messages[0].second, m);
  }
  RunCo([&]() { return Dispatch(d, 0x0101, m); });
  for (auto& s : seen) EXPECT_EQ(s.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) d.deleteConsumer("c" + std::to_string(i));
}

TEST(DispatcherTest, FrameTypeAndViewReachTheConsumer) {
  zlmpMessageDispatcher d;
  uint32_t frame = 0;
  const uint8_t* viewed = nullptr;
  d.addConsumer("a", [&](int64_t, uint32_t f, std::span<const uint8_t> v) -> net::awaitable<Error> {
    frame = f;
    viewed = v.data();
    co_return Error();
  });
  const Bytes m(100, 7);
  RunCo([&]() { return Dispatch(d, 0x0102, m, 0xFB); });
  EXPECT_EQ(frame, 0xFBu);
  EXPECT_EQ(viewed, m.data());  // a view, not a copy
  d.deleteConsumer("a");
}

TEST(DispatcherTest, ConsumerDeletedBetweenMessagesGetsNothingMore) {
  LogCapture log;
  zlmpMessageDispatcher d;
  Seen a, b;
  d.addConsumer("keep", Recorder(a));
  d.addConsumer("gone-consumer", Recorder(b));
  const Bytes m1 = {1}, m2 = {2}, m3 = {3};
  RunCo([&]() { return Dispatch(d, 0x0101, m1); });
  EXPECT_EQ(d.deleteConsumer("gone-consumer"), 1);
  EXPECT_TRUE(log.WaitFor("[zlmpMessageDispatchWorker]run gone-consumer exit"));
  RunCo([&]() { return Dispatch(d, 0x0101, m2); });
  RunCo([&]() { return Dispatch(d, 0x0101, m3); });
  EXPECT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.messages[0].second, m1);
  EXPECT_EQ(d.deleteConsumer("never-added"), 1);
  EXPECT_EQ(d.deleteConsumer("keep"), 0);
}

// Each consumer of the message waits until all of them are inside at once: only consumers
// that run side by side can get there (one after another, the first would wait for ever;
// it gives up after a bound and says so). The dispatch completes after all of them.
TEST(DispatcherTest, ConsumersOfOneMessageRunInParallel) {
  zlmpMessageDispatcher d;
  constexpr int kConsumers = 3;
  std::atomic<int> inside{0}, sawAll{0}, done{0};
  for (int i = 0; i < kConsumers; ++i) {
    d.addConsumer(
        "side" + std::to_string(i),
        AdaptConsumerCallback([&](int64_t, uint32_t, std::span<const uint8_t>) -> net::awaitable<Error> {
          ++inside;
          for (int k = 0; k < 5000 && inside.load() < kConsumers; ++k) co_await Sleep(1ms);
          if (inside.load() == kConsumers) ++sawAll;
          ++done;
          co_return Error();
        }),
        asio::make_strand(net::IoShard(static_cast<size_t>(i))));
  }
  const Bytes m = {9};
  RunCo([&]() { return Dispatch(d, 0x0101, m); });
  EXPECT_EQ(done.load(), kConsumers);  // all handled when dispatch returns
  EXPECT_EQ(sawAll.load(), kConsumers);
  for (int i = 0; i < kConsumers; ++i) d.deleteConsumer("side" + std::to_string(i));
}

TEST(DispatcherTest, OneConsumersMessagesKeepTheirOrder) {
  zlmpMessageDispatcher d;
  Seen fast, slow;
  d.addConsumer("fast", Recorder(fast));
  d.addConsumer("slow", Recorder(slow, 2ms));
  RunCo([&]() -> net::awaitable<void> {
    for (uint8_t i = 0; i < 50; ++i) {
      const Bytes m = {i};
      co_await d.dispatch(0x0101, 0, m);
    }
  });
  for (Seen* s : {&fast, &slow}) {
    ASSERT_EQ(s->size(), 50u);
    for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(s->messages[i].second, Bytes{i});
  }
  d.deleteConsumer("fast");
  d.deleteConsumer("slow");
}

// The strand of consumer i: its shard in turn, so a stream has viewers on every shard.
asio::any_io_executor OnShard(size_t i) {
  testing::TestContext();
  return asio::make_strand(net::IoShard(i % net::IoShardCount()));
}

// Consumers on every shard: every consumer still sees every message once and in order, and
// a slow one holds back only the dispatch.
TEST(DispatcherTest, ManyConsumersOnEveryShardKeepOrder) {
  zlmpMessageDispatcher d;
  std::vector<Seen> seen(263);
  for (size_t i = 0; i < seen.size(); ++i) {
    d.addConsumer("c" + std::to_string(i),
                  ZLMPConsumer(AdaptConsumerCallback(Recorder(seen[i], i % 97 == 5 ? 1ms : 0ms))),
                  OnShard(i));
  }
  ASSERT_GE(net::IoShardCount(), 2u);
  EXPECT_EQ(d.shardCount(), net::IoShardCount());
  RunCo([&]() -> net::awaitable<void> {
    for (uint8_t i = 0; i < 20; ++i) {
      const Bytes m = {i};
      co_await d.dispatch(0x0102, 0, m);
    }
  });
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), 20u);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(s.messages[i].second, Bytes{i});
  }
  for (size_t i = 0; i < seen.size(); ++i) d.deleteConsumer("c" + std::to_string(i));
}

// Consumers come and go while a message is being handled: the newcomer gets messages
// from the next dispatch on, the removed one none after the current.
TEST(DispatcherTest, AddAndDeleteWhileAMessageIsHandled) {
  zlmpMessageDispatcher d;
  Seen late, leaving;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  d.addConsumer("blocker", [&](int64_t, uint32_t, std::span<const uint8_t>) -> net::awaitable<Error> {
    inside = true;
    while (!release) co_await Sleep(1ms);
    co_return Error();
  });
  d.addConsumer("leaving", Recorder(leaving));
  const Bytes m1 = {1}, m2 = {2};
  auto first = asio::co_spawn(testing::TestContext(), Dispatch(d, 0x0101, m1), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  EXPECT_EQ(d.addConsumer("late", Recorder(late)), 3);
  EXPECT_EQ(d.deleteConsumer("leaving"), 2);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);  // still waiting for the blocker
  release = true;
  first.get();
  EXPECT_EQ(late.size(), 0u);
  RunCo([&]() { return Dispatch(d, 0x0101, m2); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late.messages[0].second, m2);
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving.messages[0].second, m1);
  d.deleteConsumer("blocker");
  d.deleteConsumer("late");
}

TEST(DispatcherTest, StoppedWorkerRefusesAndHandsBackTheCount) {
  Seen s;
  auto w = newZLMPMessageDispatchWorker("w", Recorder(s), asio::make_strand(testing::TestContext()));
  w->stop();
  dispatchLatch latch;
  latch.Add(1);
  const Bytes m = {1};
  EXPECT_EQ(w->dispatch(0x0101, 0, m, &latch).text(), "dispath on stopped worker");
  EXPECT_EQ(latch.Count(), 1);  // the worker did not count it down
  EXPECT_EQ(s.size(), 0u);
}

TEST(DispatcherTest, ReplacedNameStopsTheOldWorker) {
  LogCapture log;
  zlmpMessageDispatcher d;
  Seen first, second;
  EXPECT_EQ(d.addConsumer("twice", Recorder(first)), 1);
  EXPECT_EQ(d.addConsumer("twice", Recorder(second)), 1);
  EXPECT_TRUE(log.WaitFor("[zlmpMessageDispatchWorker]run twice exit"));
  const Bytes m = {1};
  RunCo([&]() { return Dispatch(d, 0x0101, m); });
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.size(), 1u);
  d.deleteConsumer("twice");
}

TEST(DispatcherTest, ThrowingConsumerStillCountsAsHandled) {
  zlmpMessageDispatcher d;
  Seen ok;
  d.addConsumer("thrower", [](int64_t, uint32_t, std::span<const uint8_t>) -> net::awaitable<Error> {
    throw std::runtime_error("boom");
    co_return Error();
  });
  d.addConsumer("ok", Recorder(ok));
  const Bytes m = {1};
  RunCo([&]() { return Dispatch(d, 0x0101, m); });
  RunCo([&]() { return Dispatch(d, 0x0101, m); });
  EXPECT_EQ(ok.size(), 2u);
  d.deleteConsumer("thrower");
  d.deleteConsumer("ok");
}

// A burst in one dispatch: every consumer takes its messages in order, the end marked on
// the last only, whether it handles them at once, in its task, or the first at once and the
// rest in its task; a message whose handling throws does not cost the ones after it. The
// consumers sit on every shard, and each is handed the burst on its own shard's thread.
TEST(DispatcherTest, BurstReachesEveryConsumerInOrderHoweverItHandlesIt) {
  zlmpMessageDispatcher d;
  FramePool::Handle pool;
  enum Kind { kAtOnce, kInTask, kFirstAtOnce, kThrowsFirst, kKinds };
  struct Record {
    std::mutex mu;
    std::vector<std::tuple<uint8_t, bool, bool>> seen;  // message, burst end, handled at once
    bool offShard = false;
    size_t shard = 0;
    void Add(const ZLMPDispatchedMessage& m, bool now) {
      std::lock_guard g(mu);
      seen.emplace_back(m.message[0], m.burstEnd, now);
      if (!net::IoShard(shard).get_executor().running_in_this_thread()) offShard = true;
    }
  };
  const size_t n = 259;
  std::vector<Record> records(n);
  for (size_t i = 0; i < n; ++i) {
    Record* r = &records[i];
    r->shard = i % net::IoShardCount();
    const auto kind = static_cast<Kind>(i % kKinds);
    ZLMPConsumerCallbackNow now;
    if (kind == kAtOnce || kind == kFirstAtOnce) {
      now = [r, kind](const ZLMPDispatchedMessage& m) -> std::optional<Error> {
        if (kind == kFirstAtOnce && m.message[0] != 0) return std::nullopt;
        r->Add(m, true);
        return Error();
      };
    }
    d.addConsumer("c" + std::to_string(i),
                  ZLMPConsumer(
                      [r, kind](const ZLMPDispatchedMessage& m) -> net::awaitable<Error> {
                        if (kind == kThrowsFirst && m.message[0] == 0) throw std::runtime_error("boom");
                        r->Add(m, false);
                        co_return Error();
                      },
                      std::move(now)),
                  OnShard(i));
  }
  std::vector<BlockRef> blocks;
  for (uint8_t k = 0; k < 3; ++k) blocks.push_back(pool->Copy(Bytes{k, 7}));
  std::vector<ZLMPDispatchedMessage> burst;
  for (const BlockRef& b : blocks) burst.push_back({0x0102, 0, b.bytes(), &b, false});
  burst.back().burstEnd = true;
  RunCo([&]() { return d.dispatch(burst); });
  using Seen3 = std::vector<std::tuple<uint8_t, bool, bool>>;
  const Seen3 want[kKinds] = {
      {{0, false, true}, {1, false, true}, {2, true, true}},
      {{0, false, false}, {1, false, false}, {2, true, false}},
      {{0, false, true}, {1, false, false}, {2, true, false}},
      {{1, false, false}, {2, true, false}},
  };
  for (size_t i = 0; i < n; ++i) {
    std::lock_guard g(records[i].mu);  // dispatch has returned: every consumer is done
    EXPECT_EQ(records[i].seen, want[i % kKinds]) << "consumer " << i;
    EXPECT_FALSE(records[i].offShard) << "consumer " << i;
  }
  for (size_t i = 0; i < n; ++i) d.deleteConsumer("c" + std::to_string(i));
}

// Shared frames: consumers that keep a message keep a reference to its one block; it goes
// back to its pool once, when the last of them lets go. 1000 consumers over every shard,
// with others joining and leaving from another thread while the bursts are being handed out.
TEST(DispatcherTest, ThousandConsumersShareBlocksWhileOthersComeAndGo) {
  zlmpMessageDispatcher d;
  FramePool::Handle pool;
  constexpr int kConsumers = 1000, kMessages = 30;
  std::vector<std::unique_ptr<FrameQueue>> queues;
  std::atomic<int> burstEnds{0};
  // Half of them handle each message at once on their shard, half in their tasks.
  auto queueInto = [&burstEnds](FrameQueue* q, bool atOnce) -> ZLMPConsumer {
    ZLMPConsumerCallbackNow now;
    if (atOnce) {
      now = [q, &burstEnds](const ZLMPDispatchedMessage& msg) -> std::optional<Error> {
        if (msg.burstEnd) ++burstEnds;
        return q->PushData(*msg.block);
      };
    }
    return ZLMPConsumer(
        [q, &burstEnds](const ZLMPDispatchedMessage& msg) -> net::awaitable<Error> {
          if (msg.burstEnd) ++burstEnds;
          co_return q->PushData(*msg.block);
        },
        std::move(now));
  };
  for (int i = 0; i < kConsumers; ++i) {
    queues.push_back(std::make_unique<FrameQueue>(1 << 20));
    d.addConsumer("v" + std::to_string(i), queueInto(queues.back().get(), i % 2 == 0), OnShard(i / 2));
  }
  // Visitors: added and removed all along, each with a queue of its own that outlives it.
  std::vector<std::unique_ptr<FrameQueue>> visitorQueues;
  for (int i = 0; i < 200; ++i) visitorQueues.push_back(std::make_unique<FrameQueue>(1 << 20));
  std::atomic<bool> stop{false};
  // Paced by the dispatches (at most kVisitsPerMessage ahead of them): a slow host must not
  // let it make replaced workers without end.
  constexpr int kVisitsPerMessage = 200;
  std::atomic<int> dispatched{0};
  std::thread churn([&] {
    for (int i = 0, n = 0; !stop.load(); i = (i + 1) % 200, ++n) {
      while (!stop.load() && n >= (dispatched.load() + 1) * kVisitsPerMessage) std::this_thread::yield();
      d.addConsumer("visitor" + std::to_string(i), queueInto(visitorQueues[i].get(), i % 2 == 1), OnShard(n));
      if (i % 3 == 0) d.deleteConsumer("visitor" + std::to_string((i + 100) % 200));
    }
  });
  RunCo([&]() -> net::awaitable<void> {
    for (int i = 0; i < kMessages; ++i) {
      Bytes m(100 + i, static_cast<uint8_t>(i));
      BlockRef block = pool->Copy(m);
      co_await d.dispatch(0x0102, 0, block, i % 3 == 2);
      ++dispatched;
    }
  });
  stop = true;
  churn.join();
  for (int i = 0; i < 200; ++i) d.deleteConsumer("visitor" + std::to_string(i));
  for (int i = 0; i < kConsumers; ++i) d.deleteConsumer("v" + std::to_string(i));

  // Every steady consumer holds every message, in order, as the same blocks.
  std::vector<BlockRef> first, other;
  ASSERT_EQ(queues[0]->PopBlocks(first, SIZE_MAX, INT64_MAX), (100 + 129) * kMessages / 2);
  ASSERT_EQ(first.size(), static_cast<size_t>(kMessages));
  for (int i = 1; i < kConsumers; ++i) {
    other.clear();
    queues[i]->PopBlocks(other, SIZE_MAX, INT64_MAX);
    ASSERT_EQ(other.size(), first.size()) << "consumer " << i;
    for (size_t k = 0; k < first.size(); ++k) ASSERT_EQ(other[k].get(), first[k].get());
  }
  EXPECT_GE(burstEnds.load(), kConsumers * (kMessages / 3));  // each told where its bursts end
  queues.clear();
  visitorQueues.clear();
  other.clear();
  // Each block is free again exactly once: the pool keeps all of them for reuse.
  EXPECT_EQ(pool->BlocksFree(), pool->BlocksMade() - static_cast<int64_t>(first.size()));
  first.clear();
  EXPECT_EQ(pool->BlocksFree(), pool->BlocksMade());
}

// The path the session takes: each consumer copies the view into its own cache.
TEST(DispatcherTest, ConsumersCopyIntoTheirOwnCaches) {
  zlmpMessageDispatcher d;
  std::vector<std::unique_ptr<FrameQueue>> caches;
  for (int i = 0; i < 10; ++i) {
    caches.push_back(std::make_unique<FrameQueue>(4096));
    FrameQueue* c = caches.back().get();
    d.addConsumer("cache" + std::to_string(i),
                  [c](int64_t, uint32_t, std::span<const uint8_t> v) -> net::awaitable<Error> {
                    co_return c->PushData(v);
                  });
  }
  Bytes m(1000);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  RunCo([&]() { return Dispatch(d, 0x0102, m); });
  m.assign(m.size(), 0);  // the buffer is reused by the next message; the caches hold copies
  for (auto& c : caches) {
    Bytes out(2000);
    ASSERT_EQ(c->PopData(out), 1000);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i));
  }
  for (int i = 0; i < 10; ++i) d.deleteConsumer("cache" + std::to_string(i));
}

}  // namespace
}  // namespace korva::relay
