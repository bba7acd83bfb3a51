#include "report/bandwidth_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>

#include "net/clock.h"
#include "report_test_util.h"

namespace korva::report {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1797740130;  // 2026-12-20T12:15:30+08:00 in the tests' zone

// Drives a collector's time: the test hands over each tick with its clock reading, and
// the tick moves the clock as the collector takes it, so every reading the collector makes
// is known. A tick returns only once the collector has handled it.
class ManualTime : public SampleTicks {
 public:
  explicit ManualTime(int64_t start) : now_(start), strand_(net::asio::make_strand(TestContext())) {}

  int64_t Now() const { return now_.load(); }
  void Set(int64_t t) { now_.store(t); }

  // Hands one tick at `t` to the collector and waits until it has handled it.
  void Tick(int64_t t) {
    int before = Waits();
    std::shared_ptr<BandwidthCollector> c;
    {
      std::lock_guard lk(mu_);
      c = std::move(waiting_);
    }
    ASSERT_TRUE(c) << "no collector waits for a tick";
    std::promise<void> taken;
    net::asio::post(strand_, [&] {
      now_.store(t);
      c->Sample();
      taken.set_value();
    });
    taken.get_future().get();
    WaitForWaits(before + 1);
  }
  // Blocks until the collector has entered its n-th wait (all before it handled).
  void WaitForWaits(int n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waits_ >= n; })) << "collector stuck";
  }

  void Install(BandwidthCollector& c) {
    c.now = [this] { return Now(); };
    c.ticks = this;
  }

  net::asio::any_io_executor Executor() override { return strand_; }
  void Cancel(BandwidthCollector& c) override {
    std::lock_guard lk(mu_);
    if (waiting_.get() == &c) waiting_.reset();
  }
  void Wait(std::shared_ptr<BandwidthCollector> c) override {
    {
      std::lock_guard lk(mu_);
      waiting_ = std::move(c);
      ++waits_;
    }
    cv_.notify_all();
  }

 private:
  int Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

  std::atomic<int64_t> now_;
  net::asio::strand<net::asio::io_context::executor_type> strand_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<BandwidthCollector> waiting_;
  int waits_ = 0;
};

// One agent for the file; every test points the configuration at it.
class CollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new DevAgent(FreePort(), "collector-key"); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    TestContext();  // the collectors' ticks run on the process context's threads
    PointConfigAt(agent_->port(), "collector-key");
    config::ServiceConfig& cfg = config::Global();
    cfg.EnabelReportBandwidth = true;
    cfg.IDCID = "idc-7";
    cfg.HardwareAddrList = {"02:00:00:00:00:01", "02:00:00:00:00:02"};
    before_ = agent_->Requests().size();
  }

  // The user id tells the sessions' reports apart at the agent.
  std::shared_ptr<BandwidthCollector> NewCollector(const std::string& name, const std::string& mode,
                                                   const std::string& user, ManualTime& t) {
    auto c = NewBandwidthCollector(name, "dev-9", 2, user, mode);
    c->SetTenantID("tenant-3");
    c->SetProtocolType("wss");
    c->SetStreamType(1);
    c->stats = &stats_;
    t.Install(*c);
    return c;
  }

  // Stops `c` at `t` and waits until its task has ended.
  void StopAt(BandwidthCollector& c, ManualTime& time, int64_t t, LogCapture& log) {
    time.Set(t);
    c.Stop();
    ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, " + c.Name())) << log.Text();
  }

  // The reports of one session that reached the agent, oldest period first.
  std::vector<Json> Reports(const std::string& streamUuid, size_t want) {
    std::vector<Json> out;
    Eventually([&] {
      out.clear();
      auto all = agent_->Requests();
      for (size_t i = before_; i < all.size(); ++i) {
        if (all[i]["body"]["streamUuid"] == streamUuid) out.push_back(all[i]);
      }
      return out.size() >= want;
    });
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      return std::make_pair(ParseRFC3339(a["body"]["startTime"]), ParseRFC3339(a["body"]["endTime"])) <
             std::make_pair(ParseRFC3339(b["body"]["startTime"]), ParseRFC3339(b["body"]["endTime"]));
    });
    return out;
  }

  static DevAgent* agent_;
  BandwidthStats stats_;
  size_t before_ = 0;
};
DevAgent* CollectorTest::agent_ = nullptr;

