// The process's Prometheus metrics, rendered in the text format by the diagnostics
// listener (GET /metrics).
//
// Two kinds of figures:
//  - events counted where they happen (token checks, Redis round trips, API answers,
//    agent calls, session starts and ends): fixed label sets made once, so a count is one
//    atomic add and never a label lookup;
//  - figures read at scrape time: every relaying session keeps its own relaxed counters
//    (SessionFigures, written by one task each, never under a lock of the relay) and is
//    listed here while its sending task runs; a scrape sums the listed ones and what the
//    ended ones left behind, samples each one's queue fill, and reads /proc for the
//    process figures.
//
//   metrics::SessionFigures figures;                          // a session member
//   metrics::StartSession(figures, "live", "zlmp", fillFn);   // as its sending task starts
//   figures.frames.fetch_add(1, std::memory_order_relaxed);   // on the data path
//   metrics::EndSession(figures, metrics::StopReason::kClient);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korva::metrics {

enum class Mode : uint8_t { kLive, kVod, kDownload, kTalk, kOther };
inline constexpr int kModes = 5;
// "live", "vod", "download" (or "down"), "talk"; anything else is kOther.
Mode ModeOf(std::string_view playMode);

// What ended a relaying session.
enum class StopReason : uint8_t {
  kClient,           // the client side closed, failed or went silent
  kUpstream,         // the puller delivered the upstream stream's end
  kMaxPlayDuration,  // the play-duration limit and its grace period passed
  kNoData,           // nothing was sent within the first-data time-out
  kSendFailed,       // a send to the client (or the cache, or an event message) failed
  kKicked,           // a disconnect request of the API closed it
};
inline constexpr int kStopReasons = 6;

// One relaying session's counters. Each is written by one task of the session (relaxed)
// and read by scrapes.
class SessionFigures {
 public:
  SessionFigures() = default;
  SessionFigures(const SessionFigures&) = delete;
  SessionFigures& operator=(const SessionFigures&) = delete;
  ~SessionFigures();

  std::atomic<uint64_t> bytes{0};    // delivered to the viewer
  std::atomic<uint64_t> frames{0};   // frames put in the viewer's queue
  std::atomic<uint64_t> dropped{0};  // messages the live drop policy threw away

 private:
  friend void StartSession(SessionFigures&, std::string_view, std::string_view, std::function<int64_t()>,
                           std::string);
  friend void EndSession(SessionFigures&, StopReason);
  friend class SessionList;
  Mode mode = Mode::kOther;
  int transport = 0;
  std::function<int64_t()> queueFill;  // bytes waiting in the viewer's queue
  std::string stream;                  // the live stream's key; empty for other modes
  bool listed = false;                 // under the session list's lock
};

// Lists the session from now on, counted as open under its mode and transport
// (`protocolType` "zlmp" or "wss"). `queueFill` is called by scrapes while the session is
// listed; it may take the queue's own lock but nothing of the metrics.
void StartSession(SessionFigures& s, std::string_view playMode, std::string_view protocolType,
                  std::function<int64_t()> queueFill, std::string stream = {});

// The live streams with open sessions, each with its viewers and what their sessions have
// counted so far.
struct StreamFigures {
  std::string stream;
  int64_t viewers = 0;
  uint64_t bytes = 0, frames = 0, dropped = 0;
};
std::vector<StreamFigures> LiveStreams();
// Counts the end and folds the session's counters into the totals of ended sessions;
// counts added afterwards are not seen. Once, after StartSession; a session never started
// is not counted.
void EndSession(SessionFigures& s, StopReason reason);

// Pullers alive, by mode (made to when destroyed).
void PullerOpened(std::string_view playMode);
void PullerClosed(std::string_view playMode);

enum class TokenKind : uint8_t { kPlay, kShort };
void CountTokenCheck(TokenKind kind, bool accepted);

// Entries of the short-token cache in memory.
void ShortTokenEntriesAdded(int64_t n);
void ShortTokenEntriesRemoved(int64_t n);
// A viewer connection is taken in (+1) or leaves the count of those without a handshake (-1).
void ConnectionsWithoutHandshake(int64_t n);
// A viewer connection accepted from the listen queue: admitted, or refused by a pending cap.
void CountViewerConnection(bool admitted);
// A lookup begins (+1) or ends (-1) its wait for a registration.
void ShortTokenWaiting(int64_t n);

enum class RedisResult : uint8_t { kOK, kReplyError, kFailed };
// One command or pipeline sent and answered (or not).
void CountRedisRoundTrip(RedisResult r, uint64_t n = 1);
// The master the sentinels name has changed, and the node follows it.
void CountRedisMasterSwitch();

// An answer of the play-URL API: `code` is the answer's "code" when its body is the API's
// JSON answer, else the HTTP status. Only the API's own routes may be passed.
void CountApiRequest(std::string_view route, int httpStatus, std::string_view body);

enum class AgentCall : uint8_t { kRegistration, kUsageReport };
void CountAgentCall(AgentCall call, bool ok);

// Every family in Prometheus' text format (version 0.0.4).
std::string Render();

// korva_build_info{version, build} and process_start_time_seconds (Unix seconds), set once
// at start.
void SetBuildInfo(std::string version, std::string build, double startTimeSeconds);
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace korva::metrics
