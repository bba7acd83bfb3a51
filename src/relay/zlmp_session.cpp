#include "relay/zlmp_session.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "logging/format.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "relay/pull_lease.h"
#include "relay/zlmp_client_commands.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {

namespace asio = net::asio;

namespace {

constexpr std::string_view kPlayModeLive = "live";

bool TokenDigest(std::string_view token, std::array<uint8_t, 32>& out) {
  unsigned int n = 0;
  return EVP_Digest(token.data(), token.size(), out.data(), &n, EVP_sha256(), nullptr) == 1 &&
         n == out.size();
}

}  // namespace

ZLMPSession::ZLMPSession(std::string protocol, asio::any_io_executor ex, asio::io_context& ctx)
    : protocolType(std::move(protocol)),
      clientMessageReader(zlmp::NewZLMPMessageReader(zlmp::kZLMPClientReaderBufSize)),
      rsaHelper(crypto::ProcessRSAHelper()),
      context(ctx),
      strand(ex ? std::move(ex) : asio::any_io_executor(asio::make_strand(ctx))),
      connReqRecvTime(ZLMPTraceTimeText()) {
  // The packager decodes; what needs a send or a wait runs after the parse, awaited.
  auto& p = clientMessageReader->zlmpMessagePackager;
  p.HandleHandshakeReq = [this](zlmp::ZLMPMessageHandshakeReq& r) {
    pendingHandshake = std::make_unique<zlmp::ZLMPMessageHandshakeReq>(std::move(r));
    return Error();
  };
  p.HandleHeartbeatPing = [this](zlmp::ZLMPMessageHeartbeatPing& r) {
    pendingPing.emplace(r);
    return Error();
  };
  p.HandleChangePlaySpeed = [this](zlmp::ZLMPMessageChangePlaySpeedReq& r) {
    return handleChangePlaySpeedReq(r);
  };
  p.HandleSkipTime = [this](zlmp::ZLMPMessageSkipTimeReq& r) { return handleSkipTimeReq(r); };
  p.HandlePlaybackStartReq = [this](zlmp::ZLMPMessagePlaybackStartReq& r) {
    return handlePlaybackStartReq(r);
  };
}

ZLMPSession::~ZLMPSession() = default;

ZLMPSessionFeed& ZLMPSession::Feed() {
  std::call_once(feedMade, [this] {
    ZLMPSessionFeedSetup s;
    s.name = name;
    s.playMode = sessionInfo.playMode;
    s.protocolType = protocolType;
    s.tokenInfo = sessionInfo.tokenInfo;
    s.connReqRecvTime = std::move(connReqRecvTime);
    // The client side keeps only its sendData (and the token check); the data side's
    // callbacks move, each a capture of the connection on the heap.
    s.sendData = clientCallback.sendData;
    s.notifyStop = std::move(clientCallback.notifyStop);
    s.sendPieces = std::move(clientCallback.sendPieces);
    s.writeNow = std::move(clientCallback.writeNow);
    s.sendHeld = std::move(clientCallback.sendHeld);
    // The consumer callbacks and the sending task hold the session: it is there whenever
    // the feed asks.
    s.clientKey = [this] { return sessionInfo.clientPublicKey; };
    feed = std::make_shared<ZLMPSessionFeed>(std::move(s), strand, logOnce);
    feedReady.store(true);
    if (kicked.load()) feed->MarkKicked();
    // The client left while the feed was being made (see SetStoppedFromClient).
    if (clientGone.load()) feed->SetStoppedFromClient(kicked.load());
  });
  return *feed;
}

Result<std::shared_ptr<ZLMPSession>> NewZLMPSession(std::string protocolType, asio::any_io_executor strand,
                                                    asio::io_context& ctx) {
  return std::make_shared<ZLMPSession>(std::move(protocolType), std::move(strand), ctx);
}

// ---------------------------------------------------------------------------------------
// Client side.

