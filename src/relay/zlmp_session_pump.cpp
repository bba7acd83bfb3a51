/*
 * Queues suspended coroutines on a fixed set of runners and resumes them in batches. Yield and
 * Resume both end in push, which posts a drain only when the runner has none pending; the drain
 * swaps out one batch after another until it finds the queue empty.
 */
#include "relay/zlmp_session_pump.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace korva::relay {

namespace asio = net::asio;

zlmpSessionPump::zlmpSessionPump(asio::io_context& ctx, size_t n) : context(ctx) {
  n = std::max<size_t>(n, 1);
  runners.reserve(n);
  for (size_t i = 0; i < n; ++i) runners.push_back(std::make_unique<runnerQueue>());
}

zlmpSessionPump& SessionPump() {
  static auto* p = new zlmpSessionPump(net::IoContext(), kSessionPumpRunners);  // sessions use it until exit
  return *p;
}

net::awaitable<void> zlmpSessionPump::Yield(size_t runner) {
  runnerQueue& r = *runners[runner % runners.size()];
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &r](ResumeHandler h) { push(r, std::move(h)); }, asio::use_awaitable);
}

void zlmpSessionPump::Resume(size_t runner, ResumeHandler h) {
  push(*runners[runner % runners.size()], std::move(h));
}

void zlmpSessionPump::push(runnerQueue& r, ResumeHandler h) {
  bool schedule = false;
  {
    std::lock_guard g(r.mu);
    r.queue.push_back(std::move(h));
    // Set under the lock that drain takes for its empty check, so a handler added before that
    // check is picked up without another post.
    if (!r.scheduled) r.scheduled = schedule = true;
  }
  if (schedule) asio::post(context, [this, &r] { drain(r); });
}

void zlmpSessionPump::drain(runnerQueue& r) {
  for (;;) {
    {
      std::lock_guard g(r.mu);
      if (r.queue.empty()) {
        r.scheduled = false;
        return;
      }
      // The batch is run outside the lock, because a coroutine resumed at once may push to this
      // same runner.
      std::swap(r.queue, r.draining);
    }
    // Each runs on its own strand: at once when the strand is free, else queued there.
    for (ResumeHandler& h : r.draining) asio::dispatch(std::move(h));
    r.draining.clear();
  }
}

}  // namespace korva::relay
