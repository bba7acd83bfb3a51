// ZLMPSession relays one viewing client and one upstream stream. Its owner (a client
// connection) feeds it the client's bytes and gives it three callbacks: check a token,
// send bytes to the client, be told that the session has ended.
//
// Control side: the client's handshake (token check through the owner, the relay's public
// key in the answer, start of pulling: the shared live puller or a puller of the session's
// own), heartbeats, playback and talk commands relayed upstream in the non-live modes,
// the media password pushed to the client before the first frame.
// Data side: pulled messages are saved into the 1.5 MiB cache (live: by the drop policy;
// other modes: waiting for room, which holds the puller back), stream-trace messages get
// this node's line, and the sending task empties the cache towards the client with one
// write per pass, enforces the play-duration limit and the first-data time-out, and counts
// the bytes for the bandwidth reports.
//
// Threads. The handling of client bytes, the end of pulling and the sending task run on the
// session's strand, which is the owner's connection strand: the sender's writes then start
// on the socket's own strand. The consumer callback runs on a thread of the io context,
// one message at a time (the puller waits for it; with many viewers the dispatcher spreads
// them over a few lanes): it touches the drop-policy state, which
// only it uses, the cache (locked), the client's key (locked) and the wake-ups, which work
// from any thread. The sending task sleeps until a push, a stop or its next time limit
// wakes it (no polling); a non-live save that finds the cache full sleeps until the sender
// has made room. The wake of a sender is left to the next message when the puller holds
// that whole already, so a video frame and the audio behind it go in one write.
//
// Use (an owner):
//   auto s = NewZLMPSession("zlmp").value();
//   s->clientCallback = {parseToken, sendData, notifyStop};
//   ... co_await s->HandleClientRead(bytes);       // from the receive task
//   ... on close: co_await s->stopPullingStream(); s->SetStoppedFromClient();
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/rsa_helper.h"
#include "logging/error.h"
#include "logging/log_limit.h"
#include "metrics/metrics.h"
#include "net/async.h"
#include "playurl/play_token_info.h"
#include "relay/membuffer.h"
#include "relay/zlmp_puller.h"
#include "zlmp/zlmp_message_packager.h"
#include "zlmp/zlmp_message_reader.h"

namespace korva::report {
class BandwidthCollector;
}

namespace korva::relay {

// Local date and time as 14 digits, then the milliseconds as 3 (17 characters): the
// time texts of connection names and of the stream-trace line.
std::string ZLMPTraceTimeText();

// The cache a session gives its client, and the time limits of its sending task.
inline constexpr int64_t kSessionCacheSize = kSessionMemBufferSize;  // 1.5 MiB
inline constexpr int64_t kSessionFirstDataTimeoutSeconds = 30;
inline constexpr int64_t kSessionMaxPlayDurationGraceSeconds = 10;
inline constexpr int64_t kZLMPEventMaxPlayDurationReached = 786;

// What the owner's token check gives back: the decoded token and the token to present
// upstream (for a short token, a play token made from its registered request).
struct zlmpSessionParsedToken {
  playurl::PlayTokenInfo TokenInfo;
  std::string Token;
};
using zlmpSessionOnCallbackOnParseToken = std::function<net::awaitable<Result<zlmpSessionParsedToken>>(
    std::string streamName, std::string playMode, std::string token)>;
// Writes whole messages to the client before completing; the bytes stay valid until then.
using zlmpSessionOnCallbackOnSendData = std::function<net::awaitable<Error>(std::span<const uint8_t> data)>;
// Called once, as the sending task ends; the owner closes the client connection.
using zlmpSessionOnCallbackOnNotifyStop = std::function<void()>;

struct zlmpSessionClientCallback {
  zlmpSessionOnCallbackOnParseToken parseToken;  // empty when the owner fills sessionInfo itself
  zlmpSessionOnCallbackOnSendData sendData;
  zlmpSessionOnCallbackOnNotifyStop notifyStop;
};

struct zlmpSessionInfo {
  bool initialized = false;  // the owner filled mode, stream name, token and tokenInfo
  std::string playMode;
  std::string streamName;
  std::string token;  // presented upstream
  playurl::PlayTokenInfo tokenInfo;
  std::string clientPublicKey;  // from the client's last handshake request; may be empty
};

struct zlmpSessionStatus {
  std::atomic<bool> stoppedFromZLMPPuller{false};
  std::atomic<bool> stoppedFromClient{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> started{false};
};

struct zlmpSessionStreamTraceInfo {
  std::string connReqRecvTime;
  std::string fristIFrameRecvTime;
};

// Wakes the one coroutine that waits on it, from any thread: an auto-reset event. A Notify
// with nobody waiting is kept for the next Wait, so a waiter that checked its condition
// just before the notifier changed it does not sleep through the change; the waiter
// re-checks its condition after every wake-up.
class zlmpSessionWakeup {
 public:
  net::awaitable<void> Wait();
  // Resumes the waiter, if any, on its own executor: at once when that is a strand the
  // caller holds or nobody holds, else queued there.
  void Notify();

