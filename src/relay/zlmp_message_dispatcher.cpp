#include "relay/zlmp_message_dispatcher.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "logging/logger.h"

namespace korva::relay {

namespace asio = net::asio;

namespace {
const Error& ErrStoppedWorker() {
  static const Error e("dispath on stopped worker");
  return e;
}
}  // namespace

ZLMPConsumerCallbackOnMessage AdaptConsumerCallback(ZLMPConsumerCallbackOnZLMPMessage cb) {
  if (!cb) return {};
  // Returns the callback's own awaitable: no coroutine frame of its own.
  return
      [cb = std::move(cb)](const ZLMPDispatchedMessage& m) { return cb(m.msgType, m.frameType, m.message); };
}

zlmpMessageDispatchWorker::zlmpMessageDispatchWorker(std::string n, ZLMPConsumer c, asio::any_io_executor ex)
    : name(std::move(n)), cb(std::move(c)), executor(std::move(ex)) {}

std::shared_ptr<zlmpMessageDispatchWorker> newZLMPMessageDispatchWorker(std::string name, ZLMPConsumer cb,
                                                                        asio::any_io_executor ex) {
  auto w = std::make_shared<zlmpMessageDispatchWorker>(std::move(name), std::move(cb), ex);
  net::Spawn(
      ex, [w]() { return w->run(); }, "[zlmpMessageDispatchWorker]run " + w->name);
  return w;
}

Error zlmpMessageDispatchWorker::dispatch(const ZLMPDispatchedMessage& message, dispatchLatch* wg) {
  {
    std::lock_guard g(taskPoolLock);
    if (taskPoolClosed) return ErrStoppedWorker();
    single = message;
    task.burst = std::span<const ZLMPDispatchedMessage>(&single, 1);
    task.wg = wg;
    pending = true;
  }
  handedOver.Notify();
  return {};
}

Error zlmpMessageDispatchWorker::dispatch(std::span<const ZLMPDispatchedMessage> burst, dispatchLatch* wg) {
  {
    std::lock_guard g(taskPoolLock);
    if (taskPoolClosed) return ErrStoppedWorker();
    task.burst = burst;
    task.wg = wg;
    pending = true;
  }
  // Resumes run() through its executor's dispatch: on the plain io_context executor the
  // worker starts at once on this thread and runs until its callback completes or first
  // waits, so a consumer that only queues a reference costs no thread hop; on a strand (a
  // session's) it is queued there and runs in parallel with the others.
  handedOver.Notify();
  return {};
}

bool zlmpMessageDispatchWorker::handleNow(const ZLMPDispatchedMessage& message) {
  if (!cb.now || stopped.load(std::memory_order_acquire)) return false;
  return cb.now(message).has_value();
}

size_t zlmpMessageDispatchWorker::handleNow(std::span<const ZLMPDispatchedMessage> burst) {
  if (!cb.now) return 0;
  size_t done = 0;
  for (; done < burst.size() && !stopped.load(std::memory_order_acquire); ++done) {
    ZLMPDispatchedMessage m = burst[done];
    if (done + 1 < burst.size()) m.burstEnd = false;
    if (!cb.now(m).has_value()) break;
  }
  return done;
}

std::span<const ZLMPDispatchedMessage> zlmpMessageDispatchWorker::take(
    std::span<const ZLMPDispatchedMessage> burst) {
  // Numbered messages are in order: skip those already handed over.
  size_t skip = 0;
  while (skip < burst.size() && burst[skip].seq != 0 && burst[skip].seq <= handedThrough) ++skip;
  burst = burst.subspan(skip);
  if (!burst.empty() && burst.back().seq != 0) handedThrough = burst.back().seq;
  return burst;
}

void zlmpMessageDispatchWorker::stop() {
  {
    std::lock_guard g(taskPoolLock);
    taskPoolClosed = true;
    stopped.store(true, std::memory_order_release);
  }
  handedOver.NotifyPosted();
}

net::awaitable<void> zlmpMessageDispatchWorker::run() {
  auto self = shared_from_this();
  klog::client::Infoln("[zlmpMessageDispatchWorker]run", name, "start");
  for (;;) {
    // Take the task handed over, or learn that the queue is closed and empty. (No local
    // enum here: g++ 12 can crash writing the debug information of a type declared in a
    // coroutine's body.)
    bool haveTask = false;
    bool closed = false;
    {
      std::lock_guard g(taskPoolLock);
      if (pending) {
        pending = false;
        haveTask = true;
      } else if (taskPoolClosed) {
        closed = true;
      }
    }
    if (closed) break;
    if (!haveTask) {
      // A hand-over between the check above and here is kept by the event.
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](net::SingleWaiterEvent::ResumeHandler handler) { handedOver.Park(std::move(handler)); },
          asio::use_awaitable);
      continue;
    }

