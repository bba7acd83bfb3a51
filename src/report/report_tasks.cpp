#include "report/report_tasks.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/logger.h"

namespace korva::report {

namespace {
constexpr const char* kTag = "[BandwidthCollector]doReportDataUsage";
}

// One report in flight. Its call races a timer that never fires by itself: dropping the
// report moves the timer's expiry to the past, which ends a wait in progress or one not
// begun yet, and the race then cancels the call.
struct reportTasks::task {
  task(net::asio::io_context& ctx, std::string n)
      : name(std::move(n)), strand(net::asio::make_strand(ctx)), drop(strand) {
    drop.expires_at(net::asio::steady_timer::time_point::max());
  }
  const std::string name;  // the collector's
  net::asio::strand<net::asio::io_context::executor_type> strand;
  net::asio::steady_timer drop;  // on the strand
};

reportTasks::reportTasks(size_t limit, net::asio::io_context& ctx)
    : limit_(std::max<size_t>(limit, 1)), ctx_(ctx) {}

reportTasks& ProcessReportTasks() {
  static auto* tasks = new reportTasks();  // reports may be in flight until exit
  return *tasks;
}

size_t reportTasks::InFlight() {
  std::lock_guard g(table_->mu);
  return table_->inFlight.size();
}

uint64_t reportTasks::Dropped() {
  std::lock_guard g(table_->mu);
  return table_->dropped;
}

void reportTasks::drop(const std::shared_ptr<task>& t) {
  net::asio::post(t->strand, [t] { t->drop.expires_after(net::Duration::zero()); });
}

void reportTasks::Send(const QuibAgentClientWrapper& agent, std::string name, MediaReportDataUsageReq req) {
  auto t = std::make_shared<task>(ctx_, std::move(name));
  std::shared_ptr<task> oldest;
  uint64_t dropped = 0;
  bool logDrop = false;
  {
    std::lock_guard g(table_->mu);
    if (table_->inFlight.size() >= limit_) {
      oldest = std::move(table_->inFlight.front());
      table_->inFlight.pop_front();
      dropped = ++table_->dropped;
      // One line a second at most, however fast reports are dropped.
      const auto now = std::chrono::steady_clock::now();
      if (now - table_->lastDropLog >= std::chrono::seconds(1)) {
        table_->lastDropLog = now;
        logDrop = true;
      }
    }
    table_->inFlight.push_back(t);
  }
  if (oldest) {
    drop(oldest);
    if (logDrop) {
      klog::Warnf("%s %s ReportDataUsage dropped, %d reports in flight to the agent, %d dropped so far", kTag,
                  oldest->name, limit_, dropped);
    }
  }
  net::Spawn(
      t->strand,
      [tbl = table_, t, agent = &agent, req = std::move(req)]() -> net::awaitable<void> {
        using namespace net::asio::experimental::awaitable_operators;
        MediaReportDataUsageResp resp;
        auto r = co_await (agent->ReportDataUsage(req, resp) || t->drop.async_wait(net::kNoThrow));
        {
          std::lock_guard g(tbl->mu);
          auto it = std::find(tbl->inFlight.begin(), tbl->inFlight.end(), t);
          if (it != tbl->inFlight.end()) tbl->inFlight.erase(it);
        }
        if (r.index() == 0) {
          if (const Error& e = std::get<0>(r))
            klog::Warnf("%s ReportDataUsage failed, %s, %s", kTag, t->name, e);
        }
      },
      kTag);
}

net::awaitable<size_t> reportTasks::Drain(net::Duration limit, std::function<bool()> busy) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  net::asio::steady_timer pause(co_await net::asio::this_coro::executor);
  // Polled: this runs once, at shutdown.
  while (std::chrono::steady_clock::now() < deadline && (InFlight() > 0 || (busy && busy()))) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(net::kNoThrow);
  }
  std::deque<std::shared_ptr<task>> left;
  {
    std::lock_guard g(table_->mu);
    left.swap(table_->inFlight);
    table_->dropped += left.size();
  }
  for (const auto& t : left) drop(t);
  co_return left.size();
}

}  // namespace korva::report