net::awaitable<Error> ZLMPSession::HandleClientRead(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  // The caller's bytes stay valid: it awaits the whole handling.
  auto work = [self, data]() { return self->doHandleClientRead(data); };
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

net::awaitable<Error> ZLMPSession::doHandleClientRead(std::span<const uint8_t> data) {
  while (!data.empty()) {
    int64_t type = 0;
    std::span<const uint8_t> message;
    bool complete = false;
    Error e = clientMessageReader->Next(data, type, message, complete);
    if (!e && complete) {
      // Wrapped as the reader wraps its callback's error.
      if (Error he = co_await handleZLMPMessage(type, message)) e = Errorf("readMessage error %s", he);
    }
    if (e) {
      klog::client::Warnf("%s %s failed, %s", "[ZLMPSession]HandleClientRead", name, e);
      co_return e;
    }
    if (!complete) break;
  }
  co_return Error();
}

net::awaitable<Error> ZLMPSession::handleZLMPMessage(int64_t messageType, std::span<const uint8_t> message) {
  const char* tag = "[ZLMPSession]handleZLMPMessage";
  pendingHandshake.reset();
  pendingPing.reset();
  Error e = clientMessageReader->zlmpMessagePackager.ParseMessageBody(messageType,
                                                                      message.subspan(zlmp::kZLMPHeaderSize));
  if (!e && pendingHandshake) {
    zlmp::ZLMPMessageHandshakeReq req = std::move(*pendingHandshake);
    pendingHandshake.reset();
    e = co_await handleHandshakeReq(std::move(req));
  }
  if (!e && pendingPing) {
    zlmp::ZLMPMessageHeartbeatPing ping = *pendingPing;
    pendingPing.reset();
    e = co_await handleHeartbeatPing(ping);
  }
  if (e) {
    klog::client::Warnf("%s %s ParseMessageBody failed, %s", tag, name, e);
    co_return e;
  }
  // A live stream is shared: nothing of one viewer goes upstream.
  if (sessionInfo.playMode == kPlayModeLive) co_return Error();

  if (messageType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START) {
    if (logOnce.First("talk start")) klog::client::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_START");
  } else if (messageType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP) {
    if (logOnce.First("talk stop")) klog::client::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_STOP");
  }
  if (!IsRelayedClientMessageType(messageType)) co_return Error();
  const std::shared_ptr<ZLMPPuller> upstream = currentPuller();
  if (!upstream) {
    if (logOnce.First("not started")) {
      klog::client::Warnf("%s %s SendMessageToRemoteZLMPServer 0x%02X failed, %s", tag, name, messageType,
                          "not started, ignore");
    }
    co_return Error();
  }
  if (Error se = co_await upstream->SendMessageToRemoteZLMPServer(message, &logOnce)) {
    klog::client::Warnf("%s %s SendMessageToRemoteZLMPServer failed, %s", tag, name, se);
    co_return se;
  }
  co_return Error();
}

net::awaitable<Error> ZLMPSession::handleHandshakeReq(zlmp::ZLMPMessageHandshakeReq req) {
  const char* tag = "[ZLMPSession]handleHandshakeReq";
  sessionInfo.clientPublicKey = req.PublicKey;

  if (handshakeAccepted) {
    // One pull and one sending task per connection. A request naming the same stream is a
    // client's retry and gets its answer again; one naming another stream is refused
    // rather than answered for a stream the client would not be getting.
    std::array<uint8_t, 32> digest{};
    const bool same = sessionInfo.initialized ||
                      (req.Mode == sessionInfo.playMode && req.StreamName == sessionInfo.streamName &&
                       TokenDigest(req.Token, digest) && digest == clientTokenDigest);
    if (!same) {
      Error e("repeated handshake request for another stream");
      klog::client::Warnf("%s %s failed, %s", tag, name, e);
      co_return e;
    }
    if (logOnce.First("repeated handshake")) {
      klog::client::Warnln(tag, name, "repeated handshake request, answered again without a new pull");
    }
    if (Error e = co_await sendHandshakeResp()) {
      klog::client::Warnf("%s %s failed, %s", tag, name, e);
      co_return e;
    }
    co_return Error();
  }

  if (!sessionInfo.initialized) {
    sessionInfo.playMode = req.Mode;
    sessionInfo.streamName = req.StreamName;
    sessionInfo.token = req.Token;
    klog::client::Infoln(tag, name, "received handshake request", "playmode", req.Mode, "streamname",
                         req.StreamName);
    if (clientCallback.parseToken) {
      auto parsed = co_await clientCallback.parseToken(req.StreamName, req.Mode, req.Token);
      if (!parsed.ok()) {
        klog::client::Warnf("%s %s failed, %s", tag, name, parsed.error());
        co_return parsed.error();
      }
      sessionInfo.token = std::move(parsed->Token);
      // The owner's token check may have shared its copy already.
      if (!sessionInfo.tokenInfo) sessionInfo.tokenInfo = std::move(parsed->TokenInfo);
      klog::client::Infoln(tag, name, "parse token success");
    }
  }
  (void)Feed();  // the client is known now: its feed and cache
  handshakeAccepted = true;
  // Failed, it is all zeros, which no repeat's digest matches.
  if (!TokenDigest(req.Token, clientTokenDigest)) clientTokenDigest.fill(0);

  if (Error e = co_await sendHandshakeResp()) {
    klog::client::Warnf("%s %s failed, %s", tag, name, e);
    co_return e;
  }
  if (Error e = co_await startPullingStream()) {
    klog::client::Warnf("%s %s startPullingStream failed, %s", tag, name, e);
    co_return e;
  }
  auto self = shared_from_this();
  net::Spawn(
      strand, [self]() -> net::awaitable<void> { co_await self->feed->startSending(); },
      "[ZLMPSession]startSending " + name);
  co_return Error();
}

net::awaitable<Error> ZLMPSession::sendHandshakeResp() {
  auto body = zlmp::ZLMPMessagePackager::PackageHandshakeResp(0, rsaHelper.GetPublicKey());
  if (!body.ok()) co_return body.error();
  auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES, body.value());
  if (!msg.ok()) co_return msg.error();
  if (Error e = co_await sendData(msg.value())) co_return e;
  ++handshakesAnswered;
  co_return Error();
}