    dispatchLatch* wg = task.wg;
    if (cb.onMessage) {
      for (size_t i = 0; i < task.burst.size(); ++i) {
        // The end of the burst is where this worker's part of it ends.
        ZLMPDispatchedMessage m = task.burst[i];
        if (i + 1 < task.burst.size()) m.burstEnd = false;
        try {
          (void)co_await cb.onMessage(m);
        } catch (const std::exception& e) {
          klog::client::Warnf("%s %s failed, %s", "[zlmpMessageDispatchWorker]run", name, e.what());
        } catch (...) {
          klog::client::Warnf("%s %s failed, %s", "[zlmpMessageDispatchWorker]run", name,
                              "unknown exception");
        }
      }
    }
    // Last touch of the task: the dispatcher refills it once the count is zero.
    wg->CountDown();
  }
  klog::client::Infoln("[zlmpMessageDispatchWorker]run", name, "exit");
}

// ---------------------------------------------------------------------------------------

void dispatchLatch::Add(int64_t n) {
  std::lock_guard g(mu);
  count += n;
}

int64_t dispatchLatch::Count() {
  std::lock_guard g(mu);
  return count;
}

void dispatchLatch::CountDown(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard g(mu);
    if ((count -= n) > 0) return;
    count = 0;
  }
  // The dispatching task goes on once this worker's thread is free: it was the last. A
  // wake left pending from an earlier round only makes the waiter look at the count again.
  zero.NotifyDeferred();
}

net::awaitable<void> dispatchLatch::Wait() {
  while (Count() > 0) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](net::SingleWaiterEvent::ResumeHandler handler) { zero.Park(std::move(handler)); },
        asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------------------

zlmpMessageDispatcher::zlmpMessageDispatcher(size_t reserved)
    : zlmpMessageDispatcher(reserved, net::IoContext()) {}

zlmpMessageDispatcher::zlmpMessageDispatcher(size_t reserved, asio::io_context& ctx)
    : dispatchWorkersReserved(reserved), context(ctx) {}

zlmpMessageDispatcher::~zlmpMessageDispatcher() {
  std::unordered_map<std::string, std::shared_ptr<zlmpMessageDispatchWorker>> left;
  {
    std::unique_lock g(dispatchWorkersLock);
    left.swap(dispatchWorkers);
  }
  for (auto& [name, w] : left) w->stop();
}

int64_t zlmpMessageDispatcher::addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb) {
  return addConsumer(name, std::move(cb), context.get_executor());
}

int64_t zlmpMessageDispatcher::addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb,
                                           asio::any_io_executor workerExecutor) {
  return addConsumer(name, AdaptConsumerCallback(std::move(cb)), std::move(workerExecutor));
}

int64_t zlmpMessageDispatcher::addConsumer(const std::string& name, ZLMPConsumer cb,
                                           asio::any_io_executor workerExecutor) {
  auto w = newZLMPMessageDispatchWorker(name, std::move(cb), std::move(workerExecutor));
  std::shared_ptr<zlmpMessageDispatchWorker> replaced;
  int64_t count = 0;
  {
    std::unique_lock g(dispatchWorkersLock);
    auto& slot = dispatchWorkers[name];
    replaced = std::move(slot);
    slot = std::move(w);
    count = static_cast<int64_t>(dispatchWorkers.size());
  }
  // A replaced worker would otherwise wait on its queue for ever.
  if (replaced) replaced->stop();
  return count;
}

int64_t zlmpMessageDispatcher::deleteConsumer(const std::string& name) {
  std::shared_ptr<zlmpMessageDispatchWorker> removed;
  int64_t count = 0;
  {
    std::unique_lock g(dispatchWorkersLock);
    if (auto it = dispatchWorkers.find(name); it != dispatchWorkers.end()) {
      removed = std::move(it->second);
      dispatchWorkers.erase(it);
    }
    count = static_cast<int64_t>(dispatchWorkers.size());
  }
  if (removed) removed->stop();
  return count;
}

