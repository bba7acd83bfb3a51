// The clock seam: the clock and the timer of every time limit and interval of the system
// (read and write deadlines, the handshake deadline, heartbeats, the session's first-data
// time-out and play-duration limit, the key-frame request's patience, the bandwidth
// samples, the short-token wait and clean-up, the registration loop).
//
//   net::Timer t(ex);  t.expires_after(d);  co_await t.async_wait(kNoThrow);
//   net::Clock::now()                        for a limit that is compared, not waited for
//
// In production the clock is the steady clock, at the cost of one flag read. A test may
// switch the whole process to a manual time (ManualTime) that moves only when the test
// advances it: a 30 s limit is then checked exactly, and at once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <cstddef>
#include <utility>

namespace korva::net {

namespace asio = boost::asio;

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  // A time point of its own: a reading of the steady clock cannot be mixed in by mistake.
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

namespace clock_detail {
extern std::atomic<bool> gManual;
extern std::atomic<Clock::rep> gManualNow;  // the manual time, while gManual
extern std::atomic<Clock::rep> gOffset;     // added to the steady clock, to stay monotonic
// A timer was made on `ex`'s context while the time is manual: Advance wakes that context.
void Watch(const asio::any_io_executor& ex);
// A wait for `expiry` begins while the time is manual (ManualTime::AwaitArmed).
void NoteWait(Clock::time_point expiry);
}  // namespace clock_detail

inline Clock::time_point Clock::now() noexcept {
  if (!clock_detail::gManual.load(std::memory_order_acquire)) [[likely]] {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(clock_detail::gOffset.load(std::memory_order_relaxed)));
  }
  return time_point(duration(clock_detail::gManualNow.load(std::memory_order_acquire)));
}

using TimerBase = asio::basic_waitable_timer<Clock>;

// asio's waitable timer on the seam's clock, constructed and used as asio's timers are.
class Timer : public TimerBase {
 public:
  template <class WaitToken = asio::default_completion_token_t<executor_type>>
  auto async_wait(WaitToken&& token = asio::default_completion_token_t<executor_type>()) {
    if (clock_detail::gManual.load(std::memory_order_relaxed)) [[unlikely]]
      clock_detail::NoteWait(expiry());
    return TimerBase::async_wait(std::forward<WaitToken>(token));
  }

  template <class ExecutorOrContext>
  explicit Timer(ExecutorOrContext&& ex) : TimerBase(std::forward<ExecutorOrContext>(ex)) {
    watch();
  }
  template <class ExecutorOrContext>
  Timer(ExecutorOrContext&& ex, Clock::duration d) : TimerBase(std::forward<ExecutorOrContext>(ex), d) {
    watch();
  }
  template <class ExecutorOrContext>
  Timer(ExecutorOrContext&& ex, Clock::time_point at) : TimerBase(std::forward<ExecutorOrContext>(ex), at) {
    watch();
  }

 private:
  void watch() {
    if (clock_detail::gManual.load(std::memory_order_relaxed)) [[unlikely]] {
      clock_detail::Watch(get_executor());
    }
  }
};

// For tests: while an instance lives, the process's clock is a manual time, from the
// clock's reading at the switch on, that only Advance moves. Advance wakes every io_context
// that has a seam timer (the process context when its threads run, and any on which a timer
// was made since the switch) and returns once each has taken up what fell due (a context
// that nobody runs is not waited for long); the handlers run on those contexts' threads as
// usual, so a test then waits for what they do. When the instance goes, the steady clock
// takes over again without ever reading less than the manual time did. One at a time; not
// from a thread of a context it wakes.
class ManualTime {
 public:
  ManualTime();
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  void Advance(Clock::duration d);
  // Advances to `elapsed` since the switch (never back).
  void AdvanceTo(Clock::duration elapsed);
  // The time since the switch.
  Clock::duration Elapsed() const;

  // Whether seam timers have begun `count` waits (or more) for `elapsed` since the switch
  // (the code under test has armed that limit), waiting up to `limit` of real time for it.
  bool AwaitArmed(Clock::duration elapsed, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

 private:
  Clock::time_point start_;
};

}  // namespace korva::net
