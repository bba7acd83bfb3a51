#include "logging/log_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korva::logging {
namespace {

using namespace std::chrono_literals;

TEST(LogOnce, FirstLineOfEachKindThenCountsInFirstSeenOrder) {
  LogOnce once;
  EXPECT_EQ(once.Summary(), "");
  EXPECT_TRUE(once.First("not started"));
  EXPECT_TRUE(once.First("play speed"));
  EXPECT_TRUE(once.First("talk start"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(once.First("play speed"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(once.First("not started"));
  // A kind seen once only is not in the summary.
  EXPECT_EQ(once.Summary(), "not started 3, play speed 5");
  EXPECT_EQ(once.Suppressed(), 8u);
}

TEST(LogOnce, ManyThreadsGetOneFirstLine) {
  LogOnce once;
  std::atomic<int> firsts{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) firsts += once.First("cache full") ? 1 : 0;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(once.Summary(), "cache full 3999");
}

TEST(EverySecond, OneLineASecondWithTheEventsItStandsFor) {
  EverySecond limit;
  const auto t0 = EverySecond::Clock::time_point{} + 100s;
  uint64_t skipped = 99;
  EXPECT_TRUE(limit.Allow(skipped, t0));
  EXPECT_EQ(skipped, 0u);
  for (int i = 1; i <= 7; ++i) EXPECT_FALSE(limit.Allow(skipped, t0 + i * 100ms));
  EXPECT_TRUE(limit.Allow(skipped, t0 + 1s));
  EXPECT_EQ(skipped, 7u);
  EXPECT_FALSE(limit.Allow(skipped, t0 + 1999ms));
  // A quiet spell: the next event has its line at once.
  EXPECT_TRUE(limit.Allow(skipped, t0 + 60s));
  EXPECT_EQ(skipped, 1u);
}

}  // namespace
}  // namespace korva::logging
