/*
 * Checks that coroutine locks, latches, blocking calls, time-out races and detached tasks keep
 * their promises when several threads run them. Most tests spawn tasks on the context of
 * TestContext() and block in RunCo until a coroutine has finished; the FIFO test runs an
 * io_context of its own on the test's thread. Spawned tasks work on the test's locals by
 * reference, so a test waits for them, mostly on a latch, before it reads the results.
 */
#include "net/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <numeric>
#include <stdexcept>

#include "net_test_util.h"

namespace korva::net {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;
using testing::TestContext;

// A cancelled wait ends quietly too: kNoThrow returns the error as a value, which is dropped here.
awaitable<void> SleepFor(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

// Many coroutines on several threads and strands, each holding the lock across a
// suspension: never two holders at once, and no update lost.
TEST(AsyncMutexTest, ExcludesAcrossSuspensionOnManyThreads) {
  auto& ctx = TestContext();
  AsyncMutex m;
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  int64_t counter = 0;  // guarded by m only
  constexpr int kTasks = 64, kRounds = 50;
  AsyncLatch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // Odd tasks get a strand each and even ones the bare context, so both kinds of executor
    // compete for the lock.
    auto ex =
        (i % 2) ? asio::any_io_executor(asio::make_strand(ctx)) : asio::any_io_executor(ctx.get_executor());
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto g = co_await m.lock();
            int h = ++holders;
            int prev = max_holders.load();
            // A failed exchange reloads prev, so the loop ends when h is stored or another task
            // has stored as much.
            while (h > prev && !max_holders.compare_exchange_weak(prev, h)) {
            }
            // The update is split around the suspension on purpose: two holders could both read 10
            // and both write 11, and the final sum would fall short of 64 * 50 = 3200.
            int64_t v = counter;
            if (r % 3 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = v + 1;
            // Must come before g is released at the end of the round, or the next holder could
            // count 2 without any overlap.
            --holders;
          }
          done.CountDown();
        },
        asio::detached);
  }
  RunCo(ctx.get_executor(), [&]() -> awaitable<void> { co_await done.Wait(); });
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(max_holders.load(), 1);
}

// Waiters get the lock in the order they asked for it, each on its own executor.
TEST(AsyncMutexTest, FifoAndResumesOnOwnStrand) {
  // 40 waiters at once: the queue drops the ones served while the rest still wait.
  for (int waiters : {5, 40}) {
    SCOPED_TRACE(waiters);
    asio::io_context ctx;  // one thread: the spawned tasks start in spawn order
    AsyncMutex m;
    std::vector<int> order;
    bool on_strand = true;
    // Taken before any task is spawned, so that all of them have to queue; the last coroutine lets
    // go after 20 ms.
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.owns_lock());
    EXPECT_FALSE(m.try_lock().owns_lock());
    for (int i = 0; i < waiters; ++i) {
      auto strand = asio::make_strand(ctx);
      asio::co_spawn(
          strand,
          [&, i, strand]() -> awaitable<void> {
            auto g = co_await m.lock();
            // A plain bool and vector suffice, as only the thread inside ctx.run() touches them.
            on_strand = on_strand && strand.running_in_this_thread();
            order.push_back(i);
            // Sleeping with the lock held keeps the later waiters queued while the earlier ones
            // are served.
            co_await SleepFor(1ms);
          },
          asio::detached);
    }
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          co_await SleepFor(20ms);
          holder.unlock();
        },
        asio::detached);
    // Returns when no work is left, which means that each waiter has had its turn.
    ctx.run();
    std::vector<int> want(static_cast<size_t>(waiters));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(order, want);
    EXPECT_TRUE(on_strand);
    EXPECT_TRUE(m.try_lock().owns_lock());
  }
}

TEST(AsyncLatchTest, WaitsForEveryCountDownAndCanBeReused) {
  auto& ctx = TestContext();
  AsyncLatch latch;
  std::atomic<int> finished{0};
  RunCo(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await latch.Wait();  // zero: returns at once
    for (int round = 1; round <= 3; ++round) {
      // Raised before the spawns: a task counting down first, or a Wait seeing zero, would break
      // the round.
      latch.Add(8);
      for (int i = 0; i < 8; ++i) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&, i]() -> awaitable<void> {
              co_await SleepFor(std::chrono::milliseconds(i));
              // Counted before CountDown, so a released Wait sees the whole round: 8, 16, then 24.
              ++finished;
              latch.CountDown();
            },
            asio::detached);
      }
      co_await latch.Wait();
      EXPECT_EQ(finished.load(), 8 * round);
      EXPECT_EQ(latch.Count(), 0);
    }
  });
}

