#include "relay/zlmp_message_dispatcher.h"

#include <boost/asio/async_result.hpp>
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

zlmpMessageDispatchWorker::zlmpMessageDispatchWorker(std::string n, ZLMPConsumerCallbackOnZLMPMessage c,
                                                     asio::any_io_executor ex)
    : name(std::move(n)), cb(std::move(c)), executor(std::move(ex)) {}

std::shared_ptr<zlmpMessageDispatchWorker> newZLMPMessageDispatchWorker(std::string name,
                                                                        ZLMPConsumerCallbackOnZLMPMessage cb,
                                                                        asio::any_io_executor ex) {
  auto w = std::make_shared<zlmpMessageDispatchWorker>(std::move(name), std::move(cb), ex);
  net::Spawn(ex, [w]() { return w->run(); }, "[zlmpMessageDispatchWorker]run " + w->name);
  return w;
}

Error zlmpMessageDispatchWorker::dispatch(int64_t msgType, uint32_t frameType, std::span<const uint8_t> data,
                                          net::AsyncLatch* wg) {
  std::optional<Waiter> wake;
  {
    std::lock_guard g(taskPoolLock);
    if (taskPoolClosed) return ErrStoppedWorker();
    task.msgType = msgType;
    task.frameType = frameType;
    task.data = data;
    task.wg = wg;
    pending = true;
    wake.swap(waiter);
  }
  if (wake) asio::post(wake->ex, std::move(wake->handler));
  return {};
}

void zlmpMessageDispatchWorker::stop() {
  std::optional<Waiter> wake;
  {
    std::lock_guard g(taskPoolLock);
    taskPoolClosed = true;
    wake.swap(waiter);
  }
  if (wake) asio::post(wake->ex, std::move(wake->handler));
}

net::awaitable<zlmpMessageDispatchTask*> zlmpMessageDispatchWorker::nextTask() {
  for (;;) {
    {
      std::lock_guard g(taskPoolLock);
      if (pending) {
        pending = false;
        co_return &task;
      }
      if (taskPoolClosed) co_return nullptr;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock g(taskPoolLock);
          if (pending || taskPoolClosed) {
            // Handed over between the check above and here.
            g.unlock();
            asio::post(std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler);
          waiter.emplace(Waiter{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
        },
        asio::use_awaitable);
  }
}

net::awaitable<void> zlmpMessageDispatchWorker::handleTask(zlmpMessageDispatchTask& t) {
  net::AsyncLatch* wg = t.wg;
  if (cb) {
    try {
      (void)co_await cb(t.msgType, t.frameType, t.data);
    } catch (const std::exception& e) {
      klog::Warnf("%s %s failed, %s", "[zlmpMessageDispatchWorker]handleTask", name, e.what());
    } catch (...) {
      klog::Warnf("%s %s failed, %s", "[zlmpMessageDispatchWorker]handleTask", name, "unknown exception");
    }
  }
  // Last touch of the task: the dispatcher may refill it as soon as the count is zero.
  wg->CountDown();
}

net::awaitable<void> zlmpMessageDispatchWorker::run() {
  auto self = shared_from_this();
  klog::Infoln("[zlmpMessageDispatchWorker]run", name, "start");
  while (zlmpMessageDispatchTask* t = co_await nextTask()) co_await handleTask(*t);
  klog::Infoln("[zlmpMessageDispatchWorker]run", name, "exit");
}

// ---------------------------------------------------------------------------------------

zlmpMessageDispatcher::zlmpMessageDispatcher(size_t reserved)
    : zlmpMessageDispatcher(reserved, net::IoContext().get_executor()) {}

zlmpMessageDispatcher::zlmpMessageDispatcher(size_t reserved, asio::any_io_executor ex)
    : dispatchWorkersReserved(reserved), executor(std::move(ex)) {}

zlmpMessageDispatcher::~zlmpMessageDispatcher() {
  std::unordered_map<std::string, std::shared_ptr<zlmpMessageDispatchWorker>> left;
  {
    std::unique_lock g(dispatchWorkersLock);
    left.swap(dispatchWorkers);
  }
  for (auto& [name, w] : left) w->stop();
}

int64_t zlmpMessageDispatcher::addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb) {
  return addConsumer(name, std::move(cb), asio::make_strand(executor));
}

int64_t zlmpMessageDispatcher::addConsumer(const std::string& name, ZLMPConsumerCallbackOnZLMPMessage cb,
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

net::awaitable<void> zlmpMessageDispatcher::dispatch(int64_t msgType, uint32_t frameType,
                                                     std::span<const uint8_t> data) {
  size_t n = 0;
  {
    std::shared_lock g(dispatchWorkersLock);
    n = dispatchWorkers.size();
    if (dispatchWorkersReserved.size() < n) {
      dispatchWorkersReserved =
          std::vector<std::shared_ptr<zlmpMessageDispatchWorker>>((n / kDispatchReservedStep) * kDispatchReservedStep +
                                                                  kDispatchReservedStep);
    }
    size_t i = 0;
    for (const auto& [name, w] : dispatchWorkers) dispatchWorkersReserved[i++] = w;
  }
  if (n == 0) co_return;

  wg.Add(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    if (dispatchWorkersReserved[i]->dispatch(msgType, frameType, data, &wg)) wg.CountDown();
  }
  co_await wg.Wait();
  // Do not keep removed workers alive until the next dispatch overwrites them.
  for (size_t i = 0; i < n; ++i) dispatchWorkersReserved[i].reset();
}

}  // namespace korva::relay