 private:
  using ResumeHandler = net::asio::async_result<net::asio::use_awaitable_t<>, void()>::handler_type;
  std::mutex mu;
  bool pending = false;
  std::optional<ResumeHandler> waiter;
};

class ZLMPSession : public std::enable_shared_from_this<ZLMPSession> {
 public:
  // Use NewZLMPSession.
  ZLMPSession(std::string protocolType, net::asio::any_io_executor strand, net::asio::io_context& ctx);
  ~ZLMPSession();
  ZLMPSession(const ZLMPSession&) = delete;
  ZLMPSession& operator=(const ZLMPSession&) = delete;

  // Set by the owner before the first client byte is handled (name may also be set by
  // the token check, which runs on the session's strand).
  std::string name;
  zlmpSessionInfo sessionInfo;
  zlmpSessionClientCallback clientCallback;

  // Hands received client bytes to the message reader and handles every complete
  // message; from any executor (the work runs on the session's strand). An error (a
  // message the reader refuses, a failed handler or relay) ends the connection.
  net::awaitable<Error> HandleClientRead(std::span<const uint8_t> data);

  // The end of pulling, when the client connection has closed: leaves the live puller or
  // unregisters from and stops the session's own. Once per connection.
  net::awaitable<void> stopPullingStream();
  // The client side has ended: the sending task stops at its next pass.
  void SetStoppedFromClient();

  // The consumer callback (run where the puller's dispatch runs it, one message at a
  // time). `message` is valid until the returned awaitable completes.
  net::awaitable<Error> handleDataFromZLMPPuller(int64_t msgType, uint32_t frameType,
                                                 std::span<const uint8_t> message);
  // Told by the live puller table which puller the session is attached to, before the
  // first message from it.
  void callbackOnLiveRegister(const std::shared_ptr<ZLMPPuller>& puller);
  // Pushes the puller's media password to the client: encrypted with the client's key,
  // or as it is when the client sent none; nothing when there is no password.
  net::awaitable<Error> getMediaPasswordFromZLMPPullerAndPush();

  // The session's strand: its tasks run here.
  const net::asio::any_io_executor& Executor() const { return strand; }
  const std::string& ProtocolType() const { return protocolType; }
  const std::string& ConsumerName() const { return zlmpPullerConsumerName; }
  const zlmpSessionStatus& Status() const { return status; }
  const zlmpSessionStreamTraceInfo& StreamTraceInfo() const { return streamTraceInfo; }
  // Allocated on first use: at the accepted handshake, so that a client without a valid
  // token never costs the 1.5 MiB.
  MemBuffer& Cache();
  std::shared_ptr<ZLMPPuller> Puller() const { return zlmpPuller; }
  // Handshakes answered (a repeated request counts again); for the owner and tests.
  int64_t HandshakesAnswered() const { return handshakesAnswered.load(); }
  // The lines a client can make the session repeat are written once each; the owner puts
  // the counts of the rest into its close line.
  std::string SuppressedLogSummary() const { return logOnce.Summary(); }

 private:
  friend Result<std::shared_ptr<ZLMPSession>> NewZLMPSession(std::string protocolType,
                                                             net::asio::io_context& ctx);

  net::awaitable<Error> doHandleClientRead(std::span<const uint8_t> data);
  net::awaitable<Error> handleZLMPMessage(int64_t messageType, std::span<const uint8_t> message);
  net::awaitable<Error> handleHandshakeReq(zlmp::ZLMPMessageHandshakeReq req);
  net::awaitable<Error> handleHeartbeatPing(zlmp::ZLMPMessageHeartbeatPing ping);
  Error handleChangePlaySpeedReq(zlmp::ZLMPMessageChangePlaySpeedReq& req);
  Error handleSkipTimeReq(zlmp::ZLMPMessageSkipTimeReq& req);
  Error handlePlaybackStartReq(zlmp::ZLMPMessagePlaybackStartReq& req);
  net::awaitable<Error> sendHandshakeResp();
  net::awaitable<Error> startPullingStream();
  net::awaitable<void> doStopPullingStream();