TEST(AsyncLatchTest, ReleasesEveryWaiter) {
  auto& ctx = TestContext();
  AsyncLatch latch(1);
  AsyncLatch waiters_done(3);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> awaitable<void> {
          co_await latch.Wait();
          waiters_done.CountDown();
        },
        asio::detached);
  }
  // Gives the three tasks time to reach their Wait; the count of 3 then shows that none got past a
  // latch still at 1.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiters_done.Count(), 3);
  latch.CountDown();
  RunCo(ctx.get_executor(), [&]() -> awaitable<void> { co_await waiters_done.Wait(); });
}

TEST(BlockingPoolTest, RunsOffTheCallerAndResumesOnItsStrand) {
  auto& ctx = TestContext();
  BlockingPool pool(2);
  auto strand = asio::make_strand(ctx);
  RunCo(strand, [&]() -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto [ran_on, value] = co_await pool.Run([] {
      std::this_thread::sleep_for(10ms);  // a blocking call
      return std::make_pair(std::this_thread::get_id(), 42);
    });
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(strand.running_in_this_thread());

    int side = 0;
    co_await pool.Run([&side] { side = 7; });
    EXPECT_EQ(side, 7);

    bool thrown = false;
    try {
      // The exception is thrown on a pool thread and has to come out of the co_await, again on the
      // caller's strand.
      co_await pool.Run([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(strand.running_in_this_thread());
  });
  auto v = RunCo(ctx.get_executor(),
                 []() -> awaitable<int> { co_return co_await DefaultBlockingPool().Run([] { return 5; }); });
  EXPECT_EQ(v, 5);
}

// The blocking pool does not hold up the io threads: while every pool thread is blocked
// (until the test lets them go), the context still runs other work.
TEST(BlockingPoolTest, SlowCallsDoNotStallIoThreads) {
  auto& ctx = TestContext();
  // As many threads as calls, so that the gate blocks the whole pool.
  BlockingPool pool(8);
  AsyncLatch done(8);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          co_await pool.Run([&open] { open.wait(); });
          done.CountDown();
        },
        asio::detached);
  }
  // Would hang here if the blocked calls occupied the io threads, since the gate opens only
  // afterwards.
  RunCo(ctx.get_executor(), []() -> awaitable<void> { co_await SleepFor(1ms); });
  EXPECT_EQ(done.Count(), 8);  // all still blocked: the sleep ran beside them
  gate.set_value();
  RunCo(ctx.get_executor(), [&]() -> awaitable<void> { co_await done.Wait(); });
}

TEST(WithTimeoutTest, ValueTimeoutAndFailureAsValue) {
  auto& ctx = TestContext();
  RunCo(asio::make_strand(ctx), [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fast = [&]() -> awaitable<int> {
      co_await SleepFor(1ms);
      co_return 3;
    };
    auto r = co_await WithTimeout(fast(), 2s);
    EXPECT_TRUE(r.has_value() && *r == 3);

    // The timer wins; the operation is cancelled and has finished on return.
    asio::steady_timer slow(ex, 10s);
    auto r2 = co_await WithTimeout(slow.async_wait(kNoThrow), 50ms);
    EXPECT_FALSE(r2.has_value());  // the 10 s timer lost

    // A failing operation ends the race at once with its error.
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex), server(ex);
    // Completes before the accept below, because the listening socket's backlog takes the
    // connection.
    co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
    co_await acc.async_accept(server, asio::use_awaitable);
    client.close();
    char buf[16];
    // With kNoThrow the error is part of the result, so a failed read still has a value; an empty
    // result means the limit was reached.
    auto r3 = co_await WithTimeout(server.async_read_some(asio::buffer(buf), kNoThrow), 10s);
    EXPECT_TRUE(r3.has_value() && std::get<0>(*r3) == asio::error::eof);  // before the 10 s

    // No limit.
    auto r4 = co_await WithTimeout(fast(), Duration::zero());
    // Zero switches the limit off; taken as a deadline it would have beaten the 1 ms sleep.
    EXPECT_TRUE(r4.has_value());
    EXPECT_TRUE(co_await WithTimeout(SleepFor(1ms), 1s));
    EXPECT_FALSE(co_await WithTimeout(SleepFor(1s), 10ms));
  });
}

TEST(SpawnTest, EscapingExceptionIsLoggedAndEndsOnlyThatTask) {
  auto& ctx = TestContext();
  testing::LogCapture log;
  Spawn(
      ctx,
      []() -> awaitable<void> {
        // The co_return after the throw is never reached but makes the lambda a coroutine; without
        // it the exception would leave the plain call, before Spawn had a task.
        throw std::runtime_error("task broke");
        co_return;
      },
      "[test]task");
  std::promise<void> other;
  Spawn(
      ctx,
      [&]() -> awaitable<void> {
        other.set_value();
        co_return;
      },
      "[test]other");
  other.get_future().get();
  // Waits for the line, since the failing task logs from another thread.
  EXPECT_TRUE(log.WaitFor("[test]task failed, catch exception: task broke"));
}

}  // namespace
}  // namespace korva::net
