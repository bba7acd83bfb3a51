// Per-session bandwidth collection and data-usage reports.
//
// A sending session owns one BandwidthCollector and adds every byte it delivers to
// `total`. The collector's task samples `total` every 5 seconds, keeps the highest
// bandwidth since its last report in BandwidthStats (the node's load), and reports the
// session's usage to the agent when it starts, every 12th sample (a minute) and when it
// stops. Each report is sent from a task of its own (reportTasks, which bounds how many
// are in flight), so the collector never waits for the agent.
//
//   auto c = NewBandwidthCollector(name, deviceID, channelID, userID, "live");
//   c->SetTenantID(t); c->SetProtocolType("zlmp"); c->SetStreamType(s);
//   c->Start();
//   c->total += n;   // after each successful send of n bytes
//   c->Stop();       // once, when the sending ends; does not wait
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "report/bandwidth_stats.h"
#include "report/quib_agent_api.h"
#include "report/report_tasks.h"
#include "report/report_time.h"

namespace korva::report {

// The sampling ticks of a collector; a seam for tests.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Completes at the next tick. A stop of the collector cancels the wait, so it must end
  // promptly when cancelled.
  virtual net::awaitable<void> Wait() = 0;
};
using TickerFactory = std::function<std::unique_ptr<Ticker>(net::asio::any_io_executor)>;

// Ticks every `period` at a fixed rate from its creation; ticks missed by a slow
// receiver are dropped, not bunched.
std::unique_ptr<Ticker> NewSteadyTicker(net::asio::any_io_executor ex, net::Duration period);

// The bandwidth in kbps of `bytes` delivered in one 5-second period: bytes * 8 / 5 in
// integer arithmetic, over 1000, rounded to three decimals.
Result<double> SampleKbps(uint64_t bytes);

class BandwidthCollector : public std::enable_shared_from_this<BandwidthCollector> {
 public:
  static constexpr int64_t kSamplePeriodSeconds = 5;
  static constexpr int kSamplesPerReport = 60 / kSamplePeriodSeconds;

  // Use NewBandwidthCollector.
  BandwidthCollector(std::string name, std::string deviceID, int64_t channelID, std::string userID,
                     std::string subclassType);
  BandwidthCollector(const BandwidthCollector&) = delete;
  BandwidthCollector& operator=(const BandwidthCollector&) = delete;

  // Set before Start.
  void SetTenantID(std::string tenantID) { tenantID_ = std::move(tenantID); }
  void SetProtocolType(std::string protocolType) { protocolType_ = std::move(protocolType); }
  void SetStreamType(int64_t streamType) { streamType_ = streamType; }

  // Starts the collector's task and returns at once; a second call does nothing.
  void Start();
  // Ends the collector: the task removes the session from BandwidthStats and sends the
  // end report. Never blocks and does not wait for the task; a stop before Start is
  // taken at the task's first wait.
  void Stop();

  const std::string& Name() const { return name_; }

  // Bytes delivered to the client so far; the session adds to it.
  std::atomic<uint64_t> total{0};

  // Seams for tests, set before Start: the clock (Unix seconds), the ticker, the
  // table fed and the agent reported to.
  std::function<int64_t()> now = UnixNow;
  TickerFactory newTicker;  // empty: a 5-second steady ticker
  BandwidthStats* stats = &GlobalBandwidthStats();
  const QuibAgentClientWrapper* agent = &DefaultQuibAgentClient();
  reportTasks* reports = &ProcessReportTasks();

 private:
  enum class ReportKind { kStart, kPeriodic, kEnd };

  net::awaitable<void> run();
  net::awaitable<void> collect();
  void doSendMsg(ReportKind kind, uint64_t payload);
  void logMax(double maxKbps) const;

  const std::string name_;
  const std::string deviceID_;
  const int64_t channelID_;
  const std::string userID_;
  std::string tenantID_;
  std::string protocolType_;
  int64_t streamType_ = 0;
  const std::string subclassType_;
  // Changed only while the collector task builds a report.
  int64_t lastReportTime_ = 0;
  std::string lastReportTimeStr_;

  // The collector's task and its stop run on this strand. Stop sets the flag and
  // cancels the task's tick wait there through the task's cancellation slot, so a stop is
  // never lost whatever the task is doing at that moment (the flag is read after every
  // wait). (A buffered concurrent_channel would not do: in Boost 1.81 a cancelled receive
  // blocks the next try_send until another receive starts.)
  net::asio::strand<net::asio::io_context::executor_type> strand_;
  net::asio::cancellation_signal stop_;
  bool stopRequested_ = false;  // on the strand only
  bool ticking_ = false;        // on the strand only: the task waits for a tick
  std::atomic<bool> started_{false};
};

std::shared_ptr<BandwidthCollector> NewBandwidthCollector(std::string name, std::string deviceID,
                                                          int64_t channelID, std::string userID,
                                                          std::string subclassType);

// Collectors started whose task has not ended, that is whose end report is still to be
// handed to the reports in flight (for the shutdown's drain).
int64_t RunningBandwidthCollectors();

}  // namespace korva::report
