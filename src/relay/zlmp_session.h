// ZLMPSession relays one viewing client and one upstream stream. Its owner (a client
// connection) feeds it the client's bytes and gives it callbacks: check a token, send bytes
// to the client (whole, gathered from pieces, or at once without a wait), be told that the
// session has ended.
//
// The session itself is the client's control side: the handshake (token check through the
// owner, the relay's public key in the answer, start of pulling), heartbeats, playback and
// talk commands relayed upstream in the non-live modes. It holds one pull lease (the shared
// live puller or a puller of the session's own, started and stopped the same way) and one
// feed (relay/zlmp_session_feed.h), made at the accepted handshake: the viewer's queue, the
// drop policy, the writes, the time limits and the byte counts. The consumer callbacks of
// the lease go to the feed.
//
// Threads. The handling of client bytes and the end of pulling run on the session's strand,
// which is the owner's connection strand; so do the feed's sending task and its consumer
// callbacks (the puller's dispatch hands them the burst on that strand's shard). So the
// client's key, set by the handshake, is read by the feed without a lock.
//
// Use (an owner):
//   auto s = NewZLMPSession("zlmp").value();
//   s->clientCallback = {parseToken, sendData, notifyStop, sendPieces, writeNow, sendHeld};
//   ... co_await s->HandleClientRead(bytes);       // from the receive task
//   ... on close: co_await s->stopPullingStream(); s->SetStoppedFromClient();
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/async_result.hpp>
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
#include "relay/pull_lease.h"
#include "relay/zlmp_puller.h"
#include "relay/zlmp_session_feed.h"
#include "zlmp/zlmp_message_packager.h"
#include "zlmp/zlmp_message_reader.h"

namespace korva::relay {

// What the owner's token check gives back: the decoded token and the token to present
// upstream (for a short token, a play token made from its registered request).
struct zlmpSessionParsedToken {
  playurl::PlayTokenInfo TokenInfo;
  std::string Token;
};
using zlmpSessionOnCallbackOnParseToken = std::function<net::awaitable<Result<zlmpSessionParsedToken>>(
    std::string streamName, std::string playMode, std::string token)>;
struct zlmpSessionClientCallback {
  zlmpSessionOnCallbackOnParseToken parseToken;  // empty when the owner fills sessionInfo itself
  zlmpSessionOnCallbackOnSendData sendData;
  zlmpSessionOnCallbackOnNotifyStop notifyStop;
  // Optional: without sendPieces the pieces are joined for sendData; without writeNow
  // (and sendHeld) every write goes through the sending task.
  zlmpSessionOnCallbackOnSendPieces sendPieces;
  zlmpSessionOnCallbackOnWriteNow writeNow;
  zlmpSessionOnCallbackOnSendHeld sendHeld;
};

struct zlmpSessionInfo {
  bool initialized = false;  // the owner filled mode, stream name, token and tokenInfo
  std::string playMode;
  std::string streamName;
  std::string token;  // presented upstream; the pull takes it as it starts
  // The owner's copy, shared (set by the owner's token check, or from its answer).
  playurl::SharedTokenInfo tokenInfo;
  std::string clientPublicKey;  // from the client's last handshake request; may be empty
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
  // The client side has ended (`kicked`: closed by a disconnect request): the sending task
  // stops at its next pass.
  void SetStoppedFromClient(bool kicked = false);
  // Before a disconnect request closes the client side (see ZLMPSessionFeed::MarkKicked).
  void MarkKicked();

  // The session's strand: its tasks run here.
  const net::asio::any_io_executor& Executor() const { return strand; }
  const std::string& ProtocolType() const { return protocolType; }
  const std::string& ConsumerName() const { return zlmpPullerConsumerName; }
  // The data side: made at the accepted handshake from the session's name, mode, token
  // and callbacks as they are then (or by the first use before it, as tests do).
  ZLMPSessionFeed& Feed();
  const zlmpSessionStatus& Status() { return Feed().Status(); }
  const zlmpSessionStreamTraceInfo& StreamTraceInfo() { return Feed().StreamTraceInfo(); }
  FrameQueue& Cache() { return Feed().Cache(); }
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

  net::awaitable<Error> sendData(std::span<const uint8_t> data);
  net::asio::any_io_executor consumerExecutor() const;
  std::shared_ptr<ZLMPPuller> currentPuller() const;

  std::string protocolType;
  std::unique_ptr<zlmp::ZLMPMessageReader> clientMessageReader;
  const crypto::RSAHelper& rsaHelper;
  logging::LogOnce logOnce;  // the feed's lines count here too
  std::string zlmpPullerConsumerName;
  std::shared_ptr<ZLMPPuller> zlmpPuller;
  std::unique_ptr<PullLease> lease;  // made by the handshake, on the strand
  std::atomic<bool> started{false};  // pulling

  net::asio::io_context& context;
  net::asio::any_io_executor strand;
  std::string connReqRecvTime;  // until the feed takes it
  // The record the packager's handshake and ping handlers decode, for the awaitable
  // handling that follows the parse.
  std::unique_ptr<zlmp::ZLMPMessageHandshakeReq> pendingHandshake;
  std::optional<zlmp::ZLMPMessageHeartbeatPing> pendingPing;
  // The first accepted handshake's mode, stream name (those of sessionInfo) and the
  // SHA-256 of its client token: a repeated request naming the same is answered again,
  // any other is refused. (The token itself goes to the pull.)
  bool handshakeAccepted = false;
  std::array<uint8_t, 32> clientTokenDigest{};
  std::atomic<int64_t> handshakesAnswered{0};

  std::shared_ptr<ZLMPSessionFeed> feed;
  std::once_flag feedMade;
  std::atomic<bool> feedReady{false};   // `feed` is made
  std::atomic<bool> clientGone{false};  // SetStoppedFromClient was called
  std::atomic<bool> kicked{false};      // by a disconnect request
};

// A new session: the client reader (messages up to 2048 bytes, its buffer as long as the
// message in hand), the process key pair, the
// connection request time; the feed with its 1.5 MiB cache comes with the accepted handshake. `strand`
// is where its tasks run: the owner's connection strand, so that the session's writes
// start on the socket's own strand without a hop (empty: a strand of its own on `ctx`).
// `ctx` runs its own puller. The error is always empty.
Result<std::shared_ptr<ZLMPSession>> NewZLMPSession(std::string protocolType,
                                                    net::asio::any_io_executor strand = {},
                                                    net::asio::io_context& ctx = net::IoContext());

}  // namespace korva::relay
