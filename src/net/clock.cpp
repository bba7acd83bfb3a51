#include "net/clock.h"

#include <algorithm>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "net/async.h"

namespace korva::net {

namespace clock_detail {
std::atomic<bool> gManual{false};
std::atomic<Clock::rep> gManualNow{0};
std::atomic<Clock::rep> gOffset{0};
}  // namespace clock_detail

namespace {

class ManualTimeWatch;
std::mutex gWatchMu;
std::vector<ManualTimeWatch*>& Watches() {
  static auto* w = new std::vector<ManualTimeWatch*>();  // never destroyed: contexts may outlive statics
  return *w;
}

// Lives in every io_context that had a seam timer made while the time was manual, until the
// context shuts down; Advance pokes it.
class ManualTimeWatch final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ManualTimeWatch(asio::io_context& ctx) : service(ctx), io_(ctx) {}
  ~ManualTimeWatch() override { forget(); }
  // Once use_service has returned it, not in the constructor: when two threads ask at once,
  // asio makes a second one and drops it under its registry's lock, and gWatchMu must never
  // be taken under that lock (PokeAll holds gWatchMu while it asks a context's scheduler,
  // whose lock is held while the registry's is taken).
  void Register() {
    if (registered_.exchange(true)) return;
    std::lock_guard g(gWatchMu);
    Watches().push_back(this);
  }
  void shutdown() override { forget(); }
  bool Stopped() const { return io_.stopped(); }

  // Under gWatchMu. The reactor sets its wake-up from the earliest expiry of all its timers,
  // read against the clock, only when a timer becomes the earliest of its queue: a wait that
  // is due at once makes it read the clock again, and fire what the advance made due. The
  // poke's own handler is queued with those of the timers due; `done` is told when it runs.
  void Poke(std::shared_ptr<std::promise<void>> done) {
    auto t = std::make_shared<TimerBase>(io_.get_executor());
    t->expires_at(Clock::time_point::min());
    t->async_wait([t, done = std::move(done)](const boost::system::error_code&) { done->set_value(); });
  }

 private:
  void forget() {
    if (!registered_.exchange(false)) return;
    std::lock_guard g(gWatchMu);
    auto& w = Watches();
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
  }

  asio::io_context& io_;
  std::atomic<bool> registered_{false};
};

asio::execution_context::id ManualTimeWatch::id;

Clock::rep SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Pokes every watched context and waits until each has taken the poke up (a context that
// nobody runs is not waited for long).
void PokeAll() {
  std::vector<std::future<void>> taken;
  {
    std::lock_guard g(gWatchMu);
    for (ManualTimeWatch* w : Watches()) {
      if (w->Stopped()) continue;
      auto done = std::make_shared<std::promise<void>>();
      taken.push_back(done->get_future());
      w->Poke(std::move(done));
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& f : taken) f.wait_until(end);
}

// The expiries of the seam waits begun while the time is manual.
std::mutex gWaitsMu;
std::condition_variable gWaitsCv;
std::vector<Clock::time_point>& Waits() {
  static auto* w = new std::vector<Clock::time_point>();
  return *w;
}

}  // namespace

void clock_detail::Watch(const asio::any_io_executor& ex) {
  if (asio::io_context* io = IoContextOf(ex)) asio::use_service<ManualTimeWatch>(*io).Register();
}

void clock_detail::NoteWait(Clock::time_point expiry) {
  {
    std::lock_guard g(gWaitsMu);
    Waits().push_back(expiry);
  }
  gWaitsCv.notify_all();
}

ManualTime::ManualTime() {
  using namespace clock_detail;
  {
    std::lock_guard g(gWaitsMu);
    Waits().clear();
  }
  start_ = Clock::now();
  gManualNow.store(start_.time_since_epoch().count(), std::memory_order_release);
  gManual.store(true, std::memory_order_release);
  // Its timers may have been made before the switch (the sampling ticks).
  if (IoThreadsRunning()) {
    for (size_t i = 0; i < IoShardCount(); ++i) asio::use_service<ManualTimeWatch>(IoShard(i)).Register();
  }
}

ManualTime::~ManualTime() {
  using namespace clock_detail;
  // The steady clock never reads less than the manual time did: deadlines taken under the
  // manual time stay in order.
  const Clock::rep ahead = gManualNow.load(std::memory_order_acquire) - SteadyNow();
  gOffset.store(std::max(gOffset.load(std::memory_order_relaxed), ahead), std::memory_order_relaxed);
  gManual.store(false, std::memory_order_release);
  PokeAll();
}

void ManualTime::Advance(Clock::duration d) {
  if (d > Clock::duration::zero()) clock_detail::gManualNow.fetch_add(d.count(), std::memory_order_acq_rel);
  PokeAll();
}

Clock::duration ManualTime::Elapsed() const {
  return Clock::now() - start_;
}

void ManualTime::AdvanceTo(Clock::duration elapsed) {
  Advance(elapsed - Elapsed());
}

bool ManualTime::AwaitArmed(Clock::duration elapsed, size_t count, std::chrono::milliseconds limit) const {
  const Clock::time_point at = start_ + elapsed;
  std::unique_lock g(gWaitsMu);
  return gWaitsCv.wait_for(g, limit, [&] {
    const auto& w = Waits();
    return static_cast<size_t>(std::count(w.begin(), w.end(), at)) >= count;
  });
}

}  // namespace korva::net
