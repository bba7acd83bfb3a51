// ZLMPSessionFeed is the data side of one viewer's session: what the puller delivers goes
// into the viewer's queue, and the sending task takes it from there to the client.
//
// Pulled messages arrive as references to the puller's shared blocks and are queued in the
// 1.5 MiB cache, counted in bytes (live: by the drop policy; other modes: waiting for room,
// which holds the puller back); the media password (which comes with the burst) goes into
// the queue ahead of the first frame; stream-trace messages get this node's line in a block
// of their own. At the end of each burst, when nothing is being written and the transport
// can, the dispatch writes what is queued straight to the socket with one gather send; what
// the socket does not take, and everything of a viewer that falls behind, goes to the
// sending task, woken at most once per burst, which writes from the queue with gather sends,
// enforces the play-duration limit and the first-data time-out, and counts the bytes for the
// bandwidth reports and the metrics.
//
// Threads. Everything of a feed runs on its viewer's shard, the one thread that owns the
// connection: the sending task on the feed's strand (the connection's), the consumer
// callbacks where the shard's dispatch runs them. So the write in hand, the drop-policy
// state and the counters need no lock and no hand-over between threads: whoever finds no
// write in hand may write, and a write the socket did not finish stays in hand (with the
// connection's write lock) for the sending task to finish. Only the metrics scrapes, from
// another thread, sample the cache (locked) and the counters (atomic).
//
// Use (a session, once its client is known):
//   auto f = std::make_shared<ZLMPSessionFeed>(std::move(setup), strand, logOnce);
//   consumer callbacks, on the strand's shard -> f->handleMessageNow(m) / f->handleMessageFromZLMPPuller(m)
//   net::Spawn(strand, ... co_await f->startSending(); ...);
//   ... on close: f->SetStoppedFromClient();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "logging/error.h"
#include "logging/log_limit.h"
#include "metrics/metrics.h"
#include "net/async.h"
#include "net/client_connection.h"
#include "net/clock.h"
#include "playurl/play_token_info.h"
#include "relay/frame_block.h"
#include "relay/frame_queue.h"
#include "relay/zlmp_message_dispatcher.h"
#include "relay/zlmp_puller.h"

namespace korva::report {
class BandwidthCollector;
}