  net::awaitable<Error> saveDataFromZLMPPuller(int64_t msgType, uint32_t frameType,
                                               std::span<const uint8_t> message);
  net::awaitable<Error> saveLive(int64_t msgType, uint32_t frameType, std::span<const uint8_t> message);
  // Wakes the sender for what was just cached, unless the puller holds the next message
  // already (then that one wakes it). Consumer callback only.
  void wakeSender();
  bool pullerHasMore() const;
  net::awaitable<Error> saveWaitingForRoom(int64_t msgType, uint32_t frameType,
                                           std::span<const uint8_t> message);
  std::span<const uint8_t> handleStreamTraceInfo(int64_t msgType, uint32_t frameType,
                                                 std::span<const uint8_t> message);
  net::awaitable<Error> startSending();
  Result<std::vector<uint8_t>> createZLMPEventMaxPlayDurationReached();
  // Arms the wake-up of the sending task for the whole second `second` of the wall clock.
  void armSendingDeadline(int64_t second);
  net::awaitable<Error> sendData(std::span<const uint8_t> data);
  net::asio::any_io_executor consumerExecutor() const;

  std::string protocolType;
  // The consumer callback's own.
  struct {
    bool keyFrameReceived = false;
    bool lastPFrameDiscarded = false;
  } live;
  std::unique_ptr<zlmp::ZLMPMessageReader> clientMessageReader;
  const crypto::RSAHelper& rsaHelper;
  std::unique_ptr<MemBuffer> cache;
  std::once_flag cacheMade;
  logging::LogOnce logOnce;
  std::shared_ptr<report::BandwidthCollector> bwCollector;
  std::string zlmpPullerConsumerName;
  std::shared_ptr<ZLMPPuller> zlmpPuller;
  bool mediaPasswordUpdated = false;
  bool wakeDeferred = false;  // consumer callback only: cached data whose wake is pending
  zlmpSessionStatus status;
  zlmpSessionStreamTraceInfo streamTraceInfo;

  net::asio::io_context& context;
  net::asio::any_io_executor strand;
  // The record the packager's handshake and ping handlers decode, for the awaitable
  // handling that follows the parse.
  std::optional<zlmp::ZLMPMessageHandshakeReq> pendingHandshake;
  std::optional<zlmp::ZLMPMessageHeartbeatPing> pendingPing;
  // The first accepted handshake's mode, stream name and client token: a repeated request
  // naming the same is answered again, any other is refused.
  bool handshakeAccepted = false;
  std::string firstMode, firstStreamName, firstToken;
  std::atomic<int64_t> handshakesAnswered{0};
  // The client's key is read by the consumer callback, which does not run on the strand.
  std::mutex clientKeyMu;

  zlmpSessionWakeup dataArrived;  // the sending task waits here when the cache is empty
  zlmpSessionWakeup roomMade;     // a non-live save waits here when the cache is full
  // The sending task's, on the strand.
  net::asio::steady_timer sendingDeadline;
  int64_t sendingDeadlineSecond = -1;  // the armed whole second; -1: none
  // The consumer callback's: the rewritten stream-trace message, reused.
  std::vector<uint8_t> traceMessage;
  // Read by metrics scrapes, which also sample the cache through it: last, so that it is
  // unlisted before anything else of the session goes.
  metrics::SessionFigures figures;
};

// A new session: the client reader with its 2048-byte buffer, the process key pair, the
// connection request time; the 1.5 MiB cache comes with the accepted handshake. `strand`
// is where its tasks run: the owner's connection strand, so that the session's writes
// start on the socket's own strand without a hop (empty: a strand of its own on `ctx`).
// `ctx` runs its own puller. The error is always empty.
Result<std::shared_ptr<ZLMPSession>> NewZLMPSession(std::string protocolType, net::asio::any_io_executor strand = {},
                                                    net::asio::io_context& ctx = net::IoContext());

}  // namespace korva::relay