TEST(SampleKbpsTest, IntegerBitsPerSecondThenThreeDecimals) {
  struct Case {
    uint64_t bytes;
    double kbps;
  } cases[] = {
      {0, 0},       {625, 1},     {1, 0.001},
      {4, 0.006},  // 32 / 5 = 6 bit/s: the remainder is dropped
      {626, 1.001}, {624, 0.998}, {12500000, 20000},
      {3, 0.004},
  };
  for (const Case& c : cases) {
    Result<double> got = SampleKbps(c.bytes);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.kbps) << c.bytes;
  }
}

// A live session of 90 s: "live,start" with nothing, one "live" report with the first
// minute's bytes, "live,end" with the last 30 s; the table keeps the highest 5-second
// figure since the last report, and loses the entry at the end.
TEST_F(CollectorTest, LiveSessionOfNinetySeconds) {
  LogCapture log;
  ManualTime time(kT0);
  auto c = NewCollector("live-1", "live", "user-live", time);
  c->Start();
  time.WaitForWaits(1);

  const uint64_t minute[12] = {625, 2500, 1250, 0, 625, 625, 625, 625, 625, 625, 625, 625};
  const double wantKept[12] = {1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  for (int i = 0; i < 12; ++i) {
    c->total += minute[i];
    time.Tick(kT0 + 5 * (i + 1));
    EXPECT_EQ(stats_.Get("live-1"), wantKept[i]) << "after sample " << i + 1;
  }
  for (int i = 12; i < 18; ++i) {
    c->total += 1250;
    time.Tick(kT0 + 5 * (i + 1));
    EXPECT_EQ(stats_.Get("live-1"), 2.0) << "a new period starts from nothing, after sample " << i + 1;
  }
  c->total += 100;  // after the last sample, before the end
  StopAt(*c, time, kT0 + 90, log);
  EXPECT_FALSE(stats_.Get("live-1").has_value());

  std::vector<Json> r = Reports("user-live", 3);
  ASSERT_EQ(r.size(), 3u);
  const std::string t0 = "2026-12-20T12:15:30+08:00", t60 = "2026-12-20T12:16:30+08:00",
                    t90 = "2026-12-20T12:17:00+08:00";
  struct Want {
    const char* playType;
    int64_t payload, interval;
    std::string start, end;
  } want[] = {
      {"live,start", 0, 0, t0, t0},
      {"live", 9375, 60, t0, t60},
      {"live,end", 6 * 1250 + 100, 30, t60, t90},
  };
  for (int i = 0; i < 3; ++i) {
    const Json& b = r[i]["body"];
    EXPECT_EQ(b["playType"], want[i].playType);
    EXPECT_EQ(b["payload"], want[i].payload) << want[i].playType;
    EXPECT_EQ(b["interval"], want[i].interval) << want[i].playType;
    EXPECT_EQ(b["startTime"], want[i].start) << want[i].playType;
    EXPECT_EQ(b["endTime"], want[i].end) << want[i].playType;
    EXPECT_EQ(b["deviceSn"], "dev-9");
    EXPECT_EQ(b["channelId"], 2);
    EXPECT_EQ(b["tenantId"], "tenant-3");
    EXPECT_EQ(b["prototypeType"], "wss");
    EXPECT_EQ(b["streamType"], 1);
    EXPECT_EQ(b["idcId"], "idc-7");
    EXPECT_EQ(b["serviceId"], "02:00:00:00:00:01");
    EXPECT_EQ(b["serviceName"], "korva");
    EXPECT_EQ(r[i]["path"], "/v1/media/data_usage/report");
    EXPECT_EQ(r[i]["auth"], "ok");
  }
  EXPECT_EQ(log.Count("[BandwidthCollector]doSendMsg live-1 4 kbps"), 1u) << log.Text();
  EXPECT_EQ(log.Count("[BandwidthCollector]doSendMsg live-1 2 kbps"), 1u) << log.Text();
  EXPECT_EQ(log.Count("WARN bandwidth_collector.cpp"), 1u) << "only the exit line: " << log.Text();
}

TEST_F(CollectorTest, VodReportsAreAllDeviceVod) {
  LogCapture log;
  ManualTime time(kT0);
  auto c = NewCollector("vod-1", "vod", "user-vod", time);
  c->Start();
  time.WaitForWaits(1);
  for (int i = 1; i <= 13; ++i) {
    c->total += 625;
    time.Tick(kT0 + 5 * i);
  }
  StopAt(*c, time, kT0 + 65, log);

  std::vector<Json> r = Reports("user-vod", 3);
  ASSERT_EQ(r.size(), 3u);
  const int64_t wantPayload[] = {0, 12 * 625, 625}, wantInterval[] = {0, 60, 5};
  const int64_t wantStart[] = {kT0, kT0, kT0 + 60}, wantEnd[] = {kT0, kT0 + 60, kT0 + 65};
  for (int i = 0; i < 3; ++i) {
    const Json& b = r[i]["body"];
    EXPECT_EQ(b["playType"], "deviceVod");
    EXPECT_EQ(b["payload"], wantPayload[i]);
    EXPECT_EQ(b["interval"], wantInterval[i]);
    EXPECT_EQ(ParseRFC3339(b["startTime"]), wantStart[i]);
    EXPECT_EQ(ParseRFC3339(b["endTime"]), wantEnd[i]);
  }
}

// A periodic or end report whose period would be 0 s or less is not sent; the start
// report always is.
TEST_F(CollectorTest, NoReportForAnEmptyPeriod) {
  struct Case {
    const char* mode;
    int ticks;
    int64_t stopAt;
    std::vector<std::string> want;
  } cases[] = {
      {"live", 12, kT0 + 60, {"live,start", "live"}},  // ends in the second of its last report
      {"vod", 0, kT0, {"deviceVod"}},                  // ends in the second it started
      {"live", 0, kT0 - 3, {"live,start"}},            // the clock went back
  };
  int n = 0;
  for (const Case& c : cases) {
    LogCapture log;
    ManualTime time(kT0);
    std::string user = "user-empty-" + std::to_string(++n);
    auto col = NewCollector("empty-" + std::to_string(n), c.mode, user, time);
    col->Start();
    time.WaitForWaits(1);
    for (int i = 1; i <= c.ticks; ++i) {
      col->total += 1000;
      time.Tick(kT0 + 5 * i);
    }
    col->total += 1000;
    StopAt(*col, time, c.stopAt, log);
    // Every report the collector made went out before its exit line: once none is in
    // flight, each has reached the agent, and one that should not come would be there.
    ASSERT_TRUE(Eventually([] { return ProcessReportTasks().InFlight() == 0; }));
    std::vector<Json> r = Reports(user, c.want.size());
    ASSERT_EQ(r.size(), c.want.size()) << c.mode << " " << c.ticks;
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i]["body"]["playType"], c.want[i]);
  }
}

