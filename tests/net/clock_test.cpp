// The clock seam under a manual time: timers on the process context and on a context of a
// test's own fire when the time reaches them and not before, a race against the seam waits
// for the advance, and the steady clock takes over again without going back.
#include "net/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "net/async.h"
#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::TestContext;
using boost::system::error_code;

TEST(ManualTimeTest, TimersFireWhenTheTimeReachesThemAndNotBefore) {
  TestContext();
  asio::io_context own;
  IoThreads ownThreads(own, 2);
  ManualTime clock;
  struct Armed {
    Armed(const asio::any_io_executor& ex, Duration d) : timer(ex, d) {}
    Timer timer;
    std::atomic<bool> fired{false};
  };
  // A strand of the process context, and a context made after the switch.
  const asio::any_io_executor executors[] = {asio::make_strand(IoContext()), own.get_executor()};
  std::vector<std::unique_ptr<Armed>> armed;
  for (const auto& ex : executors) {
    for (Duration d : {30s, 45s}) {
      auto a = std::make_unique<Armed>(ex, d);
      a->timer.async_wait([f = &a->fired](const error_code& ec) { f->store(!ec); });
      armed.push_back(std::move(a));
    }
  }
  ASSERT_TRUE(clock.AwaitArmed(30s) && clock.AwaitArmed(45s));

  clock.AdvanceTo(30s - 1ms);
  for (const auto& a : armed) EXPECT_FALSE(a->fired.load());
  clock.AdvanceTo(30s);
  EXPECT_TRUE(Eventually([&] { return armed[0]->fired && armed[2]->fired; }));
  EXPECT_FALSE(armed[1]->fired || armed[3]->fired);
  clock.AdvanceTo(45s);
  EXPECT_TRUE(Eventually([&] { return armed[1]->fired && armed[3]->fired; }));
}

// WithTimeout<Timer> races the seam: an operation that never ends loses at the limit, exactly.
TEST(ManualTimeTest, ARaceAgainstTheSeamEndsAtItsLimit) {
  auto& ctx = TestContext();
  ManualTime clock;
  std::atomic<int> outcome{0};  // 1: timed out
  Spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto done = co_await WithTimeout<Timer>(never.async_wait(kNoThrow), 10s);
        outcome = done ? 2 : 1;
      },
      "[test]race");
  ASSERT_TRUE(clock.AwaitArmed(10s));
  clock.AdvanceTo(10s - 1ms);
  EXPECT_EQ(outcome.load(), 0);
  clock.AdvanceTo(10s);
  EXPECT_TRUE(Eventually([&] { return outcome == 1; }));
}

TEST(ManualTimeTest, TheSteadyClockTakesOverWithoutGoingBack) {
  TestContext();
  Clock::time_point left;
  {
    ManualTime clock;
    const Clock::time_point start = Clock::now();
    clock.Advance(1h);
    EXPECT_EQ(Clock::now() - start, 1h);  // the manual time stands still between advances
    left = Clock::now();
  }
  EXPECT_GE(Clock::now(), left);
  // A timer armed now waits its real duration from there.
  Timer t(IoContext(), 20ms);
  std::atomic<bool> fired{false};
  t.async_wait([&](const error_code& ec) { fired = !ec; });
  EXPECT_TRUE(Eventually([&] { return fired.load(); }));
}

}  // namespace
}  // namespace korva::net