namespace korva::relay {

// Local date and time as 14 digits, then the milliseconds as 3 (17 characters): the
// time texts of connection names and of the stream-trace line.
std::string ZLMPTraceTimeText();

// The cache a session gives its client, and the time limits of its sending task (on the
// clock seam, from the task's start).
inline constexpr int64_t kSessionCacheSize = kSessionMemBufferSize;  // 1.5 MiB
inline constexpr net::Duration kSessionFirstDataTimeout = std::chrono::seconds(30);
inline constexpr net::Duration kSessionMaxPlayDurationGrace = std::chrono::seconds(10);
inline constexpr int64_t kZLMPEventMaxPlayDurationReached = 786;

// Writes whole messages to the client before completing; the bytes stay valid until then.
using zlmpSessionOnCallbackOnSendData = std::function<net::awaitable<Error>(std::span<const uint8_t> data)>;
// Called once, as the sending task ends; the owner closes the client connection.
using zlmpSessionOnCallbackOnNotifyStop = std::function<void()>;
// Writes one message made of several pieces before completing (a gather write).
using zlmpSessionOnCallbackOnSendPieces = std::function<net::awaitable<Error>(net::ConstBuffers pieces)>;
// On the connection's shard, never waits: net::ClientConnection::WriteNow.
using zlmpSessionOnCallbackOnWriteNow =
    std::function<std::optional<size_t>(net::ConstBuffers pieces, net::AsyncMutex::Guard& hold)>;
// The rest of a message WriteNow began: net::ClientConnection::SendHeld.
using zlmpSessionOnCallbackOnSendHeld =
    std::function<net::awaitable<Error>(net::ConstBuffers rest, net::AsyncMutex::Guard hold)>;

struct zlmpSessionStatus {
  std::atomic<bool> stoppedFromZLMPPuller{false};
  std::atomic<bool> stoppedFromClient{false};
  std::atomic<bool> kicked{false};   // the client side was closed by a disconnect request
  std::atomic<bool> stopped{false};  // the sending task has ended
};

struct zlmpSessionStreamTraceInfo {
  std::string connReqRecvTime;
  std::string fristIFrameRecvTime;
};

// What a feed needs of its session, given once as it is made.
struct ZLMPSessionFeedSetup {
  std::string name;  // the session's, in the log lines
  std::string playMode;
  std::string protocolType;            // for the bandwidth reports and the metrics
  playurl::SharedTokenInfo tokenInfo;  // the play-duration limit and the report's keys
  std::string connReqRecvTime;         // for the stream-trace line
  // The client's connection. Optional: without sendPieces the pieces are joined for
  // sendData; without writeNow (and sendHeld) every write goes through the sending task.
  zlmpSessionOnCallbackOnSendData sendData;
  zlmpSessionOnCallbackOnNotifyStop notifyStop;
  zlmpSessionOnCallbackOnSendPieces sendPieces;
  zlmpSessionOnCallbackOnWriteNow writeNow;
  zlmpSessionOnCallbackOnSendHeld sendHeld;
  // Called by the consumer callback at the media password's push: the client's key to seal
  // it with (empty: sent as it is).
  std::function<std::string()> clientKey;
};

class ZLMPSessionFeed : public std::enable_shared_from_this<ZLMPSessionFeed> {
 public:
  // `strand` runs the sending task; `logOnce` (the session's, shared with its client side)
  // outlives the feed.
  ZLMPSessionFeed(ZLMPSessionFeedSetup setup, net::asio::any_io_executor strand, logging::LogOnce& logOnce);
  ~ZLMPSessionFeed();
  ZLMPSessionFeed(const ZLMPSessionFeed&) = delete;
  ZLMPSessionFeed& operator=(const ZLMPSessionFeed&) = delete;

  // The consumer callback (run where the puller's dispatch runs it, one message at a
  // time), with the message's shared block and where its burst ends.
  net::awaitable<Error> handleMessageFromZLMPPuller(const ZLMPDispatchedMessage& m);
  // Its form without a wait, for the dispatch to run at once: a live feed's whole handling;
  // nothing (the message goes to the callback above) in the other modes.
  std::optional<Error> handleMessageNow(const ZLMPDispatchedMessage& m);

  // The sending task, on the strand, once: writes until the client or the stream ends or a
  // limit falls due, then tells the owner (notifyStop).
  net::awaitable<Error> startSending();
  // The client side has ended (`kicked`: closed by a disconnect request): the sending task
  // stops at its next pass.
  void SetStoppedFromClient(bool kicked = false);
  // A disconnect request is about to close the client side: a write that fails from here
  // on ends the session as kicked, not as a failed send.
  void MarkKicked() { status.kicked = true; }

  // The queue itself holds references; its slots grow only while the viewer falls behind.
  FrameQueue& Cache() { return cache; }
  const zlmpSessionStatus& Status() const { return status; }
  const zlmpSessionStreamTraceInfo& StreamTraceInfo() const { return streamTraceInfo; }

 private:
  net::awaitable<Error> saveDataFromZLMPPuller(int64_t msgType, uint32_t frameType, const BlockRef& message);
  net::awaitable<Error> saveLive(int64_t msgType, uint32_t frameType, const BlockRef& message);
  Error saveLiveNow(int64_t msgType, uint32_t frameType, const BlockRef& message);
  // The steps around a save: the stop event (false: nothing to save), the first I frame's
  // time, the trace rewrite and the block to queue; after it, the log of a failure and the
  // write at the end of a burst.
  bool takeMessage(const ZLMPDispatchedMessage& m, BlockRef& block);
  void saved(const ZLMPDispatchedMessage& m, const Error& e);
  net::awaitable<Error> saveWaitingForRoom(int64_t msgType, uint32_t frameType, const BlockRef& message);
  // Queues the puller's media password (upstreamPassword) for the client, ahead of anything
  // queued after it: encrypted with the client's key, or as it is when the client sent none;
  // nothing when there is no password.
  Error pushMediaPassword();
  std::span<const uint8_t> handleStreamTraceInfo(int64_t msgType, uint32_t frameType,
                                                 std::span<const uint8_t> message);

