// Resumes session coroutines in batches, from a few runners.
//
// A live puller hands every message to all of its sessions one after another on its own
// thread. Were each session to go on with a post of its own, that would be one io-context
// post per viewer and message and, with io threads idle, as many thread wake-ups: at a
// thousand viewers most of the work, and the puller's thread could not keep up. Instead a
// session hands the coroutine that is to go on (its sending task, or its consumer callback
// when it has a large frame to copy) to its runner. A runner is posted when its queue
// turns non-empty and resumes everything queued on it, each coroutine on its own executor
// (at once when that is a strand nobody holds). A few runners are slower than the puller
// at queueing, so each stays busy through a message's fan-out and is woken about once per
// message; more runners would drain faster than the puller fills them and be woken per
// viewer again.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/async.h"

namespace korva::relay {

// Runners of the process's pump.
inline constexpr size_t kSessionPumpRunners = 4;

class zlmpSessionPump {
 public:
  using ResumeHandler = net::asio::async_result<net::asio::use_awaitable_t<>, void()>::handler_type;

  zlmpSessionPump(net::asio::io_context& ctx, size_t runners);
  zlmpSessionPump(const zlmpSessionPump&) = delete;
  zlmpSessionPump& operator=(const zlmpSessionPump&) = delete;

  // The runner of a new session: handed out in turn.
  size_t NextRunner() { return next.fetch_add(1, std::memory_order_relaxed) % runners.size(); }
  size_t Runners() const { return runners.size(); }

  // Suspends the calling coroutine and resumes it from runner `runner`, on the
  // coroutine's own executor.
  net::awaitable<void> Yield(size_t runner);
  // Resumes a suspended coroutine (its handler) from runner `runner`.
  void Resume(size_t runner, ResumeHandler h);

 private:
  struct runnerQueue {
    std::mutex mu;
    std::vector<ResumeHandler> queue;     // under mu
    bool scheduled = false;               // a drain is posted or running; under mu
    std::vector<ResumeHandler> draining;  // the drain's batch, swapped out of `queue`
  };
  void push(runnerQueue& r, ResumeHandler h);
  void drain(runnerQueue& r);

  net::asio::io_context& context;
  std::vector<std::unique_ptr<runnerQueue>> runners;
  std::atomic<size_t> next{0};
};

// The process's pump; created on first use, never destroyed.
zlmpSessionPump& SessionPump();

}  // namespace korva::relay
