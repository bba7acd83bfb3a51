/*
 * Counts what the process does and renders it as Prometheus text. Figures come in two ways: events
 * bump counters made in advance in one registry, while the byte and frame counts of a session stay
 * in its own SessionFigures and are read only at a scrape. StartSession lists those figures,
 * EndSession takes them off the list and folds them into the running totals, and Render joins both
 * sources with figures of the process, the logger and the build. The shared objects are built on
 * first use and never destroyed, so a counting call needs no set-up before it.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "logging/logger.h"
#include "metrics/process_info.h"

namespace korva::metrics {

namespace {

// Indexed by the numeric value of Mode, so the order must follow the enum's. An entry too few
// would still compile and leave a null pointer at the end.
constexpr std::array<const char*, kModes> kModeLabels = {"live", "vod", "download", "talk", "other"};
// Indexed by what TransportOf returns: 0 is zlmp, 1 is wss.
constexpr std::array<const char*, 2> kTransportLabels = {"zlmp", "wss"};
// Indexed by the numeric value of StopReason, in the enum's order.
constexpr std::array<const char*, kStopReasons> kStopLabels = {"client",  "upstream",    "max_play_duration",
                                                               "no_data", "send_failed", "kicked"};
// The position of a route here is its row in EventCounters::api. Only these exact paths are
// counted, which keeps the number of series fixed whatever paths are asked for.
constexpr std::array<std::string_view, 5> kRoutes = {
    "/v1/paas/korva/disconnect", "/v1/paas/media/device/get_live_url", "/v1/paas/media/device/get_vod_url",
    "/v1/paas/media/device/get_download_url", "/v1/paas/media/device/get_talk_url"};
// The API's answer codes, then the HTTP statuses it answers without a JSON body; "other"
// for anything else.
constexpr std::array<int, 12> kApiCodes = {1000, 1001, 1002, 1003, 1004, 1005,
                                           1006, 2000, 200,  422,  501,  500};
// One past the last known code: the extra column of EventCounters::api.
constexpr size_t kApiOther = kApiCodes.size();

// Queue fill buckets, bytes, up to the session cache's 1.5 MiB.
const prometheus::Histogram::BucketBoundaries kFillBuckets = {0,      16384,   65536,  262144,
                                                              524288, 1048576, 1572864};

// Anything but exactly "wss", the empty string included, counts as zlmp.
int TransportOf(std::string_view protocolType) {
  return protocolType == "wss" ? 1 : 0;
}

// Fills in the labels only. The caller must set the value member that fits the family's type
// (gauge or counter), since the serializer reads just that one.
prometheus::ClientMetric WithLabels(std::initializer_list<std::pair<const char*, std::string>> labels) {
  prometheus::ClientMetric m;
  for (const auto& [k, v] : labels) m.label.push_back({k, v});
  return m;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// The counters of events, made once with every label set they can take.
struct EventCounters {
  // Owns every family and metric made below, so the raw pointers stay valid as long as it lives.
  prometheus::Registry registry;
  // By mode, then transport.
  std::array<std::array<prometheus::Counter*, 2>, kModes> started{};
  std::array<prometheus::Counter*, kStopReasons> ended{};
  // By token kind (0 play, 1 short), then 0 refused, 1 accepted.
  std::array<std::array<prometheus::Counter*, 2>, 2> tokenChecks{};
  std::array<prometheus::Counter*, 3> redis{};
  prometheus::Counter* redisMasterSwitches = nullptr;
  // By route, then position in kApiCodes, with one more column for "other".
  std::array<std::array<prometheus::Counter*, kApiCodes.size() + 1>, kRoutes.size()> api{};
  // By call (0 registration, 1 usage report), then 0 failed, 1 ok.
  std::array<std::array<prometheus::Counter*, 2>, 2> agent{};
  prometheus::Gauge* shortTokenEntries = nullptr;
  prometheus::Gauge* shortTokenWaits = nullptr;
  prometheus::Gauge* pendingConns = nullptr;
  std::array<prometheus::Counter*, 2> viewerConns{};
  prometheus::Histogram* queueFill = nullptr;

  // Making every label set here has two effects: each series shows up as 0 before its first event,
  // and a counting call is an array access and an increment, with no label lookup.
  EventCounters() {
    auto& st = prometheus::BuildCounter()
                   .Name("korva_sessions_started_total")
                   .Help("Relaying sessions whose sending task started, by mode and transport")
                   .Register(registry);
    for (int m = 0; m < kModes; ++m) {
      for (int t = 0; t < 2; ++t)
        started[m][t] = &st.Add({{"mode", kModeLabels[m]}, {"transport", kTransportLabels[t]}});
    }
    auto& en = prometheus::BuildCounter()
                   .Name("korva_sessions_ended_total")
                   .Help("Relaying sessions ended, by stop reason")
                   .Register(registry);
    for (int r = 0; r < kStopReasons; ++r) ended[r] = &en.Add({{"reason", kStopLabels[r]}});
    auto& tc = prometheus::BuildCounter()
                   .Name("korva_token_checks_total")
                   .Help("Viewer token checks, by kind (play, short) and result")
                   .Register(registry);
    for (int k = 0; k < 2; ++k) {
      for (int a = 0; a < 2; ++a) {
        tokenChecks[k][a] =
            &tc.Add({{"kind", k == 0 ? "play" : "short"}, {"result", a ? "accepted" : "refused"}});
      }
    }
    auto& rd = prometheus::BuildCounter()
                   .Name("korva_redis_round_trips_total")
                   .Help("Redis commands (a pipeline counts once) by result")
                   .Register(registry);
    // The order must follow the numeric values of RedisResult, which CountRedisRoundTrip uses as
    // the index.
    redis = {&rd.Add({{"result", "ok"}}), &rd.Add({{"result", "reply_error"}}),
             &rd.Add({{"result", "failed"}})};
    redisMasterSwitches = &prometheus::BuildCounter()
                               .Name("korva_redis_master_switches_total")
                               .Help("Changes of the Redis master followed through the sentinels")
                               .Register(registry)
                               .Add({});
    auto& ap =
        prometheus::BuildCounter()
            .Name("korva_api_requests_total")
            .Help("Play-URL API requests by route and answer code (the JSON code, else the HTTP status)")
            .Register(registry);
    for (size_t r = 0; r < kRoutes.size(); ++r) {
      // The bound is inclusive on purpose: the last turn, c == kApiOther, makes the "other"
      // column. With 5 routes and 12 codes that gives 5 x 13 = 65 series.
      for (size_t c = 0; c <= kApiCodes.size(); ++c) {
        const std::string code = c == kApiOther ? "other" : std::to_string(kApiCodes[c]);
        api[r][c] = &ap.Add({{"route", std::string(kRoutes[r])}, {"code", code}});
      }
    }
    auto& rg = prometheus::BuildCounter()
                   .Name("korva_agent_registrations_total")
                   .Help("Registrations sent to the agent, by result")
                   .Register(registry);
    auto& ur = prometheus::BuildCounter()
                   .Name("korva_usage_reports_total")
                   .Help("Data-usage reports sent to the agent, by result")
                   .Register(registry);
    // Failed comes first because CountAgentCall uses ok ? 1 : 0 as the index.
    agent[0] = {&rg.Add({{"result", "failed"}}), &rg.Add({{"result", "ok"}})};
    agent[1] = {&ur.Add({{"result", "failed"}}), &ur.Add({{"result", "ok"}})};
    shortTokenEntries = &prometheus::BuildGauge()
                             .Name("korva_short_token_cache_entries")
                             .Help("Short tokens held in memory by the short-token cache")
                             .Register(registry)
                             .Add({});
    pendingConns =
        &prometheus::BuildGauge()
             .Name("korva_connections_without_handshake")
             .Help("Viewer connections accepted whose handshake (or upgrade) has not been accepted yet")
             .Register(registry)
             .Add({});
    auto& vc = prometheus::BuildCounter()
                   .Name("korva_viewer_connections_total")
                   .Help("Viewer connections taken from the listen queues, by result (admitted, refused)")
                   .Register(registry);
    // Refused comes first because CountViewerConnection uses admitted ? 1 : 0 as the index.
    viewerConns = {&vc.Add({{"result", "refused"}}), &vc.Add({{"result", "admitted"}})};
    shortTokenWaits = &prometheus::BuildGauge()
                           .Name("korva_short_token_lookups_waiting")
                           .Help("Short-token lookups waiting for a registration on this node")
                           .Register(registry)
                           .Add({});
    queueFill = &prometheus::BuildHistogram()
                     .Name("korva_viewer_queue_fill_bytes")
                     .Help("Bytes waiting in each open session's queue, sampled once per scrape")
                     .Register(registry)
                     .Add({}, kFillBuckets);
  }
};

EventCounters& Events() {
  static auto* e = new EventCounters();  // never destroyed: counted into until the process ends
  return *e;
}

}  // namespace

// The sessions whose sending task runs, and what the ended ones left behind.
class SessionList {
 public:
  // Never destroyed, because the destructor of SessionFigures calls it and may run as late as the
  // destruction of statics.
  static SessionList& Get() {
    static auto* l = new SessionList();
    return *l;
  }

  // False when the session was listed already.
  bool Add(SessionFigures& s, Mode mode, int transport, std::function<int64_t()> queueFill,
           std::string stream) {
    // The fields are written under the same lock that Streams and Take read them with, so a scrape
    // cannot meet a half-filled session. A second Add of a listed session changes nothing and
    // keeps the first mode, transport and stream.
    std::lock_guard g(mu);
    if (s.listed) return false;
    s.mode = mode;
    s.transport = transport;
    s.queueFill = std::move(queueFill);
    s.stream = std::move(stream);
    s.listed = true;
    // The set holds a plain pointer: the object must stay at its address until Remove, which its
    // destructor calls at the latest.
    open.insert(&s);
    return true;
  }

  // Folds the counters into the totals; false when the session was not listed.
  bool Remove(SessionFigures& s, bool fold) {
    // Streams and Take use listed sessions only under this lock. Once Remove has returned, no
    // scrape reads s or calls its queueFill, and the owner may destroy what they refer to.
    std::lock_guard g(mu);
    if (!s.listed) return false;
    s.listed = false;
    open.erase(&s);
    // Folding and erasing share one lock, so Take finds an ended session's counts either in the
    // open set or in the totals, never in both. With 1000 bytes in ended and 500 in the session,
    // the sum is 1500 just before and just after.
    if (fold) {
      auto& t = ended[static_cast<int>(s.mode)];
      t.bytes += s.bytes.load(std::memory_order_relaxed);
      t.frames += s.frames.load(std::memory_order_relaxed);
      t.dropped += s.dropped.load(std::memory_order_relaxed);
    }
    return true;
  }

  struct Totals {
    uint64_t bytes = 0, frames = 0, dropped = 0;
  };
  struct Snapshot {
    std::array<Totals, kModes> totals{};
    std::array<std::array<int64_t, 2>, kModes> open{};
    // One value for each open session, in no particular order.
    std::vector<int64_t> fills;
  };

  // Sums the open sessions by stream name, in name order. Two sessions of one stream with 100 and
  // 50 bytes give one entry with 2 viewers and 150 bytes. Ended sessions are not included, so a
  // stream's figures fall when a viewer leaves and the entry goes with the last one.
  std::vector<StreamFigures> Streams() {
    std::map<std::string, StreamFigures> by;
    {
      std::lock_guard g(mu);
      for (SessionFigures* s : open) {
        // A session started without a stream name has no entry to go to; it still counts in Take.
        if (s->stream.empty()) continue;
        StreamFigures& f = by[s->stream];
        ++f.viewers;
        f.bytes += s->bytes.load(std::memory_order_relaxed);
        f.frames += s->frames.load(std::memory_order_relaxed);
        f.dropped += s->dropped.load(std::memory_order_relaxed);
      }
    }
    std::vector<StreamFigures> out;
    // The lock is released by now: the map holds copies of the numbers, not pointers to sessions.
    // The name is filled in here because the loop above used it only as the key.
    for (auto& [key, f] : by) {
      f.stream = key;
      out.push_back(std::move(f));
    }
    return out;
  }

  Snapshot Take() {
    Snapshot out;
    std::lock_guard g(mu);
    // Starts from the ended sessions' sums and adds the open ones on top, so a total keeps its
    // value when a session passes from open to ended.
    out.totals = ended;
    out.fills.reserve(open.size());
    for (SessionFigures* s : open) {
      auto& t = out.totals[static_cast<int>(s->mode)];
      t.bytes += s->bytes.load(std::memory_order_relaxed);
      t.frames += s->frames.load(std::memory_order_relaxed);
      t.dropped += s->dropped.load(std::memory_order_relaxed);
      ++out.open[static_cast<int>(s->mode)][s->transport];
      // Runs the session's callback with mu held. The callback must not start, end or destroy a
      // session, which would lock mu again and deadlock, and any lock it takes is taken after mu.
      // A session without a callback reports 0.
      out.fills.push_back(s->queueFill ? s->queueFill() : 0);
    }
    return out;
  }

 private:
  std::mutex mu;  // never held by the relay path: only at a session's start and end and by scrapes
  std::unordered_set<SessionFigures*> open;
  // Sums over the sessions removed with fold set, by mode.
  std::array<Totals, kModes> ended{};
};

namespace {

// Kept apart from SessionList and its lock: pullers only add and subtract here, and a scrape reads
// each mode's number on its own.
std::array<std::atomic<int64_t>, kModes> pullersAlive{};

// utime + stime of /proc/self/stat, in seconds; fields after the command, which may hold
// blanks and parentheses, so counted from its last ')'.
double CPUSeconds(const std::string& stat) {
  auto pos = stat.rfind(')');
  // Text without a command field, such as an empty read, gives 0 seconds.
  if (pos == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first field read is the state, number 3
  // in the file's numbering. The loop below starts at 3 for that reason.
  std::istringstream in(stat.substr(pos + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    // Field 14 is utime and 15 is stime, both in clock ticks. At 100 ticks a second, 250 and 50
    // make 300 ticks, or 3.0 seconds.
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Appends a family with a single sample and no labels.
void AddGauge(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help, double v) {
  auto f = Family(name, help, prometheus::MetricType::Gauge);
  prometheus::ClientMetric m;
  m.gauge.value = v;
  f.metric.push_back(std::move(m));
  out.push_back(std::move(f));
}

// The lock is needed because a scrape may copy the strings while SetBuildInfo replaces them.
struct BuildInfo {
  std::mutex mu;
  bool set = false;
  std::string version, build;
  double start = 0;
};
BuildInfo& Build() {
  static auto* b = new BuildInfo();
  return *b;
}

void BuildFigures(std::vector<prometheus::MetricFamily>& out) {
  BuildInfo& b = Build();
  std::lock_guard lk(b.mu);
  // Until SetBuildInfo has run, both families are left out, so no scrape shows empty version
  // labels or a start time of 0.
  if (!b.set) return;
  auto info = Family("korva_build_info", "The running build: its version labels, value 1",
                     prometheus::MetricType::Gauge);
  auto cm = WithLabels({{"version", b.version}, {"build", b.build}});
  // The information is in the labels; the constant 1 lets a query join them to other series by
  // multiplication.
  cm.gauge.value = 1;
  info.metric.push_back(std::move(cm));
  out.push_back(std::move(info));
  AddGauge(out, "process_start_time_seconds", "Start time of the process since the Unix epoch, seconds",
           b.start);
}

void ProcessFigures(std::vector<prometheus::MetricFamily>& out) {
  // Read once and used for both the memory and the thread figure below.
  const std::string status = ReadProcFile("/proc/self/status");
  auto cpu = Family("process_cpu_seconds_total", "User and system CPU time of the process, seconds",
                    prometheus::MetricType::Counter);
  prometheus::ClientMetric m;
  m.counter.value = CPUSeconds(ReadProcFile("/proc/self/stat"));
  cpu.metric.push_back(std::move(m));
  out.push_back(std::move(cpu));
  // The kernel gives VmRSS in units of 1024 bytes: a value of 2048 is reported as 2097152.
  AddGauge(out, "process_resident_memory_bytes", "Resident memory, bytes",
           static_cast<double>(StatusField(status, "VmRSS")) * 1024);
  AddGauge(out, "process_open_fds", "Open file descriptors", static_cast<double>(OpenDescriptors()));
  rlimit lim{};
  // When the limit cannot be read, the family is missing from this scrape instead of showing 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    AddGauge(out, "process_max_fds", "Limit of open file descriptors", static_cast<double>(lim.rlim_cur));
  }
  AddGauge(out, "process_threads", "Threads of the process",
           static_cast<double>(StatusField(status, "Threads")));
  // The logger's own counts, read at the scrape.
  auto counter = [&out](const char* name, const char* help, uint64_t value) {
    auto family = Family(name, help, prometheus::MetricType::Counter);
    prometheus::ClientMetric m;
    m.counter.value = static_cast<double>(value);
    family.metric.push_back(std::move(m));
    out.push_back(std::move(family));
  };
  // Both logger counts are atomic loads, so reading them does not wait for a log write in
  // progress.
  counter("korva_log_records_dropped_total",
          "Log records lost to a log file that could not be created or written",
          logging::Default().DroppedRecords());
  counter("korva_log_client_lines_held_back_total",
          "Client-triggered log lines not written, over the node's log budget",
          logging::Default().ClientRecordsHeldBack());
}

void SessionFamilies(std::vector<prometheus::MetricFamily>& out) {
  // One snapshot serves the session families below, and SessionList's lock is released before they
  // are built.
  auto snap = SessionList::Get().Take();
  // Each scrape adds one sample per open session, so the histogram grows with the scrape rate: 3
  // open sessions over 2 scrapes add 6 samples.
  for (int64_t fill : snap.fills) Events().queueFill->Observe(static_cast<double>(fill));

  auto open =
      Family("korva_sessions_open", "Relaying sessions whose sending task runs, by mode and transport",
             prometheus::MetricType::Gauge);
  // Every pair is written, also at 0, so a series does not disappear when its last session ends.
  for (int m = 0; m < kModes; ++m) {
    for (int t = 0; t < 2; ++t) {
      auto cm = WithLabels({{"mode", kModeLabels[m]}, {"transport", kTransportLabels[t]}});
      cm.gauge.value = static_cast<double>(snap.open[m][t]);
      open.metric.push_back(std::move(cm));
    }
  }
  out.push_back(std::move(open));

  auto pullers = Family("korva_pullers_open", "Upstream pullers, by mode", prometheus::MetricType::Gauge);
  for (int m = 0; m < kModes; ++m) {
    auto cm = WithLabels({{"mode", kModeLabels[m]}});
    cm.gauge.value = static_cast<double>(pullersAlive[m].load(std::memory_order_relaxed));
    pullers.metric.push_back(std::move(cm));
  }
  out.push_back(std::move(pullers));

  auto bytes = Family("korva_viewer_bytes_total", "Bytes delivered to viewers, by mode",
                      prometheus::MetricType::Counter);
  auto frames = Family("korva_viewer_frames_total", "Frames put in viewers' queues, by mode",
                       prometheus::MetricType::Counter);
  auto dropped = Family("korva_viewer_frames_dropped_total",
                        "Messages the live drop policy threw away from viewers' queues, by mode",
                        prometheus::MetricType::Counter);
  for (int m = 0; m < kModes; ++m) {
    const auto& t = snap.totals[m];
    auto b = WithLabels({{"mode", kModeLabels[m]}});
    // Copied while only the labels are set; each copy then gets its own value.
    auto f = b;
    auto d = b;
    b.counter.value = static_cast<double>(t.bytes);
    f.counter.value = static_cast<double>(t.frames);
    d.counter.value = static_cast<double>(t.dropped);
    bytes.metric.push_back(std::move(b));
    frames.metric.push_back(std::move(f));
    dropped.metric.push_back(std::move(d));
  }
  out.push_back(std::move(bytes));
  out.push_back(std::move(frames));
  out.push_back(std::move(dropped));
}

}  // namespace

// Exact, case-sensitive match. "download" and "down" are the same mode, and any unknown or empty
// text is kOther, so the result can always be used as an index.
Mode ModeOf(std::string_view playMode) {
  if (playMode == "live") return Mode::kLive;
  if (playMode == "vod") return Mode::kVod;
  if (playMode == "download" || playMode == "down") return Mode::kDownload;
  if (playMode == "talk") return Mode::kTalk;
  return Mode::kOther;
}

// Takes a session that was never ended off the list, which would otherwise keep a dangling
// pointer. Its counts are not folded and no stop reason is counted. After EndSession this does
// nothing.
SessionFigures::~SessionFigures() {
  SessionList::Get().Remove(*this, false);
}

std::vector<StreamFigures> LiveStreams() {
  return SessionList::Get().Streams();
}

// Lists the session and counts the start only if it was not listed yet, so a repeated call does
// not count twice. From here on queueFill may be called by a scrape on another thread, until the
// session is removed.
void StartSession(SessionFigures& s, std::string_view playMode, std::string_view protocolType,
                  std::function<int64_t()> queueFill, std::string stream) {
  const Mode mode = ModeOf(playMode);
  const int transport = TransportOf(protocolType);
  if (SessionList::Get().Add(s, mode, transport, std::move(queueFill), std::move(stream))) {
    Events().started[static_cast<int>(mode)][transport]->Increment();
  }
}

void EndSession(SessionFigures& s, StopReason reason) {
  // Remove returns true once per start. If two threads end the session with different reasons,
  // only the first reason is counted, and ending a session that never started counts nothing.
  if (SessionList::Get().Remove(s, true)) Events().ended[static_cast<int>(reason)]->Increment();
}

void PullerOpened(std::string_view playMode) {
  pullersAlive[static_cast<int>(ModeOf(playMode))].fetch_add(1, std::memory_order_relaxed);
}
// Must get a mode text that maps to the same Mode as the one given to PullerOpened, or one mode's
// gauge stays too high and another's too low. "down" and "download" do cancel out.
void PullerClosed(std::string_view playMode) {
  pullersAlive[static_cast<int>(ModeOf(playMode))].fetch_sub(1, std::memory_order_relaxed);
}

void CountTokenCheck(TokenKind kind, bool accepted) {
  Events().tokenChecks[static_cast<int>(kind)][accepted ? 1 : 0]->Increment();
}

void ShortTokenEntriesAdded(int64_t n) {
  Events().shortTokenEntries->Increment(static_cast<double>(n));
}
void ShortTokenEntriesRemoved(int64_t n) {
  Events().shortTokenEntries->Decrement(static_cast<double>(n));
}
// n is added to the gauge: it is a change, not the present number of connections.
void ConnectionsWithoutHandshake(int64_t n) {
  Events().pendingConns->Increment(static_cast<double>(n));
}
void CountViewerConnection(bool admitted) {
  Events().viewerConns[admitted ? 1 : 0]->Increment();
}
// As above, n is a change and not the number now waiting.
void ShortTokenWaiting(int64_t n) {
  Events().shortTokenWaits->Increment(static_cast<double>(n));
}

// n lets a caller count several round trips with the same result in one call.
void CountRedisRoundTrip(RedisResult r, uint64_t n) {
  Events().redis[static_cast<int>(r)]->Increment(static_cast<double>(n));
}

void CountRedisMasterSwitch() {
  Events().redisMasterSwitches->Increment();
}

// Picks the code label from the body if it can, else from the HTTP status. Status 200 with a body
// starting {"code":1001, counts as 1001; status 422 with an empty body counts as 422.
void CountApiRequest(std::string_view route, int httpStatus, std::string_view body) {
  size_t r = 0;
  while (r < kRoutes.size() && kRoutes[r] != route) ++r;
  // A path not in kRoutes has no row and is not counted.
  if (r == kRoutes.size()) return;
  // The API's JSON answers begin with their code: {"code":1000,...
  int code = httpStatus;
  // Compared byte for byte at the very start of the body: a blank after the brace or the colon, or
  // another key first, makes the HTTP status count instead.
  constexpr std::string_view kPrefix = "{\"code\":";
  if (body.starts_with(kPrefix)) {
    int parsed = 0;
    const char* first = body.data() + kPrefix.size();
    auto [ptr, ec] = std::from_chars(first, body.data() + body.size(), parsed);
    // Without digits, or with a number too large for an int, the HTTP status stays.
    if (ec == std::errc() && ptr != first) code = parsed;
  }
  // A code that is not in the table, such as 404, leaves c at kApiCodes.size(), which is the
  // "other" column.
  size_t c = 0;
  while (c < kApiCodes.size() && kApiCodes[c] != code) ++c;
  Events().api[r][c]->Increment();
}

void CountAgentCall(AgentCall call, bool ok) {
  Events().agent[static_cast<int>(call)][ok ? 1 : 0]->Increment();
}

// The start time is in seconds since the Unix epoch. A later call replaces all three values.
void SetBuildInfo(std::string version, std::string build, double startTimeSeconds) {
  BuildInfo& b = Build();
  std::lock_guard lk(b.mu);
  b.set = true;
  b.version = std::move(version);
  b.build = std::move(build);
  b.start = startTimeSeconds;
}

// Not a pure read: every call adds queue-fill samples, so each additional scraper puts its own
// samples in the histogram.
std::string Render() {
  std::vector<prometheus::MetricFamily> families;
  SessionFamilies(families);  // first: its scrape adds the queue-fill samples
  // Collect returns a copy of the current values, which is why its families can be moved into the
  // list without touching the registry.
  auto events = Events().registry.Collect();
  families.insert(families.end(), std::make_move_iterator(events.begin()),
                  std::make_move_iterator(events.end()));
  ProcessFigures(families);
  BuildFigures(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace korva::metrics