// With reports switched off the collector only feeds the table; a failing agent is
// logged and changes nothing else.
TEST_F(CollectorTest, ReportsOffOrFailing) {
  {
    config::Global().EnabelReportBandwidth = false;
    LogCapture log;
    ManualTime time(kT0);
    auto c = NewCollector("off-1", "live", "user-off", time);
    c->Start();
    time.WaitForWaits(1);
    for (int i = 1; i <= 13; ++i) {
      c->total += 6250;
      time.Tick(kT0 + 5 * i);
    }
    EXPECT_EQ(stats_.Get("off-1"), 10.0);
    EXPECT_EQ(stats_.GetLatestTotalBindwidth(), 10.0);
    StopAt(*c, time, kT0 + 70, log);
    EXPECT_EQ(stats_.GetLatestTotalBindwidth(), 0.0);
    ASSERT_TRUE(Eventually([] { return ProcessReportTasks().InFlight() == 0; }));
    EXPECT_TRUE(Reports("user-off", 0).empty());
    config::Global().EnabelReportBandwidth = true;
  }
  {
    DevAgent failing(FreePort(), "collector-key", {"--http-status", "500"});
    PointConfigAt(failing.port(), "collector-key");
    LogCapture log;
    ManualTime time(kT0);
    auto c = NewCollector("fail-1", "vod", "user-fail", time);
    c->Start();
    time.WaitForWaits(1);
    EXPECT_TRUE(
        log.WaitFor("[BandwidthCollector]doReportDataUsage ReportDataUsage failed, fail-1, status 500"))
        << log.Text();
    c->total += 625;
    time.Tick(kT0 + 5);
    EXPECT_EQ(stats_.Get("fail-1"), 1.0);
    StopAt(*c, time, kT0 + 6, log);
    EXPECT_TRUE(log.WaitFor("ReportDataUsage failed, fail-1, status 500", 2)) << log.Text();
    EXPECT_EQ(failing.WaitRequests(2).size(), 2u);
  }
}

