// ZLMPSession relays one viewing client and one upstream stream. Its owner (a client
// connection) feeds it the client's bytes and gives it callbacks: check a token, send bytes
// to the client (whole, gathered from pieces, or at once without a wait), be told that the
// session has ended.
//
// Control side: the client's handshake (token check through the owner, the relay's public
// key in the answer, start of pulling: the shared live puller or a puller of the session's
// own), heartbeats, playback and talk commands relayed upstream in the non-live modes.
// Data side: pulled messages arrive as references to the puller's shared blocks and are
// queued in the 1.5 MiB cache, counted in bytes (live: by the drop policy; other modes:
// waiting for room, which holds the puller back); the media password goes into the queue
// ahead of the first frame; stream-trace messages get this node's line in a block of their
// own. At the end of each burst, when nothing is being written and the transport can, the
// dispatch writes what is queued straight to the socket with one gather send; what the
// socket does not take, and everything of a viewer that falls behind, goes to the sending
// task, woken at most once per burst, which writes from the queue with gather sends, enforces
// the play-duration limit and the first-data time-out, and counts the bytes for the
// bandwidth reports.
//
// Threads. The handling of client bytes, the end of pulling and the sending task run on the
// session's strand, which is the owner's connection strand: the sender's writes then start
// on the socket's own strand. The consumer callback runs on a thread of the io context,
// one message at a time (the puller waits for it; with many viewers the dispatcher spreads
// them over a few lanes): it touches the drop-policy state, which only it uses, the cache
// (locked), the client's key (locked) and the wake-ups, which work from any thread. Whoever
// writes queued data holds the writer token (an atomic flag): the dispatch for one burst
// without waiting, or the sending task, to which the dispatch hands a write the socket did
// not finish, with its place and the connection's write lock.
//
// Use (an owner):
//   auto s = NewZLMPSession("zlmp").value();
//   s->clientCallback = {parseToken, sendData, notifyStop, sendPieces, trySendNow, sendHeld};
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
#include "net/client_connection.h"
#include "playurl/play_token_info.h"
#include "relay/frame_block.h"
#include "relay/frame_queue.h"
#include "relay/membuffer.h"
#include "relay/pull_lease.h"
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
// Writes one message made of several pieces before completing (a gather write).
using zlmpSessionOnCallbackOnSendPieces = std::function<net::awaitable<Error>(net::ConstBuffers pieces)>;
// From any thread, never waits: net::ClientConnection::TrySendNow.
using zlmpSessionOnCallbackOnTrySendNow =
    std::function<std::optional<size_t>(net::ConstBuffers pieces, net::AsyncMutex::Guard& hold)>;
// The rest of a message TrySendNow began: net::ClientConnection::SendHeld.
using zlmpSessionOnCallbackOnSendHeld =
    std::function<net::awaitable<Error>(net::ConstBuffers rest, net::AsyncMutex::Guard hold)>;

struct zlmpSessionClientCallback {
  zlmpSessionOnCallbackOnParseToken parseToken;  // empty when the owner fills sessionInfo itself
  zlmpSessionOnCallbackOnSendData sendData;
  zlmpSessionOnCallbackOnNotifyStop notifyStop;
  // Optional: without sendPieces the pieces are joined for sendData; without trySendNow
  // (and sendHeld) every write goes through the sending task.
  zlmpSessionOnCallbackOnSendPieces sendPieces;
  zlmpSessionOnCallbackOnTrySendNow trySendNow;
  zlmpSessionOnCallbackOnSendHeld sendHeld;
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
  // time), with the message's shared block and where its burst ends.
  net::awaitable<Error> handleMessageFromZLMPPuller(const ZLMPDispatchedMessage& m);
  // Its form without a wait, for the dispatch to run at once: a live session's whole
  // handling; nothing (the message goes to the callback above) in the other modes.
  std::optional<Error> handleMessageNow(const ZLMPDispatchedMessage& m);
  // The same for a message given as a view only (valid until the returned awaitable
  // completes; a copy is queued), as the end of a burst.
  net::awaitable<Error> handleDataFromZLMPPuller(int64_t msgType, uint32_t frameType,
                                                 std::span<const uint8_t> message);
  // Told by the live puller table which puller the session is attached to, before the
  // first message from it.
  void callbackOnLiveRegister(const std::shared_ptr<ZLMPPuller>& puller);
  // Queues the puller's media password for the client, ahead of anything queued after it:
  // encrypted with the client's key, or as it is when the client sent none; nothing when
  // there is no password.
  Error getMediaPasswordFromZLMPPullerAndPush();

