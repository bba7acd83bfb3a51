/*
 * Runs each collector as a chain of short callbacks on one strand: begin sends the start report,
 * then waitForTick and takeSample alternate until finish. The ticks own a reference to a collector
 * while it waits, and waiting_ tells Sample and Stop whether it does. Since the steps run one at a
 * time on the strand, the sampling fields need no lock; only the byte total and the started flag
 * are atomic. The steps go through guarded, so an exception ends one collector and leaves the
 * shared timer to the others.
 */
#include "report/bandwidth_collector.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "config/service_config.h"
#include "logging/format.h"
#include "logging/logger.h"

namespace korva::report {

namespace {

// Collectors started whose task has not ended yet (their end report not sent yet).
std::atomic<int64_t> gRunningCollectors{0};

// The collectors waiting for a tick, soonest first, under one timer.
class SteadyTicks final : public SampleTicks {
 public:
  explicit SteadyTicks(net::Duration period)
      : strand_(net::asio::make_strand(net::IoContext())), timer_(strand_), period_(period) {}

  net::asio::any_io_executor Executor() override { return strand_; }

  void Wait(std::shared_ptr<BandwidthCollector> c) override {
    // A zero nextTick marks a collector that has not waited before; later calls find the tick that
    // fire has set.
    if (c->nextTick == Clock::time_point()) c->nextTick = Clock::now() + period_;
    const Clock::time_point due = c->nextTick;
    // Read before the move below empties c. As part of the key, the pointer keeps apart collectors
    // that are due at the same instant.
    BandwidthCollector* key = c.get();
    waiting_.emplace(std::make_pair(due, key), std::move(c));
    // During fire the timer is left alone, as fire arms it once its loop is done. Otherwise it
    // moves only for a tick earlier than the armed one.
    if (!firing_ && (!armed_ || due < armedAt_)) arm(due);
  }

  // Looks the entry up by nextTick, which must therefore not change while c is in the map. The
  // timer stays armed; when it finds nothing due, fire arms it for the next entry, if there is
  // one.
  void Cancel(BandwidthCollector& c) override { waiting_.erase({c.nextTick, &c}); }

 private:
  using Clock = net::Clock;

  void arm(Clock::time_point due) {
    armed_ = true;
    armedAt_ = due;
    // A new expiry cancels the wait before it (its handler then does nothing).
    timer_.expires_at(due);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) fire();
    });
  }

  void fire() {
    armed_ = false;
    firing_ = true;
    const Clock::time_point now = Clock::now();
    while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
      // Taken out of the map before Sample, which puts the collector back through Wait under its
      // new tick. The local pointer keeps it alive meanwhile.
      std::shared_ptr<BandwidthCollector> c = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
      c->nextTick += period_;
      // With a 5-second period, a tick due at 10 s but handled at 12 s is followed by one at 15 s.
      // Handled at 17 s, it finds 15 s gone as well, and the next is at 22 s. The new tick thus
      // lies after now, which lets the loop end.
      if (c->nextTick <= now) c->nextTick = now + period_;
      c->Sample();
    }
    firing_ = false;
    if (!waiting_.empty()) arm(waiting_.begin()->first.first);
  }

  net::asio::strand<net::asio::io_context::executor_type> strand_;
  net::Timer timer_;
  const net::Duration period_;
  // By tick, then by collector.
  std::map<std::pair<Clock::time_point, BandwidthCollector*>, std::shared_ptr<BandwidthCollector>> waiting_;
  bool armed_ = false;
  Clock::time_point armedAt_{};
  bool firing_ = false;
};

}  // namespace

std::unique_ptr<SampleTicks> NewSteadyTicks(net::Duration period) {
  return std::make_unique<SteadyTicks>(period);
}

SampleTicks& ProcessSampleTicks() {
  // Never destroyed: collectors may still wait in it while the process exits.
  static SampleTicks* ticks = NewSteadyTicks(BandwidthCollector::kSamplePeriod).release();
  return *ticks;
}