net::awaitable<Error> ZLMPSession::handleHeartbeatPing(zlmp::ZLMPMessageHeartbeatPing ping) {
  auto body = zlmp::ZLMPMessagePackager::PackageHeartbeatPong(ping.Timeout);
  Result<std::vector<uint8_t>> msg =
      body.ok() ? zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG, body.value())
                : Result<std::vector<uint8_t>>(body.error());
  // (g++ 12 destroys a temporary twice when a conditional expression holds a co_await.)
  Error e = msg.error();
  if (msg.ok()) e = co_await sendData(msg.value());
  if (e) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPSession]handleHeartbeatPing", name, e);
    co_return e;
  }
  co_return Error();
}

Error ZLMPSession::handleChangePlaySpeedReq(zlmp::ZLMPMessageChangePlaySpeedReq& req) {
  if (logOnce.First("play speed"))
    klog::client::Infoln("[ZLMPSession]handleChangePlaySpeedReq", name, req.Speed);
  return {};
}

Error ZLMPSession::handleSkipTimeReq(zlmp::ZLMPMessageSkipTimeReq& req) {
  const char* tag = "[ZLMPSession]handleSkipTimeReq";
  const std::string& text = req.StartTime;
  const SkipTimeTarget target = ReadSkipTime(text);
  if (!target.unreadable.empty()) {
    if (logOnce.First("skip time unreadable")) klog::client::Warnln(tag, name, text, target.unreadable);
  } else if (!target.tooEarly) {
    if (logOnce.First("skip time")) klog::client::Infoln(tag, name, text, LocalTimeText(target.seconds));
  } else if (logOnce.First("skip time too early")) {
    klog::client::Warnln(tag, name, text, "invalid time, earlier than 2000-01-01 00:00:00");
  }
  return {};
}