  // The session's strand: its tasks run here.
  const net::asio::any_io_executor& Executor() const { return strand; }
  const std::string& ProtocolType() const { return protocolType; }
  const std::string& ConsumerName() const { return zlmpPullerConsumerName; }
  const zlmpSessionStatus& Status() const { return status; }
  const zlmpSessionStreamTraceInfo& StreamTraceInfo() const { return streamTraceInfo; }
  // Made at the accepted handshake; the queue itself holds references, its slots grow only
  // while the viewer falls behind.
  FrameQueue& Cache();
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

  net::awaitable<Error> saveDataFromZLMPPuller(int64_t msgType, uint32_t frameType, const BlockRef& message);
  net::awaitable<Error> saveLive(int64_t msgType, uint32_t frameType, const BlockRef& message);
  Error saveLiveNow(int64_t msgType, uint32_t frameType, const BlockRef& message);
  // The steps around a save: the stop event (false: nothing to save), the first I frame's
  // time, the trace rewrite and the block to queue; after it, the log of a failure and the
  // write at the end of a burst.
  bool takeMessage(const ZLMPDispatchedMessage& m, BlockRef& block);
  void saved(const ZLMPDispatchedMessage& m, const Error& e);
  net::awaitable<Error> saveWaitingForRoom(int64_t msgType, uint32_t frameType, const BlockRef& message);
  std::span<const uint8_t> handleStreamTraceInfo(int64_t msgType, uint32_t frameType,
                                                 std::span<const uint8_t> message);

  // The writer token (see Threads above). At the end of a burst, from the dispatch: writes
  // what is queued now, or hands it to the sending task.
  void writeBurst();
  // The sending task's: takes the token (a write the dispatch handed over comes with it).
  net::awaitable<void> takeWriter();
  void releaseWriter() { writing.store(false, std::memory_order_release); }
  // With the token: moves queued blocks into the write in hand; returns their bytes.
  int64_t takeBatch();
  // With the token: the pieces of the write in hand from `inflightOffset` on.
  net::ConstBuffers inflightPieces();
  // With the token, on the strand: writes the rest of the write in hand and empties it.
  net::awaitable<Error> writeInflight();
  void countSent(size_t n);

  net::awaitable<Error> startSending();
  Result<std::vector<uint8_t>> createZLMPEventMaxPlayDurationReached();
  // Arms the wake-up of the sending task for the whole second `second` of the wall clock.
  void armSendingDeadline(int64_t second);
  net::awaitable<Error> sendData(std::span<const uint8_t> data);
  net::awaitable<Error> sendPieces(net::ConstBuffers pieces);
  net::asio::any_io_executor consumerExecutor() const;
  std::shared_ptr<ZLMPPuller> currentPuller() const;

  std::string protocolType;
  // The consumer callback's own.
  struct {
    bool keyFrameReceived = false;
    bool lastPFrameDiscarded = false;
  } live;
  std::unique_ptr<zlmp::ZLMPMessageReader> clientMessageReader;
  const crypto::RSAHelper& rsaHelper;
  std::unique_ptr<FrameQueue> cache;
  std::once_flag cacheMade;
  logging::LogOnce logOnce;
  std::shared_ptr<report::BandwidthCollector> bwCollector;
  std::string zlmpPullerConsumerName;
  std::shared_ptr<ZLMPPuller> zlmpPuller;
  std::unique_ptr<PullLease> lease;  // made by the handshake, on the strand
  bool mediaPasswordUpdated = false;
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

  net::SingleWaiterEvent dataArrived;  // the sending task waits here when it has nothing to do
  net::SingleWaiterEvent roomMade;     // a non-live save waits here when the cache is full

  // The writer token and what its holder owns: the blocks being written (taken from the
  // cache, so out of its budget, as a batch), how much of them has gone, their pieces, and
  // the connection's write lock when a write the socket did not finish was handed over.
  std::atomic<bool> writing{false};
  std::atomic<bool> handedOver{false};   // the dispatch handed the token to the sending task
  std::atomic<bool> senderReady{false};  // the sending task counts bytes from here on
  std::atomic<bool> sentAny{false};
  std::vector<BlockRef> inflight;
  int64_t inflightBytes = 0;
  size_t inflightOffset = 0;
  std::vector<net::asio::const_buffer> pieces;
  std::vector<uint8_t> joined;  // sendPieces without the owner's gather write: tests
  net::AsyncMutex::Guard heldWrite;
  // The sending task's, on the strand.
  net::asio::steady_timer sendingDeadline;
  int64_t sendingDeadlineSecond = -1;  // the armed whole second; -1: none
  // The consumer callback's: the rewritten stream-trace message, reused before it is copied
  // into a block of its own.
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