int64_t zlmpMessageDispatcher::consumerCount() {
  std::shared_lock g(dispatchWorkersLock);
  return static_cast<int64_t>(dispatchWorkers.size());
}

bool zlmpMessageDispatcher::hasConsumer(const std::string& name) {
  std::shared_lock g(dispatchWorkersLock);
  return dispatchWorkers.count(name) != 0;
}

void zlmpMessageDispatcher::handOver(size_t first, size_t step, size_t n) {
  // Consumers that handle the whole burst at once, and stopped workers, are counted down
  // together at the end of the lane: one lock for the lot. A consumer that leaves part of
  // the burst to its worker gets the rest there, in order.
  // A growing burst is asked for more by the first lane only, on the dispatching thread.
  int64_t done = 0;
  size_t served = 0;
  for (size_t i = first; i < n; i += step) {
    if (growth && first == 0 && ++served % kDispatchGrowEvery == 0) {
      burstLength.store(growth->Grow().size(), std::memory_order_release);
    }
    zlmpMessageDispatchWorker& w = *dispatchWorkersReserved[i];
    const std::span<const ZLMPDispatchedMessage> mine = w.take(burstSoFar());
    if (mine.empty()) {
      ++done;
      continue;
    }
    const size_t now = w.handleNow(mine);
    if (now == mine.size() || w.dispatch(mine.subspan(now), &wg)) ++done;
  }
  wg.CountDown(done);
}

net::awaitable<void> zlmpMessageDispatcher::dispatch(int64_t msgType, uint32_t frameType,
                                                     std::span<const uint8_t> data) {
  current = {msgType, frameType, data, nullptr, true};
  return dispatch(std::span<const ZLMPDispatchedMessage>(&current, 1));
}

net::awaitable<void> zlmpMessageDispatcher::dispatch(int64_t msgType, uint32_t frameType,
                                                     const BlockRef& block, bool burstEnd) {
  current = {msgType, frameType, block.bytes(), &block, burstEnd};
  return dispatch(std::span<const ZLMPDispatchedMessage>(&current, 1));
}

net::awaitable<void> zlmpMessageDispatcher::dispatch(std::span<const ZLMPDispatchedMessage> messages,
                                                     ZLMPBurstGrowth* grows) {
  burstFirst = messages.data();
  burstLength.store(messages.size(), std::memory_order_relaxed);
  growth = grows;
  return dispatchMessage();
}

net::awaitable<void> zlmpMessageDispatcher::dispatchMessage() {
  if (burstLength.load(std::memory_order_relaxed) == 0) co_return;
  size_t n = 0;
  {
    std::shared_lock g(dispatchWorkersLock);
    n = dispatchWorkers.size();
    if (dispatchWorkersReserved.size() < n) {
      dispatchWorkersReserved = std::vector<std::shared_ptr<zlmpMessageDispatchWorker>>(
          (n / kDispatchReservedStep) * kDispatchReservedStep + kDispatchReservedStep);
    }
    size_t i = 0;
    for (const auto& [name, w] : dispatchWorkers) dispatchWorkersReserved[i++] = w;
  }
  if (n == 0) co_return;

  // Many consumers are handed the message from several lanes at once, each lane a task of
  // its own taking every lanes-th consumer, this task the first lane: consumers that only
  // copy into their caches (and send on from there) then share the work among threads
  // instead of queueing behind one another, and it costs one post per lane, not one per
  // consumer. Each lane counts itself in the latch too, so the snapshot outlives them all.
  const size_t lanes = std::clamp<size_t>(n / kDispatchConsumersPerLane, 1, kDispatchLanes);
  wg.Add(static_cast<int64_t>(n + lanes - 1));
  for (size_t lane = 1; lane < lanes; ++lane) {
    asio::post(context, [this, lane, lanes, n] {
      handOver(lane, lanes, n);
      wg.CountDown();
    });
  }
  handOver(0, lanes, n);
  // Waited for here rather than in a Wait() of its own: one coroutine frame less per
  // message. Workers that finished inline leave nothing to wait for.
  while (wg.Count() > 0) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](net::SingleWaiterEvent::ResumeHandler handler) { wg.park(std::move(handler)); },
        asio::use_awaitable);
  }
  // Do not keep removed workers alive until the next dispatch overwrites them.
  for (size_t i = 0; i < n; ++i) dispatchWorkersReserved[i].reset();
}

}  // namespace korva::relay
