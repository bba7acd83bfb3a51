#include "net/async.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <latch>

#include "logging/logger.h"

namespace korva::net {

asio::io_context& IoContext() {
  static auto* ctx = new asio::io_context();  // never destroyed: tasks may run until exit
  return *ctx;
}

namespace {
// The shards past the first (which is IoContext()), their threads and the guards that keep
// them running until StopIoThreads. Never freed: tasks may run until exit.
struct ioShards {
  std::vector<asio::io_context*> contexts;  // [0] is IoContext()
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};
ioShards* g_shards = nullptr;  // set once by StartIoThreads
std::atomic<size_t> g_shard_count{0};
std::atomic<size_t> g_next_shard{0};
std::mutex g_io_threads_mu;
bool g_io_running = false;  // under g_io_threads_mu
}  // namespace

size_t UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void StartIoThreads(size_t n) {
  static std::once_flag once;
  std::call_once(once, [n] {
    const size_t count = n ? n : UsableCpuCount();
    std::lock_guard g(g_io_threads_mu);
    auto* shards = new ioShards();
    shards->contexts.push_back(&IoContext());
    // One thread each: the context may skip the locks it needs for several.
    for (size_t i = 1; i < count; ++i) shards->contexts.push_back(new asio::io_context(1));
    for (asio::io_context* c : shards->contexts) {
      shards->guards.emplace_back(c->get_executor());
      // Its reactor (three descriptors) now, not with its first connection: what the
      // process holds at start stays what it holds once connections have come and gone.
      asio::steady_timer warm(*c);
    }
    for (size_t i = 0; i < count; ++i) {
      asio::io_context* c = shards->contexts[i];
      shards->threads.emplace_back([c, i] {
        const std::string name = "korva-io-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        c->run();
      });
    }
    g_shards = shards;
    g_shard_count.store(count, std::memory_order_release);
    g_io_running = true;
  });
}

void StopIoThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(g_io_threads_mu);
    if (!g_io_running) return;
    g_io_running = false;
    threads.swap(g_shards->threads);
    for (auto& guard : g_shards->guards) guard.reset();
  }
  // Handlers still queued stay queued: nothing runs them any more, nothing frees them.
  for (asio::io_context* c : g_shards->contexts) c->stop();
  for (auto& t : threads) t.join();
}

bool IoThreadsRunning() {
  std::lock_guard g(g_io_threads_mu);
  return g_io_running;
}

size_t IoShardCount() {
  return std::max<size_t>(1, g_shard_count.load(std::memory_order_acquire));
}

asio::io_context& IoShard(size_t i) {
  if (g_shard_count.load(std::memory_order_acquire) == 0) return IoContext();
  return *g_shards->contexts[i % g_shards->contexts.size()];
}

asio::io_context& NextIoShard() {
  return IoShard(g_next_shard.fetch_add(1, std::memory_order_relaxed) % IoShardCount());
}

asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (const auto* e = ex.target<Plain>()) return &e->context();
  if (const auto* e = ex.target<Tracked>()) return &e->context();
  if (const auto* s = ex.target<asio::strand<Plain>>()) return &s->get_inner_executor().context();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return IoContextOf(s->get_inner_executor());
  return nullptr;
}

asio::strand<asio::io_context::executor_type> ConnectionStrand(asio::io_context& serverContext) {
  return asio::make_strand(&serverContext == &IoContext() ? NextIoShard() : serverContext);
}