Result<double> SampleKbps(uint64_t bytes) {
  constexpr auto kPeriodSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(BandwidthCollector::kSamplePeriod).count();
  // The division drops the fraction of a bit: 1001 bytes are 8008 bits, 1601 bits per second and
  // 1.601 kbps.
  uint64_t bitsPerSecond = bytes * 8 / kPeriodSeconds;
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
      subclassType_(std::move(subclassType)) {}

std::shared_ptr<BandwidthCollector> NewBandwidthCollector(std::string name, std::string deviceID,
                                                          int64_t channelID, std::string userID,
                                                          std::string subclassType) {
  return std::make_shared<BandwidthCollector>(std::move(name), std::move(deviceID), channelID,
                                              std::move(userID), std::move(subclassType));
}

void BandwidthCollector::Start() {
  // The exchange lets one caller through even when two race; a second begin would count the
  // collector twice.
  if (started_.exchange(true)) return;
  // Counted before the post, so that a collector whose begin is still queued is already seen as
  // running.
  gRunningCollectors.fetch_add(1);
  net::asio::post(ticks->Executor(), [self = shared_from_this()] { self->guarded([&] { self->begin(); }); });
}

void BandwidthCollector::Stop() {
  net::asio::post(ticks->Executor(), [self = shared_from_this()] {
    self->stopRequested_ = true;
    // One that has not sent its start report yet ends right after it.
    if (self->waiting_) {
      // Once this is cleared, a second Stop finds nothing to end, and finish is not run again.
      self->waiting_ = false;
      self->ticks->Cancel(*self);
      self->guarded([&] { self->finish(); });
    }
  });
}

void BandwidthCollector::Sample() {
  // A collector that ended while it waited is done with its ticks.
  if (!waiting_) return;
  waiting_ = false;
  guarded([this] { takeSample(); });
}

// An exception leaving Sample would also cut fire short with firing_ still set, and Wait would
// then arm the timer for no collector.
template <class Step>
void BandwidthCollector::guarded(Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // The session's entry must not stay in the node's load after its collector died.
    stats->ReportBandwidthEnd(name_);
    klog::Errorf("%s %s failed, catch exception: %s", "[BandwidthCollector]Start", name_, e.what());
    ended();
  }
}

void BandwidthCollector::ended() {
  if (ended_) return;
  ended_ = true;
  // Needed when Wait itself threw after waiting_ was set: Sample and Stop then leave the ended
  // collector alone.
  waiting_ = false;
  gRunningCollectors.fetch_sub(1);
}

void BandwidthCollector::logMax(double maxKbps) const {
  if (maxKbps > 0) klog::Infoln("[BandwidthCollector]doSendMsg", name_, maxKbps, "kbps");
}

void BandwidthCollector::begin() {
  lastReportTime_ = now();
  doSendMsg(ReportKind::kStart, 0);
  if (stopRequested_) {
    finish();
    return;
  }
  waitForTick();
}

void BandwidthCollector::waitForTick() {
  waiting_ = true;
  ticks->Wait(shared_from_this());
}

void BandwidthCollector::takeSample() {
  // Read once, since the session may add bytes during this step; they fall into the next sample,
  // and both differences below start from the same value.
  uint64_t t = total.load();
  Result<double> kbps = SampleKbps(t - previousTotal_);
  if (!kbps.ok()) {
    klog::Warnf("%s failed, %s, %s", "[BandwidthCollector]Start", name_, kbps.error());
    waitForTick();
    return;
  }
  if (kbps.value() > maxKbps_) maxKbps_ = kbps.value();
  stats->ReportBandwidth(name_, maxKbps_);
  if (++samples_ % kSamplesPerReport == 0) {
    doSendMsg(ReportKind::kPeriodic, t - reportedTotal_);
    logMax(maxKbps_);
    // The table keeps the old maximum until the next sample replaces it with the first value of
    // the new period.
    maxKbps_ = 0;
    reportedTotal_ = t;
  }
  previousTotal_ = t;
  waitForTick();
}

void BandwidthCollector::finish() {
  stats->ReportBandwidthEnd(name_);
  logMax(maxKbps_);
  // The bytes since the last periodic report: with a total of 900 and 700 already reported, the
  // payload is 200.
  doSendMsg(ReportKind::kEnd, total.load() - reportedTotal_);
  klog::Warnf("%s exit, %s", "[BandwidthCollector]Start", name_);
  ended();
}

void BandwidthCollector::doSendMsg(ReportKind kind, uint64_t payload) {
  const config::ServiceConfig& cfg = config::Global();
  if (!cfg.EnabelReportBandwidth) return;
  int64_t n = now();
  int64_t interval = n - lastReportTime_;
  // The start report is exempt because begin sets lastReportTime_ just before it, which usually
  // makes its interval 0.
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
  req.StartTime = FormatRFC3339Local(lastReportTime_);
  if (live && kind == ReportKind::kStart) {
    // Start and end are both the collector's start; the next period begins there too.
    req.Payload = 0;
    req.Interval = 0;
    req.EndTime = req.StartTime;
  } else {
    req.EndTime = FormatRFC3339Local(n);
    // The next interval begins where this one ended: reports at 160 and 220 after a start at 100
    // cover 60 seconds each.
    lastReportTime_ = n;
  }

  reports->Send(*agent, name_, std::move(req));
}

int64_t RunningBandwidthCollectors() {
  return gRunningCollectors.load();
}

}  // namespace korva::report
