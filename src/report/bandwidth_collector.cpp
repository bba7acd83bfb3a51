#include "report/bandwidth_collector.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <charconv>
#include <system_error>

#include "config/service_config.h"
#include "logging/format.h"
#include "logging/logger.h"

namespace korva::report {

namespace {

// Collectors started whose task has not ended yet (their end report not sent yet).
std::atomic<int64_t> gRunningCollectors{0};

class SteadyTicker : public Ticker {
 public:
  SteadyTicker(net::asio::any_io_executor ex, net::Duration period)
      : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now() + period) {}

  net::awaitable<void> Wait() override {
    timer_.expires_at(next_);
    co_await timer_.async_wait(net::kNoThrow);
    auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

 private:
  net::asio::steady_timer timer_;
  net::Duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> NewSteadyTicker(net::asio::any_io_executor ex, net::Duration period) {
  return std::make_unique<SteadyTicker>(std::move(ex), period);
}

Result<double> SampleKbps(uint64_t bytes) {
  uint64_t bitsPerSecond = bytes * 8 / BandwidthCollector::kSamplePeriodSeconds;
  double kbps = static_cast<double>(bitsPerSecond) / 1000;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kbps, std::chars_format::fixed, 3);
  if (ec != std::errc()) return Errorf("format %v kbps: %s", kbps, std::make_error_code(ec).message());
  double rounded = 0;
  auto [parsed, ec2] = std::from_chars(buf, end, rounded);
  if (ec2 != std::errc() || parsed != end) {
    return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", std::string(buf, end));
  }
  return rounded;
}

BandwidthCollector::BandwidthCollector(std::string name, std::string deviceID, int64_t channelID,
                                       std::string userID, std::string subclassType)
    : name_(std::move(name)),
      deviceID_(std::move(deviceID)),
      channelID_(channelID),
      userID_(std::move(userID)),
      subclassType_(std::move(subclassType)),
      strand_(net::asio::make_strand(net::IoContext())) {}

std::shared_ptr<BandwidthCollector> NewBandwidthCollector(std::string name, std::string deviceID,
                                                          int64_t channelID, std::string userID,
                                                          std::string subclassType) {
  return std::make_shared<BandwidthCollector>(std::move(name), std::move(deviceID), channelID,
                                              std::move(userID), std::move(subclassType));
}

void BandwidthCollector::Start() {
  if (started_.exchange(true)) return;
  gRunningCollectors.fetch_add(1);
  // The stop reaches the task through its cancellation slot: the tick it waits for is
  // cancelled. (A race of the tick against a stop timer would hold a coroutine for each
  // side, and the race's own, for every session's whole life.)
  // The completion holds the collector for the task; the slot's state lives in the
  // collector, so it is let go only after the task's coroutine stack is gone (a handler
  // posted after this one).
  net::asio::co_spawn(strand_, run(),
                      net::asio::bind_cancellation_slot(
                          stop_.slot(), [ex = strand_, keep = std::shared_ptr<void>(shared_from_this())](
                                            std::exception_ptr e) mutable {
                            if (e) net::LogTaskException("[BandwidthCollector]Start", e);
                            net::asio::post(ex, [last = std::move(keep)] {});
                          }));
}

void BandwidthCollector::Stop() {
  net::asio::post(strand_, [self = shared_from_this()] {
    self->stopRequested_ = true;
    // Only a task inside its tick wait is cancelled: one that has not begun yet would
    // take the cancellation at its first step and end without its end report.
    if (self->ticking_) self->stop_.emit(net::asio::cancellation_type::terminal);
  });
}

net::awaitable<void> BandwidthCollector::run() {
  try {
    co_await collect();
  } catch (const std::exception& e) {
    // The session's entry must not stay in the node's load after its collector died.
    stats->ReportBandwidthEnd(name_);
    klog::Errorf("%s %s failed, catch exception: %s", "[BandwidthCollector]Start", name_, e.what());
  }
  gRunningCollectors.fetch_sub(1);
}

void BandwidthCollector::logMax(double maxKbps) const {
  if (maxKbps > 0) klog::Infoln("[BandwidthCollector]doSendMsg", name_, maxKbps, "kbps");
}

net::awaitable<void> BandwidthCollector::collect() {
  lastReportTime_ = now();
  lastReportTimeStr_ = FormatRFC3339Local(lastReportTime_);
  auto ex = co_await net::asio::this_coro::executor;
  // A stop cancels the tick's wait and nothing else: the end report still goes out.
  co_await net::asio::this_coro::throw_if_cancelled(false);
  std::unique_ptr<Ticker> ticker =
      newTicker ? newTicker(ex) : NewSteadyTicker(ex, std::chrono::seconds(kSamplePeriodSeconds));
  doSendMsg(ReportKind::kStart, 0);

  uint64_t previousTotal = 0;
  uint64_t reportedTotal = 0;
  int samples = 0;
  double maxKbps = 0;
  while (!stopRequested_) {
    ticking_ = true;
    co_await ticker->Wait();
    ticking_ = false;
    if (stopRequested_) break;

    uint64_t t = total.load();
    Result<double> kbps = SampleKbps(t - previousTotal);
    if (!kbps.ok()) {
      klog::Warnf("%s failed, %s, %s", "[BandwidthCollector]Start", name_, kbps.error());
      continue;
    }
    if (kbps.value() > maxKbps) maxKbps = kbps.value();
    stats->ReportBandwidth(name_, maxKbps);
    if (++samples % kSamplesPerReport == 0) {
      doSendMsg(ReportKind::kPeriodic, t - reportedTotal);
      logMax(maxKbps);
      maxKbps = 0;
      reportedTotal = t;
    }
    previousTotal = t;
  }

  stats->ReportBandwidthEnd(name_);
  logMax(maxKbps);
  doSendMsg(ReportKind::kEnd, total.load() - reportedTotal);
  klog::Warnf("%s exit, %s", "[BandwidthCollector]Start", name_);
}

void BandwidthCollector::doSendMsg(ReportKind kind, uint64_t payload) {
  const config::ServiceConfig& cfg = config::Global();
  if (!cfg.EnabelReportBandwidth) return;
  int64_t n = now();
  int64_t interval = n - lastReportTime_;
  if (kind != ReportKind::kStart && interval <= 0) return;

  const bool live = subclassType_ == "live";
  MediaReportDataUsageReq req;
  req.DeviceID = deviceID_;
  req.ChannelID = channelID_;
  req.TenantID = tenantID_;
  req.PrototypeType = protocolType_;
  req.StreamType = streamType_;
  if (!live) {
    req.PlayType = "deviceVod";
  } else if (kind == ReportKind::kStart) {
    req.PlayType = "live,start";
  } else if (kind == ReportKind::kPeriodic) {
    req.PlayType = "live";
  } else {
    req.PlayType = "live,end";
  }
  req.IdcID = cfg.IDCID;
  req.ServiceID = cfg.HardwareAddrList.empty() ? std::string() : cfg.HardwareAddrList.front();
  req.ServiceName = "korva";
  req.Payload = static_cast<int64_t>(payload);
  req.Interval = interval;
  req.StreamUuid = userID_;
  req.StartTime = lastReportTimeStr_;
  if (live && kind == ReportKind::kStart) {
    // Start and end are both the collector's start; the next period begins there too.
    req.Payload = 0;
    req.Interval = 0;
    req.EndTime = lastReportTimeStr_;
  } else {
    req.EndTime = FormatRFC3339Local(n);
    lastReportTime_ = n;
    lastReportTimeStr_ = req.EndTime;
  }

  reports->Send(*agent, name_, std::move(req));
}

int64_t RunningBandwidthCollectors() {
  return gRunningCollectors.load();
}

}  // namespace korva::report
