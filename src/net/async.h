// Async building blocks shared by every task of the process.
//
// Tasks are coroutines (asio::awaitable) on one process-wide io_context run by a few
// threads. Nothing here parks an io thread: waits suspend the coroutine and resume it on
// its own executor (a connection's strand stays a strand).
//
//   IoContext(), StartIoThreads(n)   the process context and its threads
//   IoThreads                         run any io_context on n threads (tests, tools)
//   AsyncMutex                        FIFO lock that may be held across co_await
//   AsyncLatch                        wait until a count drops to zero
//   SingleWaiterEvent                 wake the one coroutine waiting, from any thread
//   BlockingPool                      run a blocking library call off the io threads
//   WithTimeout(op, d)                race an operation against a timer
//   Spawn(ex, f, tag)                 co_spawn whose escaping exception is logged
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/clock.h"

namespace korva::net {

namespace asio = boost::asio;
using asio::awaitable;
using Duration = std::chrono::steady_clock::duration;

// Completion token for operations whose failure is a value: `auto [ec, n] = co_await
// sock.async_read_some(buf, kNoThrow);`. Use it inside `||` races, where a throwing
// operation would not end the race (the operators wait for the first *success*).
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------
// The process's io shards. StartIoThreads(n) runs n io_contexts, one thread each (0: one
// per CPU the process may use); calling it again adds nothing. Shard 0 is IoContext(),
// where everything that belongs to no connection runs (pullers, reports, configuration); a
// viewer connection is accepted onto the next shard in turn and stays there until it
// closes, so its reads, writes, timers and session state share one thread with no lock
// between them. Before StartIoThreads there is one shard, IoContext(). StopIoThreads (at
// shutdown, from a thread that is not one of them) stops every shard and joins its thread:
// no task runs after it returns.
asio::io_context& IoContext();
void StartIoThreads(size_t n = 0);
void StopIoThreads();
// Whether the shards' threads run (StartIoThreads, and no StopIoThreads yet).
bool IoThreadsRunning();
size_t IoShardCount();
// Shard i (i below IoShardCount()).
asio::io_context& IoShard(size_t i);
// The shard for the next accepted connection, in turn; IoContext() before StartIoThreads.
asio::io_context& NextIoShard();
// The CPUs this process may run on (sched_getaffinity), at least 1.
size_t UsableCpuCount();
// The io_context under an executor of one or of a strand of one; null for other executors
// (a thread pool's).
asio::io_context* IoContextOf(const asio::any_io_executor& ex);
// Where an accepting server puts its next connection: a strand on the next shard when the
// server runs on the process context, else a strand on the server's own context (tests).
asio::strand<asio::io_context::executor_type> ConnectionStrand(asio::io_context& serverContext);

// Runs `ctx` on `n` threads until destroyed; the destructor stops the context and joins.
// For tests and tools that want a context of their own.
class IoThreads {
 public:
  IoThreads(asio::io_context& ctx, size_t n);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

 private:
  asio::io_context& ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

namespace detail {
// A suspended coroutine and the executor it resumes on.
// Move-constructible only: in Boost 1.81 any_completion_handler's move assignment and
// any copy from an lvalue go through its converting constructor, which wraps the
// handler in itself without end.
struct Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> handler;