// A stop put on the queue before the task first waits is taken on that first wait.
TEST_F(CollectorTest, StopBeforeTheFirstTick) {
  LogCapture log;
  ManualTime time(kT0);
  auto c = NewCollector("early-1", "live", "user-early", time);
  c->Stop();
  c->Start();
  ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, early-1")) << log.Text();
  EXPECT_FALSE(stats_.Get("early-1").has_value());
  std::vector<Json> r = Reports("user-early", 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["body"]["playType"], "live,start");
}

// Many sessions at once: senders add from their own threads while the collectors
// sample, the registration sums the table and the stops come from yet another thread.
// Every byte is reported exactly once.
TEST_F(CollectorTest, ConcurrentSessionsReportEveryByteOnce) {
  constexpr int kSessions = 6;
  LogCapture log;
  std::vector<std::unique_ptr<ManualTime>> times;
  std::vector<std::shared_ptr<BandwidthCollector>> cs;
  for (int i = 0; i < kSessions; ++i) {
    times.push_back(std::make_unique<ManualTime>(kT0));
    cs.push_back(NewCollector("many-" + std::to_string(i), i % 2 ? "live" : "download",
                              "user-many-" + std::to_string(i), *times.back()));
    cs.back()->Start();
  }
  std::atomic<bool> done{false};
  std::thread summer([&] {
    while (!done.load()) {
      double sum = stats_.GetLatestTotalBindwidth();
      EXPECT_GE(sum, 0.0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.emplace_back([&, i] {
      times[i]->WaitForWaits(1);
      std::thread sender([&] {
        for (int k = 0; k < 2000; ++k) cs[i]->total.fetch_add(7 + i);
      });
      for (int t = 1; t <= 14; ++t) times[i]->Tick(kT0 + 5 * t);
      sender.join();
    });
  }
  for (auto& t : sessions) t.join();
  for (int i = 0; i < kSessions; ++i) {
    times[i]->Set(kT0 + 75);
    cs[i]->Stop();
  }
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, many-" + std::to_string(i))) << log.Text();
  }
  done = true;
  summer.join();
  EXPECT_EQ(stats_.GetLatestTotalBindwidth(), 0.0);
  for (int i = 0; i < kSessions; ++i) {
    std::vector<Json> r = Reports("user-many-" + std::to_string(i), 3);
    ASSERT_EQ(r.size(), 3u) << i;
    int64_t sum = 0;
    for (const Json& j : r) sum += j["body"]["payload"].get<int64_t>();
    EXPECT_EQ(sum, 2000 * (7 + i)) << i;
  }
}

// Runs everything posted to `ex` before this call (a collector's start: its first wait).
void Drain(net::asio::any_io_executor ex) {
  std::promise<void> done;
  net::asio::post(ex, [&] { done.set_value(); });
  done.get_future().wait();
}

// The process's ticker on the manual clock: samples at 5 s and 10 s after the start, not a
// millisecond before.
TEST_F(CollectorTest, TheProcessTickerSamplesEveryFiveSeconds) {
  net::ManualTime clock;
  auto c = NewBandwidthCollector("real-1", "dev-9", 2, "user-real", "live");
  c->stats = &stats_;
  c->total += 6250;
  c->Start();
  ASSERT_TRUE(clock.AwaitArmed(BandwidthCollector::kSamplePeriod));
  clock.AdvanceTo(5s - 1ms);
  Drain(c->ticks->Executor());
  EXPECT_FALSE(stats_.Get("real-1").has_value());
  clock.AdvanceTo(5s);
  ASSERT_TRUE(Eventually([&] { return stats_.Get("real-1").has_value(); }));
  EXPECT_EQ(stats_.Get("real-1"), 10.0);
  c->total += 12500;
  ASSERT_TRUE(clock.AwaitArmed(10s));
  clock.AdvanceTo(10s - 1ms);
  Drain(c->ticks->Executor());
  EXPECT_EQ(stats_.Get("real-1"), 10.0);
  clock.AdvanceTo(10s);
  EXPECT_TRUE(Eventually([&] { return stats_.Get("real-1") == 20.0; }));
  LogCapture log;
  c->Stop();
  ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, real-1"));
  std::vector<Json> r = Reports("user-real", 1);
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0]["body"]["playType"], "live,start");
  EXPECT_LE(std::abs(ParseRFC3339(r[0]["body"]["startTime"]) - UnixNow()), 10);
}

