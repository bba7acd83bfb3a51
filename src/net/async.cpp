#include "net/async.h"

#include <atomic>
#include <boost/asio/async_result.hpp>

#include "logging/logger.h"

namespace korva::net {

asio::io_context& IoContext() {
  static auto* ctx = new asio::io_context();  // never destroyed: tasks may run until exit
  return *ctx;
}

namespace {
// Keeps the process context running until StopIoThreads, like its threads.
asio::executor_work_guard<asio::io_context::executor_type>* g_io_guard = nullptr;
std::vector<std::thread>* g_io_threads = nullptr;
std::mutex g_io_threads_mu;
}  // namespace

void StartIoThreads(size_t n) {
  static std::once_flag once;
  std::call_once(once, [n] {
    size_t count = n ? n : std::max<size_t>(1, std::thread::hardware_concurrency());
    std::lock_guard g(g_io_threads_mu);
    g_io_guard = new asio::executor_work_guard<asio::io_context::executor_type>(IoContext().get_executor());
    g_io_threads = new std::vector<std::thread>();
    for (size_t i = 0; i < count; ++i) g_io_threads->emplace_back([] { IoContext().run(); });
  });
}

void StopIoThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard g(g_io_threads_mu);
    if (!g_io_threads) return;
    threads.swap(*g_io_threads);
    g_io_guard->reset();
  }
  // Handlers still queued stay queued: nothing runs them any more, nothing frees them.
  IoContext().stop();
  for (auto& t : threads) t.join();
}

bool IoThreadsRunning() {
  std::lock_guard g(g_io_threads_mu);
  return g_io_threads && !g_io_threads->empty();
}

IoThreads::IoThreads(asio::io_context& ctx, size_t n) : ctx_(ctx), guard_(ctx.get_executor()) {
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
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

BlockingPool::BlockingPool(size_t threads) : pool_(threads) {}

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
      pending_ = true;
      return;
    }
    // The handler is move-constructible only: emplaced, never assigned.
    h.emplace(std::move(*waiter_));
    waiter_.reset();
  }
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
  co_return r.index() == 0;
}

}  // namespace korva::net