  Waiter() = default;
  Waiter(asio::any_io_executor e, asio::any_completion_handler<void()> h) noexcept
      : ex(std::move(e)), handler(std::move(h)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  template <class H>
  static Waiter From(H&& h) {
    asio::any_io_executor ex = asio::get_associated_executor(h);
    return Waiter(std::move(ex), asio::any_completion_handler<void()>(std::forward<H>(h)));
  }
  // Resumes the waiter on its executor, never inline.
  void Resume() && {
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------
// A mutual-exclusion lock for coroutines that hold it across co_await (I/O, Redis calls,
// other locks). `auto g = co_await m.lock();` returns a guard that releases on
// destruction. Waiters are served first come, first served; a released lock passes
// straight to the next waiter, which resumes on its own executor. Usable from any
// executor. A waiting lock() cannot be cancelled, so do not race it against a timer.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock();
  // The lock when it is free now; an empty guard otherwise.
  Guard try_lock();

 private:
  void Unlock();

  std::mutex mu_;
  bool locked_ = false;
  // First come, first served from `head_` on; the served ones before it are moved-from.
  // A vector, not a deque: an empty deque already holds two allocations (about 580 bytes),
  // and every connection has two of these locks.
  std::vector<detail::Waiter> waiters_;
  size_t head_ = 0;
};

// ---------------------------------------------------------------------------------------
// Waits until a count of outstanding work reaches zero: the owner Add()s one per piece
// of work handed out, each worker CountDown()s once, and `co_await latch.Wait()` returns
// when the count is zero (at once if it already is). The latch can be reused for the
// next round. Every waiter resumes on its own executor.
class AsyncLatch {
 public:
  explicit AsyncLatch(int64_t count = 0) : count_(count) {}
  AsyncLatch(const AsyncLatch&) = delete;
  AsyncLatch& operator=(const AsyncLatch&) = delete;

  void Add(int64_t n = 1);
  void CountDown(int64_t n = 1);
  int64_t Count();
  awaitable<void> Wait();

 private:
  std::mutex mu_;
  int64_t count_;
  std::vector<detail::Waiter> waiters_;
};

// ---------------------------------------------------------------------------------------
// An auto-reset event with at most one waiter, for a coroutine that sleeps until another
// task (on any thread) tells it that its condition may have changed. A notification with
// nobody waiting is kept for the next Wait, so a waiter that checked its condition just
// before the notifier changed it does not sleep through the change; the waiter re-checks
// its condition after every wake-up. Nothing is allocated: the suspended coroutine's
// handler is kept by value (a type-erased one would ask for a type-erased executor).
class SingleWaiterEvent {
 public:
  using ResumeHandler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  SingleWaiterEvent() = default;
  SingleWaiterEvent(const SingleWaiterEvent&) = delete;
  SingleWaiterEvent& operator=(const SingleWaiterEvent&) = delete;

  // Completes at the next notification, or at once when one is pending (consuming it).
  awaitable<void> Wait();
  // The waiting step of Wait, for a caller that initiates the wait itself.
  void Park(ResumeHandler handler);

  // Wakes the waiter, if any, else leaves the notification pending. Notify resumes it with
  // its executor's dispatch (at once on this thread when that executor allows it: the
  // context's own, or a strand nobody holds), NotifyPosted always queued, NotifyDeferred
  // queued to run once this thread is free.
  void Notify() { wake(0); }
  void NotifyPosted() { wake(1); }
  void NotifyDeferred() { wake(2); }

 private:
  void wake(int how);

  std::mutex mu_;
  bool pending_ = false;
  std::optional<ResumeHandler> waiter_;
};

// ---------------------------------------------------------------------------------------
// A few threads for library calls that block (hiredis, file reads, interface listing).
// `R r = co_await pool.Run([&]{ return blocking_call(); });` runs the function on a pool
// thread and resumes the caller on its own executor. An exception thrown by the function
// is rethrown in the caller. Captured references must outlive the co_await, which they
// do when the caller awaits at once.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto Run(F f) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "return a value, not a reference");
    // Named, not a temporary: g++ 12 may destroy a temporary of a co_await expression twice.
    auto task = [fn = std::move(f)]() mutable -> awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(pool_.get_executor(), std::move(task), asio::use_awaitable);
  }

  // Waits for the queued calls to finish and joins the threads.
  void Stop();
  // Lets the threads finish the calls they are running, drops the queued ones (their
  // callers are gone: the shutdown) and joins the threads.
  void StopNow();

 private:
  asio::thread_pool pool_;
};

// The process-wide pool (4 threads), created on first use and never destroyed.
// StopDefaultBlockingPool (at shutdown, once the io threads are stopped) lets its running
// calls end and joins its threads, when it was ever created.
BlockingPool& DefaultBlockingPool();
void StopDefaultBlockingPool();

// ---------------------------------------------------------------------------------------
// Races `op` against a timer of `d` on the caller's executor: a steady timer, or with
// WithTimeout<Timer> one of the clock seam (net/clock.h), for the system's own limits. The
// result is the operation's value, or nothing when the timer fired first; the losing side
// is cancelled and awaited, so the operation has finished (or been cancelled) on return.
// `op` must report failure as a value (kNoThrow): a throwing operation would not end the
// race. A duration of zero or less means no limit. Do not race Boost 1.81's experimental
// channels: a cancelled channel operation leaves the channel unable to pass values.
template <class WaitTimer = asio::steady_timer, class T>
awaitable<std::optional<T>> WithTimeout(awaitable<T> op, Duration d) {
  if (d <= Duration::zero()) co_return co_await std::move(op);
  using namespace asio::experimental::awaitable_operators;
  WaitTimer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(kNoThrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it completed in time. Defined
// in async.cpp: its race is a large instantiation that every caller would compile again.
awaitable<bool> WithTimeout(awaitable<void> op, Duration d);

// ---------------------------------------------------------------------------------------
// co_spawns `f` (a callable returning an awaitable; pass the lambda itself, never
// `lambda()`, so its captures live in the coroutine) on `ex`. An exception escaping the
// coroutine ends only this task and is logged at Error level with `tag`.
void LogTaskException(const std::string& tag, std::exception_ptr e);

template <class ExecutorOrContext, class F>
void Spawn(ExecutorOrContext&& ex, F&& f, std::string tag) {
  asio::co_spawn(std::forward<ExecutorOrContext>(ex), std::forward<F>(f),
                 [tag = std::move(tag)](std::exception_ptr e, auto&&...) {
                   if (e) LogTaskException(tag, e);
                 });
}

}  // namespace korva::net
