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
    : name(std::move(n)), cb(std::move(c)), executor(std::move(ex)), shard(net::IoContextOf(executor)) {}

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
  // Resumes run() through its executor's dispatch: on the shard's thread it starts at once
  // and runs until its callback completes or first waits.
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

zlmpMessageDispatcher::zlmpMessageDispatcher() : zlmpMessageDispatcher(net::IoContext()) {}

zlmpMessageDispatcher::zlmpMessageDispatcher(asio::io_context& ctx) : context(ctx) {}

zlmpMessageDispatcher::~zlmpMessageDispatcher() {
  std::unordered_map<std::string, std::shared_ptr<zlmpMessageDispatchWorker>> left;
  {
    std::unique_lock g(dispatchWorkersLock);
    left.swap(dispatchWorkers);
    shards.clear();
  }
  for (auto& [name, w] : left) w->stop();
}

int64_t zlmpMessageDispatcher::addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb) {
  return addConsumer(name, AdaptConsumerCallback(std::move(cb)), context.get_executor());
}

void zlmpMessageDispatcher::relist(const std::shared_ptr<zlmpMessageDispatchWorker>& w, bool add) {
  auto it = std::find_if(shards.begin(), shards.end(),
                         [&](const shardMembers& s) { return s.shard == w->Shard(); });
  if (it == shards.end()) {
    if (!add) return;
    it = shards.insert(shards.end(), shardMembers{w->Shard(), std::make_shared<const members>()});
  }
  auto next = std::make_shared<members>();
  next->reserve(it->list->size() + (add ? 1 : 0));
  for (const auto& m : *it->list) {
    if (m != w) next->push_back(m);
  }
  if (add) next->push_back(w);
  if (next->empty()) {
    shards.erase(it);
  } else {
    it->list = std::move(next);
  }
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
    slot = w;
    if (replaced) relist(replaced, false);
    relist(w, true);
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
      relist(removed, false);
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

size_t zlmpMessageDispatcher::shardCount() {
  std::shared_lock g(dispatchWorkersLock);
  return shards.size();
}

void zlmpMessageDispatcher::handShard(const members& list) {
  // Consumers that handle the whole burst at once, and stopped workers, cost the latch
  // nothing; one that leaves part of the burst to its worker counts until it is done, and
  // gets the rest there, in order.
  for (const auto& w : list) {
    const size_t now = w->handleNow(burst);
    if (now == burst.size()) continue;
    wg.Add(1);
    if (w->dispatch(burst.subspan(now), &wg)) wg.CountDown();
  }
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

net::awaitable<void> zlmpMessageDispatcher::dispatch(std::span<const ZLMPDispatchedMessage> messages) {
  if (messages.empty()) co_return;
  burst = messages;
  {
    std::shared_lock g(dispatchWorkersLock);
    snapshot.assign(shards.begin(), shards.end());
  }
  if (snapshot.empty()) co_return;
  // One hop per shard; the shard this task runs on (or a consumer on no io_context) is
  // served here, after the posts, so the other shards work meanwhile. Each shard counts
  // itself in the latch until it has gone through its consumers.
  wg.Add(static_cast<int64_t>(snapshot.size()));
  const shardMembers* here = nullptr;
  for (const shardMembers& s : snapshot) {
    if (!s.shard || s.shard->get_executor().running_in_this_thread()) {
      if (here) {
        handShard(*s.list);
        wg.CountDown();
      } else {
        here = &s;
      }
      continue;
    }
    asio::post(*s.shard, [this, list = s.list.get()] {
      handShard(*list);
      wg.CountDown();
    });
  }
  if (here) {
    handShard(*here->list);
    wg.CountDown();
  }
  // Waited for here rather than in a Wait() of its own: one coroutine frame less per burst.
  // Consumers that finished inline leave nothing to wait for.
  while (wg.Count() > 0) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](net::SingleWaiterEvent::ResumeHandler handler) { wg.park(std::move(handler)); },
        asio::use_awaitable);
  }
  // Removed workers do not live on until the next dispatch; the snapshot's room stays.
  for (shardMembers& s : snapshot) s.list.reset();
  snapshot.clear();
}

}  // namespace korva::relay
