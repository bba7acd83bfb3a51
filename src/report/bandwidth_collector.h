// Per-session bandwidth collection and data-usage reports.
//
// A sending session owns one BandwidthCollector and adds every byte it delivers to
// `total`. The collector's task samples `total` every 5 seconds, keeps the highest
// bandwidth since its last report in BandwidthStats (the node's load), and reports the
// session's usage to the agent when it starts, every 12th sample (a minute) and when it
// stops. Each report is sent from a task of its own (reportTasks, which bounds how many
// are in flight), so the collector never waits for the agent. The samples of all
// collectors come from one timer (SampleTicks), each collector keeping the 5-second phase
// of its own start: a session holds no task of its own for them.
//
//   auto c = NewBandwidthCollector(name, deviceID, channelID, userID, "live");
//   c->SetTenantID(t); c->SetProtocolType("zlmp"); c->SetStreamType(s);
//   c->Start();
//   c->total += n;   // after each successful send of n bytes
//   c->Stop();       // once, when the sending ends; does not wait
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/clock.h"
#include "report/bandwidth_stats.h"
#include "report/quib_agent_api.h"
#include "report/report_tasks.h"
#include "report/report_time.h"

namespace korva::report {

class BandwidthCollector;

// The sampling ticks of collectors; a seam for tests. A collector's start, samples and stop
// all run on the ticks' executor (a strand), one at a time.
class SampleTicks {
 public:
  virtual ~SampleTicks() = default;
  virtual net::asio::any_io_executor Executor() = 0;
  // On the executor: calls c->Sample() at c's next tick, once. The first tick comes one
  // period after the first call for c.
  virtual void Wait(std::shared_ptr<BandwidthCollector> c) = 0;
  // On the executor: c, which waits, has ended; it is let go now, not at its tick (the
  // session's memory is returned once its sessions have ended).
  virtual void Cancel(BandwidthCollector& c) = 0;
};

// Ticks every `period` at a fixed rate from each collector's first wait; ticks missed by a
// late timer are dropped, not bunched. One timer of the clock seam serves every collector.
std::unique_ptr<SampleTicks> NewSteadyTicks(net::Duration period);
// The process's 5-second ticks, on the process context.
SampleTicks& ProcessSampleTicks();

// The bandwidth in kbps of `bytes` delivered in one 5-second period: bytes * 8 / 5 in
// integer arithmetic, over 1000, rounded to three decimals.
Result<double> SampleKbps(uint64_t bytes);

class BandwidthCollector : public std::enable_shared_from_this<BandwidthCollector> {
 public:
  static constexpr net::Duration kSamplePeriod = std::chrono::seconds(5);
  static constexpr net::Duration kReportPeriod = std::chrono::seconds(60);
  static constexpr int kSamplesPerReport = static_cast<int>(kReportPeriod / kSamplePeriod);

  // Use NewBandwidthCollector.
  BandwidthCollector(std::string name, std::string deviceID, int64_t channelID, std::string userID,
                     std::string subclassType);
  BandwidthCollector(const BandwidthCollector&) = delete;
  BandwidthCollector& operator=(const BandwidthCollector&) = delete;

  // Set before Start.
  void SetTenantID(std::string tenantID) { tenantID_ = std::move(tenantID); }
  void SetProtocolType(std::string protocolType) { protocolType_ = std::move(protocolType); }
  void SetStreamType(int64_t streamType) { streamType_ = streamType; }

  // Starts the collector (the start report, then its samples) and returns at once; a
  // second call does nothing.
  void Start();
  // Ends the collector: it removes the session from BandwidthStats and sends the end
  // report. Never blocks and does not wait; a stop before Start is taken once the start
  // report has gone.
  void Stop();
  // From the ticks, on their executor: one sample, then the wait for the next.
  void Sample();
  // The ticks' own record of the collector's phase (its next tick), on their executor.
  net::Clock::time_point nextTick{};

  const std::string& Name() const { return name_; }

  // Bytes delivered to the client so far; the session adds to it.
  std::atomic<uint64_t> total{0};

  // Seams for tests, set before Start: the clock (Unix seconds), the ticks, the table fed
  // and the agent reported to.
  std::function<int64_t()> now = UnixNow;
  SampleTicks* ticks = &ProcessSampleTicks();
  BandwidthStats* stats = &GlobalBandwidthStats();
  const QuibAgentClientWrapper* agent = &DefaultQuibAgentClient();
  reportTasks* reports = &ProcessReportTasks();

 private:
  enum class ReportKind { kStart, kPeriodic, kEnd };

  // On the ticks' executor.
  void begin();
  void takeSample();
  void waitForTick();
  void finish();
  // Runs a step; an exception ends the collector (logged, its entry out of the table).
  template <class Step>
  void guarded(Step&& step);
  void ended();  // once: out of the running count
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
  std::atomic<bool> started_{false};

  // On the ticks' executor only. A stop sets the flag; it ends the collector at once when
  // it waits for a tick (the tick then finds it ended), or else once the start report has
  // gone.
  bool stopRequested_ = false;
  bool waiting_ = false;  // for a tick
  bool ended_ = false;
  int samples_ = 0;
  uint64_t previousTotal_ = 0;
  uint64_t reportedTotal_ = 0;
  double maxKbps_ = 0;  // the highest sample since the last report
  int64_t lastReportTime_ = 0;
};

std::shared_ptr<BandwidthCollector> NewBandwidthCollector(std::string name, std::string deviceID,
                                                          int64_t channelID, std::string userID,
                                                          std::string subclassType);

// Collectors started and not ended, that is whose end report is still to be handed to the
// reports in flight (for the shutdown's drain).
int64_t RunningBandwidthCollectors();

}  // namespace korva::report
