// The usage reports on their way to the agent, each sent from a task of its own so that a
// collector never waits for the agent. A slow or stuck agent must not gather tasks and
// descriptors without end: at most `limit` reports are in flight, and one more drops the
// oldest (its call is cancelled and its connection closed), counted and logged. At
// shutdown the reports in flight get a bounded time to arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/async.h"
#include "report/quib_agent_api.h"

namespace korva::report {

inline constexpr size_t kMaxReportsInFlight = 1000;

class reportTasks {
 public:
  explicit reportTasks(size_t limit = kMaxReportsInFlight, net::asio::io_context& ctx = net::IoContext());
  // The reports still in flight end on their own (dropped or not); their tasks keep what
  // they use.
  reportTasks(const reportTasks&) = delete;
  reportTasks& operator=(const reportTasks&) = delete;

  // Sends the report of collector `name` through `agent` (which must outlive the call);
  // a failure is logged. Returns at once.
  void Send(const QuibAgentClientWrapper& agent, std::string name, MediaReportDataUsageReq req);

  size_t InFlight();
  // Reports dropped so far because `limit` others were in flight, or left at a drain.
  uint64_t Dropped();

  // Waits until no report is in flight and `busy` (when given) says false, or until
  // `limit` has passed; then drops the reports still in flight and returns their number.
  net::awaitable<size_t> Drain(net::Duration limit, std::function<bool()> busy = {});

 private:
  struct task;
  struct table {
    std::mutex mu;
    std::deque<std::shared_ptr<task>> inFlight;  // oldest first
    uint64_t dropped = 0;
    std::chrono::steady_clock::time_point lastDropLog{};
  };
  static void drop(const std::shared_ptr<task>& t);

  const size_t limit_;
  net::asio::io_context& ctx_;
  const std::shared_ptr<table> table_ = std::make_shared<table>();
};

// The process's reports, created on first use and never destroyed.
reportTasks& ProcessReportTasks();

}  // namespace korva::report