// One timer serves collectors of different phases: each samples one period after its own
// start, not at the tick of the one before it; one that stopped leaves the others ticking.
TEST_F(CollectorTest, CollectorsOnOneTimerKeepTheirOwnPhases) {
  net::ManualTime clock;
  std::unique_ptr<SampleTicks> ticks = NewSteadyTicks(5s);
  auto make = [&](const std::string& name) {
    auto c = NewBandwidthCollector(name, "dev-9", 2, "user-" + name, "live");
    c->stats = &stats_;
    c->ticks = ticks.get();
    return c;
  };
  auto a = make("phase-a");
  auto b = make("phase-b");
  a->total += 625;
  a->Start();
  Drain(ticks->Executor());
  // Halfway to a's first tick.
  clock.AdvanceTo(2500ms);
  b->total += 1250;
  b->Start();
  Drain(ticks->Executor());
  clock.AdvanceTo(5s);
  ASSERT_TRUE(Eventually([&] { return stats_.Get("phase-a") == 1.0; }));
  EXPECT_FALSE(stats_.Get("phase-b").has_value());
  clock.AdvanceTo(7500ms - 1ms);
  Drain(ticks->Executor());
  EXPECT_FALSE(stats_.Get("phase-b").has_value());
  clock.AdvanceTo(7500ms);
  ASSERT_TRUE(Eventually([&] { return stats_.Get("phase-b").has_value(); }));
  EXPECT_EQ(stats_.Get("phase-b"), 2.0);

  LogCapture log;
  a->Stop();
  ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, phase-a"));
  EXPECT_FALSE(stats_.Get("phase-a").has_value());
  b->total += 5 * 1250;  // 10 kbps in b's next sample, at 12.5 s
  clock.AdvanceTo(10s);
  Drain(ticks->Executor());
  EXPECT_EQ(stats_.Get("phase-b"), 2.0);
  clock.AdvanceTo(12500ms);
  EXPECT_TRUE(Eventually([&] { return stats_.Get("phase-b") == 10.0; }));
  b->Stop();
  ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, phase-b"));
  // The ticks go before the clock moves again: their timer's wait ends cancelled.
}

// A stopped collector is let go at its stop, not at the tick it waited for: a burst of
// sessions that ended returns its memory with them.
TEST_F(CollectorTest, AStoppedCollectorIsLetGoAtOnce) {
  static SampleTicks* hourly =
      NewSteadyTicks(std::chrono::hours(1)).release();  // its timer outlives the test
  LogCapture log;
  auto c = NewBandwidthCollector("hourly-1", "dev-9", 2, "user-hourly", "live");
  c->stats = &stats_;
  c->ticks = hourly;
  c->Start();
  c->Stop();
  ASSERT_TRUE(log.WaitFor("[BandwidthCollector]Start exit, hourly-1"));
  std::weak_ptr<BandwidthCollector> gone = c;
  c.reset();
  EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
}

}  // namespace
}  // namespace korva::report