IoThreads::IoThreads(asio::io_context& ctx, size_t n) : ctx_(ctx), guard_(ctx.get_executor()) {
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
  // Dropping the guard alone would let run() drain the queued work first; stop() makes it return
  // without that.
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

// ---------------------------------------------------------------------------------------

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard g(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock g(mu_);
        if (!locked_) {
          // Released between the fast path and here.
          locked_ = true;
          g.unlock();
          detail::Waiter::From(std::move(handler)).Resume();
          return;
        }
        waiters_.push_back(detail::Waiter::From(std::move(handler)));
      },
      asio::use_awaitable);
  // The releasing side handed the lock over without clearing locked_.
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard g(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

// Passes ownership on with locked_ still true, so a newcomer in lock() or try_lock() cannot
// overtake the waiter chosen here.
void AsyncMutex::Unlock() {
  std::optional<detail::Waiter> next;
  {
    std::lock_guard g(mu_);
    if (head_ == waiters_.size()) {
      locked_ = false;
      return;
    }
    next.emplace(std::move(waiters_[head_++]));
    if (head_ == waiters_.size()) {
      waiters_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= waiters_.size()) {
      // Waiters kept coming while others were served: drop the served ones.
      std::vector<detail::Waiter> rest;
      // With 40 entries this first happens at head_ 20, moving the 20 still waiting. No more are
      // moved than were served, so the cost stays proportional. A new vector is needed because
      // Waiter has no move assignment, which erasing from the front would use.
      rest.reserve(waiters_.size() - head_);
      for (size_t i = head_; i < waiters_.size(); ++i) rest.emplace_back(std::move(waiters_[i]));
      waiters_.swap(rest);
      head_ = 0;
    }
  }
  std::move(*next).Resume();
}

// ---------------------------------------------------------------------------------------

void AsyncLatch::Add(int64_t n) {
  std::lock_guard g(mu_);
  count_ += n;
}

// The count is clamped at zero: CountDown(3) on a count of 2 leaves 0, so a later Add(1) gives 1.
// Resumed waiters do not check the count again, and it may have risen by the time they run.
void AsyncLatch::CountDown(int64_t n) {
  std::vector<detail::Waiter> ready;
  {
    std::lock_guard g(mu_);
    count_ -= n;
    if (count_ > 0) return;
    count_ = 0;
    ready.swap(waiters_);
  }
  for (auto& w : ready) std::move(w).Resume();
}

int64_t AsyncLatch::Count() {
  std::lock_guard g(mu_);
  return count_;
}

awaitable<void> AsyncLatch::Wait() {
  {
    std::lock_guard g(mu_);
    if (count_ <= 0) co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock g(mu_);
        if (count_ <= 0) {
          g.unlock();
          detail::Waiter::From(std::move(handler)).Resume();
          return;
        }
        waiters_.push_back(detail::Waiter::From(std::move(handler)));
      },
      asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------

BlockingPool::BlockingPool(size_t threads) : pool_(threads) {
  // Each thread takes one of these (they wait for one another) and names itself, so the
  // pool's threads do not carry the name of whichever thread made the pool.
  auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
  for (size_t i = 0; i < threads; ++i) {
    asio::post(pool_, [all] {
      pthread_setname_np(pthread_self(), "korva-block");
      all->arrive_and_wait();
    });
  }
}

BlockingPool::~BlockingPool() {
  Stop();
}

void BlockingPool::Stop() {
  // Queued calls still run: their callers are waiting for them.
  pool_.join();
}

void BlockingPool::StopNow() {
  pool_.stop();
  pool_.join();
}

namespace {
// Set only when the pool is created, so stopping at shutdown does not create one just to stop it.
std::atomic<BlockingPool*> g_default_pool{nullptr};
}

BlockingPool& DefaultBlockingPool() {
  static auto* pool = [] {
    auto* p = new BlockingPool(4);
    g_default_pool = p;
    return p;
  }();
  return *pool;
}

void StopDefaultBlockingPool() {
  if (BlockingPool* p = g_default_pool.load()) p->StopNow();
}

// ---------------------------------------------------------------------------------------

void LogTaskException(const std::string& tag, std::exception_ptr e) {
  try {
    // Rethrowing is how the exception's type is recovered; `e` must not be null, which Spawn
    // checks first.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    klog::Errorf("%s failed, catch exception: %s", tag, x.what());
  } catch (...) {
    klog::Errorf("%s failed, catch exception: %s", tag, "unknown exception");
  }
}

// ---------------------------------------------------------------------------------------

void SingleWaiterEvent::Park(ResumeHandler handler) {
  std::unique_lock g(mu_);
  if (pending_) {
    // Notified between the caller's check and here.
    pending_ = false;
    g.unlock();
    asio::post(std::move(handler));
    return;
  }
  // emplace destroys a handler already stored, hence the limit of one waiter.
  waiter_.emplace(std::move(handler));
}

awaitable<void> SingleWaiterEvent::Wait() {
  {
    std::lock_guard g(mu_);
    if (pending_) {
      pending_ = false;
      co_return;
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](ResumeHandler handler) { Park(std::move(handler)); }, asio::use_awaitable);
}

void SingleWaiterEvent::wake(int how) {
  std::optional<ResumeHandler> h;
  {
    std::lock_guard g(mu_);
    if (!waiter_) {
      // A flag, not a count: three notifications with nobody waiting let one Wait through, and the
      // next one suspends.
      pending_ = true;
      return;
    }
    // The handler is move-constructible only: emplaced, never assigned.
    h.emplace(std::move(*waiter_));
    // A moved-from optional still holds a value; without the reset the next wake would submit a
    // spent handler.
    waiter_.reset();
  }
  // The mutex must be free by now: dispatch may run the coroutine inside this call, and its next
  // Wait locks the same mutex.
  if (how == 0) {
    asio::dispatch(std::move(*h));
  } else if (how == 1) {
    asio::post(std::move(*h));
  } else {
    asio::defer(std::move(*h));
  }
}

awaitable<bool> WithTimeout(awaitable<void> op, Duration d) {
  if (d <= Duration::zero()) {
    co_await std::move(op);
    co_return true;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(kNoThrow));
  // Index 0 is the left operand, the operation; 1 means the timer finished first.
  co_return r.index() == 0;
}

}  // namespace korva::net