Error ZLMPSession::handlePlaybackStartReq(zlmp::ZLMPMessagePlaybackStartReq&) {
  if (logOnce.First("playback start")) klog::client::Infoln("[ZLMPSession]handlePlaybackStartReq", name);
  return {};
}

// ---------------------------------------------------------------------------------------
// Pulling.

net::awaitable<Error> ZLMPSession::startPullingStream() {
  const char* tag = "[ZLMPSession]startPullingStream";
  const playurl::PlayTokenInfo& ti = *sessionInfo.tokenInfo;
  zlmpPullerConsumerName = Sprintf("%s-%d-%p", ti.DeviceID, ti.ChannelID, static_cast<const void*>(this));
  klog::client::Infoln(tag, name, "zlmp server", ti.StreamInnerAddr, "consumer name is",
                       zlmpPullerConsumerName);

  auto self = shared_from_this();
  // The messages go to the feed; the worker holds the session (and so the feed) until the
  // consumer is unregistered.
  ZLMPSessionFeed* f = feed.get();
  ZLMPConsumer cb([self, f](const ZLMPDispatchedMessage& m) { return f->handleMessageFromZLMPPuller(m); },
                  [self, f](const ZLMPDispatchedMessage& m) { return f->handleMessageNow(m); });
  // The mode decides here, once: a seat at the shared live puller or a puller of its own.
  // Nothing of the session presents the token after this: the lease has it.
  lease = NewPullLease(sessionInfo.playMode, sessionInfo.tokenInfo, std::move(sessionInfo.token), name,
                       rsaHelper, context);
  if (Error e = co_await lease->Start(zlmpPullerConsumerName, std::move(cb), consumerExecutor())) {
    klog::client::Warnf("%s %s failed, %s", tag, name, e);
    co_return e;
  }
  zlmpPuller = lease->Puller();
  started = true;
  co_return Error();
}

asio::any_io_executor ZLMPSession::consumerExecutor() const {
  // The session's strand: its callbacks run on the viewer's shard, where the puller's
  // dispatch hands each burst once for all the shard's viewers.
  return strand;
}

std::shared_ptr<ZLMPPuller> ZLMPSession::currentPuller() const {
  // A shared puller sends its first messages while the registration that names it is still
  // under way: the lease knows it from the start.
  if (lease && lease->Puller()) return lease->Puller();
  return zlmpPuller;
}

net::awaitable<void> ZLMPSession::stopPullingStream() {
  auto self = shared_from_this();
  auto work = [self]() { return self->doStopPullingStream(); };
  co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

net::awaitable<void> ZLMPSession::doStopPullingStream() {
  const char* tag = "[ZLMPSession]stopPullingStream";
  klog::client::Infoln(tag, name);
  if (!started) {
    klog::client::Infoln(tag, name, "no started");
    co_return;
  }
  co_await lease->Stop();
}

void ZLMPSession::MarkKicked() {
  kicked.store(true);
  if (feedReady.load()) feed->MarkKicked();
}

void ZLMPSession::SetStoppedFromClient(bool kickedByRequest) {
  // A client that leaves before its handshake was accepted has no feed, and none is made
  // for it. Both flags are sequentially consistent: of this and a feed made at the same
  // time, at least one sees the other's and stops the feed.
  if (kickedByRequest) kicked.store(true);
  clientGone.store(true);
  if (feedReady.load()) feed->SetStoppedFromClient(kickedByRequest);
}

net::awaitable<Error> ZLMPSession::sendData(std::span<const uint8_t> data) {
  if (!clientCallback.sendData) co_return Error("no client to send to");
  co_return co_await clientCallback.sendData(data);
}

}  // namespace korva::relay