  // At the end of a burst, from the dispatch: writes what is queued now, or leaves it (or
  // what the socket did not take) to the sending task.
  void writeBurst();
  // Moves queued blocks into the write in hand; returns their bytes.
  int64_t takeBatch();
  // The write in hand is done; its blocks go.
  void dropBatch();
  // The pieces of the write in hand from `inflightOffset` on.
  net::ConstBuffers inflightPieces();
  // The sending task's: writes the rest of the write in hand and empties it.
  net::awaitable<Error> writeInflight();
  // The same, false (logged under `tag`) when the write failed and the task is to end.
  net::awaitable<bool> writeInflightAndLog(const char* tag);
  // `n` bytes of the batch in hand went out, from its byte `from` on: all of them count for
  // the metrics, all but the media password's for the usage reports.
  void countSent(size_t from, size_t n);

  Result<std::vector<uint8_t>> createZLMPEventMaxPlayDurationReached();
  // Arms the wake-up of the sending task for `at`.
  void armSendingDeadline(net::Clock::time_point at);
  net::awaitable<Error> sendData(std::span<const uint8_t> data);
  net::awaitable<Error> sendPieces(net::ConstBuffers pieces);

  ZLMPSessionFeedSetup setup;  // as given, but for its time text, moved to streamTraceInfo
  const std::string& name;     // setup's
  const bool isLive;
  net::asio::any_io_executor strand;
  logging::LogOnce& logOnce;
  // The consumer callback's own.
  struct {
    bool keyFrameReceived = false;
    bool lastPFrameDiscarded = false;
  } live;
  FrameQueue cache{kSessionCacheSize};
  std::shared_ptr<report::BandwidthCollector> bwCollector;
  bool mediaPasswordUpdated = false;
  // The password the message being handled came with (valid during its handling).
  const std::vector<uint8_t>* upstreamPassword = nullptr;
  // The media password's block while part of it is still to go out: it travels in the
  // queue, but the usage reports count the media the sending task sends, as they always did.
  const uint8_t* passwordBlock = nullptr;
  size_t passwordLeft = 0;
  zlmpSessionStatus status;
  zlmpSessionStreamTraceInfo streamTraceInfo;

  net::SingleWaiterEvent dataArrived;  // the sending task waits here when it has nothing to do
  net::SingleWaiterEvent roomMade;     // a non-live save waits here when the cache is full

  // The write in hand: the blocks being written (taken from the cache, so out of its budget,
  // as a batch), how much of them has gone, their pieces, and the connection's write lock
  // when the socket did not finish what the dispatch began.
  bool senderReady = false;  // the sending task counts bytes from here on
  bool sentAny = false;
  std::vector<BlockRef> inflight;
  int64_t inflightBytes = 0;
  size_t inflightOffset = 0;
  std::vector<net::asio::const_buffer> pieces;
  std::vector<uint8_t> joined;  // sendPieces without the owner's gather write: tests
  net::AsyncMutex::Guard heldWrite;
  net::Timer sendingDeadline;
  net::Clock::time_point sendingDeadlineAt = net::Clock::time_point::max();  // armed; max: none
  // The consumer callback's: the rewritten stream-trace message, reused before it is copied
  // into a block of its own.
  std::vector<uint8_t> traceMessage;
  // Read by metrics scrapes, which also sample the cache through it: last, so that it is
  // unlisted before anything else of the feed goes.
  metrics::SessionFigures figures;
};

}  // namespace korva::relay
