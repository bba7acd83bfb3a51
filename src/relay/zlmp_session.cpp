#include "relay/zlmp_session.h"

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
#include "report/bandwidth_collector.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace korva::relay {

namespace asio = net::asio;

namespace {

constexpr std::string_view kPlayModeLive = "live";

int64_t WallSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// A time limit from a token claim may be as large as int64 allows: the sum saturates.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The sending task's timer is armed at most this far ahead and re-armed when it fires, so a
// far-off limit never overflows the clock's arithmetic.
constexpr int64_t kLongestSendingSleepSeconds = 86400;

std::string LocalTimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return buf;
}

std::string BodyText(std::span<const uint8_t> message) {
  if (message.size() <= zlmp::kZLMPHeaderSize) return {};
  return std::string(reinterpret_cast<const char*>(message.data()) + zlmp::kZLMPHeaderSize,
                     message.size() - zlmp::kZLMPHeaderSize);
}

// The client codes a non-live session passes upstream unchanged.
bool IsRelayedClientMessageType(int64_t type) {
  switch (type) {
    case zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED:
    case 0x0203:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_SKIP_TIME:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_PLAYBACK_START:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP:
    case zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES:
      return true;
    default:
      return false;
  }
}

// 2000-01-01 00:00:00 at UTC+8: earlier skip targets are refused as invalid.
constexpr int64_t kEarliestSkipSecond = 946656000;

}  // namespace

std::string ZLMPTraceTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(ms));
  return buf;
}

// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------

ZLMPSession::ZLMPSession(std::string protocol, asio::any_io_executor ex, asio::io_context& ctx)
    : protocolType(std::move(protocol)),
      clientMessageReader(zlmp::NewZLMPMessageReader(zlmp::kZLMPClientReaderBufSize)),
      rsaHelper(crypto::ProcessRSAHelper()),
      context(ctx),
      strand(ex ? std::move(ex) : asio::any_io_executor(asio::make_strand(ctx))),
      sendingDeadline(strand) {
  streamTraceInfo.connReqRecvTime = ZLMPTraceTimeText();
  // The packager decodes; what needs a send or a wait runs after the parse, awaited.
  auto& p = clientMessageReader->zlmpMessagePackager;
  p.HandleHandshakeReq = [this](zlmp::ZLMPMessageHandshakeReq& r) {
    pendingHandshake.emplace(std::move(r));
    return Error();
  };
  p.HandleHeartbeatPing = [this](zlmp::ZLMPMessageHeartbeatPing& r) {
    pendingPing.emplace(r);
    return Error();
  };
  p.HandleChangePlaySpeed = [this](zlmp::ZLMPMessageChangePlaySpeedReq& r) { return handleChangePlaySpeedReq(r); };
  p.HandleSkipTime = [this](zlmp::ZLMPMessageSkipTimeReq& r) { return handleSkipTimeReq(r); };
  p.HandlePlaybackStartReq = [this](zlmp::ZLMPMessagePlaybackStartReq& r) { return handlePlaybackStartReq(r); };
}

ZLMPSession::~ZLMPSession() = default;

FrameQueue& ZLMPSession::Cache() {
  std::call_once(cacheMade, [this] { cache = std::make_unique<FrameQueue>(kSessionCacheSize); });
  return *cache;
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
      klog::Warnf("%s %s failed, %s", "[ZLMPSession]HandleClientRead", name, e);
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
    klog::Warnf("%s %s ParseMessageBody failed, %s", tag, name, e);
    co_return e;
  }
  // A live stream is shared: nothing of one viewer goes upstream.
  if (sessionInfo.playMode == kPlayModeLive) co_return Error();

  if (messageType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START) {
    if (logOnce.First("talk start")) klog::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_START");
  } else if (messageType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP) {
    if (logOnce.First("talk stop")) klog::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_STOP");
  }
  if (!IsRelayedClientMessageType(messageType)) co_return Error();
  const std::shared_ptr<ZLMPPuller> upstream = currentPuller();
  if (!upstream) {
    if (logOnce.First("not started")) {
      klog::Warnf("%s %s SendMessageToRemoteZLMPServer 0x%02X failed, %s", tag, name, messageType,
                  "not started, ignore");
    }
    co_return Error();
  }
  if (Error se = co_await upstream->SendMessageToRemoteZLMPServer(message, &logOnce)) {
    klog::Warnf("%s %s SendMessageToRemoteZLMPServer failed, %s", tag, name, se);
    co_return se;
  }
  co_return Error();
}

net::awaitable<Error> ZLMPSession::handleHandshakeReq(zlmp::ZLMPMessageHandshakeReq req) {
  const char* tag = "[ZLMPSession]handleHandshakeReq";
  {
    std::lock_guard g(clientKeyMu);
    sessionInfo.clientPublicKey = req.PublicKey;
  }

  if (handshakeAccepted) {
    // One pull and one sending task per connection. A request naming the same stream is a
    // client's retry and gets its answer again; one naming another stream is refused
    // rather than answered for a stream the client would not be getting.
    const bool same = sessionInfo.initialized ||
                      (req.Mode == firstMode && req.StreamName == firstStreamName && req.Token == firstToken);
    if (!same) {
      Error e("repeated handshake request for another stream");
      klog::Warnf("%s %s failed, %s", tag, name, e);
      co_return e;
    }
    if (logOnce.First("repeated handshake")) {
      klog::Warnln(tag, name, "repeated handshake request, answered again without a new pull");
    }
    if (Error e = co_await sendHandshakeResp()) {
      klog::Warnf("%s %s failed, %s", tag, name, e);
      co_return e;
    }
    co_return Error();
  }

  if (!sessionInfo.initialized) {
    sessionInfo.playMode = req.Mode;
    sessionInfo.streamName = req.StreamName;
    sessionInfo.token = req.Token;
    klog::Infoln(tag, name, "received handshake request", "playmode", req.Mode, "streamname", req.StreamName);
    if (clientCallback.parseToken) {
      auto parsed = co_await clientCallback.parseToken(req.StreamName, req.Mode, req.Token);
      if (!parsed.ok()) {
        klog::Warnf("%s %s failed, %s", tag, name, parsed.error());
        co_return parsed.error();
      }
      sessionInfo.token = std::move(parsed->Token);
      sessionInfo.tokenInfo = std::move(parsed->TokenInfo);
      klog::Infoln(tag, name, "parse token success");
    }
  }
  (void)Cache();  // the client is known now: its cache
  handshakeAccepted = true;
  firstMode = std::move(req.Mode);
  firstStreamName = std::move(req.StreamName);
  firstToken = std::move(req.Token);

  if (Error e = co_await sendHandshakeResp()) {
    klog::Warnf("%s %s failed, %s", tag, name, e);
    co_return e;
  }
  if (Error e = co_await startPullingStream()) {
    klog::Warnf("%s %s startPullingStream failed, %s", tag, name, e);
    co_return e;
  }
  auto self = shared_from_this();
  net::Spawn(
      strand, [self]() -> net::awaitable<void> { co_await self->startSending(); },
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
    klog::Warnf("%s %s failed, %s", "[ZLMPSession]handleHeartbeatPing", name, e);
    co_return e;
  }
  co_return Error();
}

Error ZLMPSession::handleChangePlaySpeedReq(zlmp::ZLMPMessageChangePlaySpeedReq& req) {
  if (logOnce.First("play speed")) klog::Infoln("[ZLMPSession]handleChangePlaySpeedReq", name, req.Speed);
  return {};
}

Error ZLMPSession::handleSkipTimeReq(zlmp::ZLMPMessageSkipTimeReq& req) {
  const char* tag = "[ZLMPSession]handleSkipTimeReq";
  const std::string& text = req.StartTime;
  int64_t ms = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // An explicit plus sign is a valid decimal number too.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, last, ms);
  if (ec != std::errc() || end != last || text.empty()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    if (logOnce.First("skip time unreadable")) {
      klog::Warnln(tag, name, text, "strconv.ParseInt: parsing \"" + text + "\": " + why);
    }
    return {};
  }
  const int64_t seconds = ms / 1000;
  if (seconds >= kEarliestSkipSecond) {
    if (logOnce.First("skip time")) klog::Infoln(tag, name, text, LocalTimeText(seconds));
  } else if (logOnce.First("skip time too early")) {
    klog::Warnln(tag, name, text, "invalid time, earlier than 2000-01-01 00:00:00");
  }
  return {};
}

Error ZLMPSession::handlePlaybackStartReq(zlmp::ZLMPMessagePlaybackStartReq&) {
  if (logOnce.First("playback start")) klog::Infoln("[ZLMPSession]handlePlaybackStartReq", name);
  return {};
}

// ---------------------------------------------------------------------------------------
// Pulling.

net::awaitable<Error> ZLMPSession::startPullingStream() {
  const char* tag = "[ZLMPSession]startPullingStream";
  const playurl::PlayTokenInfo& ti = sessionInfo.tokenInfo;
  zlmpPullerConsumerName = Sprintf("%s-%d-%p", ti.DeviceID, ti.ChannelID, static_cast<const void*>(this));
  klog::Infoln(tag, name, "zlmp server", ti.StreamInnerAddr, "consumer name is", zlmpPullerConsumerName);

  auto self = shared_from_this();
  // The worker holds the session until the consumer is unregistered.
  ZLMPConsumer cb([self](const ZLMPDispatchedMessage& m) { return self->handleMessageFromZLMPPuller(m); },
                  [self](const ZLMPDispatchedMessage& m) { return self->handleMessageNow(m); });
  // The mode decides here, once: a seat at the shared live puller or a puller of its own.
  lease = NewPullLease(sessionInfo.playMode, ti, sessionInfo.token, name, rsaHelper, context);
  if (Error e = co_await lease->Start(zlmpPullerConsumerName, std::move(cb), consumerExecutor())) {
    klog::Warnf("%s %s failed, %s", tag, name, e);
    co_return e;
  }
  zlmpPuller = lease->Puller();
  status.started = true;
  co_return Error();
}

asio::any_io_executor ZLMPSession::consumerExecutor() const {
  // The io context's own executor, not the strand: the puller's dispatch then starts the
  // callback at once on its own thread (or lane), where a copy into the cache and a wake of
  // the sender cost far less than a post (and a thread wake-up) per viewer.
  return context.get_executor();
}

void ZLMPSession::callbackOnLiveRegister(const std::shared_ptr<ZLMPPuller>& puller) {
  zlmpPuller = puller;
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
  klog::Infoln(tag, name);
  if (!status.started) {
    klog::Infoln(tag, name, "no started");
    co_return;
  }
  co_await lease->Stop();
}

void ZLMPSession::SetStoppedFromClient() {
  status.stoppedFromClient = true;
  asio::post(strand, [self = shared_from_this()] { self->dataArrived.Notify(); });
}

Error ZLMPSession::getMediaPasswordFromZLMPPullerAndPush() {
  const char* tag = "[ZLMPSession]getMediaPasswordFromZLMPPullerAndPush";
  const std::shared_ptr<ZLMPPuller> from = currentPuller();
  std::vector<uint8_t> pwd = from ? from->GetMediaPassword() : std::vector<uint8_t>();
  // Tried again with every frame until it succeeds: a client's unusable key must not turn
  // that into lines per frame.
  if (logOnce.First("pwd size")) klog::Infoln(tag, name, "pwd size", pwd.size());
  if (pwd.empty()) return Error();
  std::string clientKey;
  {
    std::lock_guard g(clientKeyMu);
    clientKey = sessionInfo.clientPublicKey;
  }
  if (!clientKey.empty()) {
    auto sealed = crypto::RSAHelper::EncryptByThirdpartyPublicKey(clientKey, pwd);
    if (!sealed.ok()) {
      if (logOnce.First("password encryption failed")) {
        klog::Warnf("%s %s EncryptByThirdpartyPublicKey failed, %s", tag, name, sealed.error());
      }
      return sealed.error();
    }
    pwd = std::move(sealed).value();
  }
  // Into the viewer's queue, never onto its socket from here: the dispatch never waits for
  // one viewer. It goes out ahead of the frame that follows it in the queue.
  auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, pwd);
  Error e = msg.error();
  if (msg.ok()) e = Cache().PushData(FramePool::CopyAlone(msg.value()));
  if (e) {
    if (logOnce.First("password send failed")) klog::Warnf("%s %s SyncSend failed, %s", tag, name, e);
    return e;
  }
  klog::Infoln(tag, name, "send password to client ok");
  return Error();
}

// ---------------------------------------------------------------------------------------
// Data path.

net::awaitable<Error> ZLMPSession::handleDataFromZLMPPuller(int64_t msgType, uint32_t frameType,
                                                            std::span<const uint8_t> message) {
  // A coroutine of its own: the message record must live as long as the handling.
  const ZLMPDispatchedMessage m{msgType, frameType, message, nullptr, true};
  co_return co_await handleMessageFromZLMPPuller(m);
}

bool ZLMPSession::takeMessage(const ZLMPDispatchedMessage& m, BlockRef& block) {
  const int64_t msgType = m.msgType;
  const uint32_t frameType = m.frameType;
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) {
    status.stoppedFromZLMPPuller = true;
    klog::Infoln("[ZLMPSession]handleDataFromZLMPPuller", name, "received ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP");
    dataArrived.Notify();
    return false;
  }
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA && frameType == zlmp::ZAV_FRAME_TYPE_I &&
      streamTraceInfo.fristIFrameRecvTime.empty()) {
    streamTraceInfo.fristIFrameRecvTime = ZLMPTraceTimeText();
  }
  // The shared block, unless this viewer's message differs (a rewritten trace) or the
  // dispatch gave a view only.
  std::span<const uint8_t> message = m.message;
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO) message = handleStreamTraceInfo(msgType, frameType, message);
  if (m.block && message.data() == m.message.data()) {
    block = *m.block;
  } else {
    block = FramePool::CopyAlone(message);
  }
  return true;
}

void ZLMPSession::saved(const ZLMPDispatchedMessage& m, const Error& e) {
  if (e && logOnce.First("save failed")) {
    klog::Warnf("%s %s failed, %s", "[ZLMPSession]handleDataFromZLMPPuller", name, e);
  }
  // The end of a burst writes what it queued, even when its own last message was dropped.
  if (m.burstEnd) writeBurst();
}

std::optional<Error> ZLMPSession::handleMessageNow(const ZLMPDispatchedMessage& m) {
  // A live viewer never waits: the whole handling runs on the dispatching thread.
  if (sessionInfo.playMode != kPlayModeLive) return std::nullopt;
  BlockRef block;
  if (!takeMessage(m, block)) return Error();
  Error e = saveLiveNow(m.msgType, m.frameType, block);
  saved(m, e);
  return e;
}

net::awaitable<Error> ZLMPSession::handleMessageFromZLMPPuller(const ZLMPDispatchedMessage& m) {
  BlockRef block;
  if (!takeMessage(m, block)) co_return Error();
  Error e = co_await saveDataFromZLMPPuller(m.msgType, m.frameType, block);
  saved(m, e);
  co_return e;
}

net::awaitable<Error> ZLMPSession::saveDataFromZLMPPuller(int64_t msgType, uint32_t frameType,
                                                          const BlockRef& message) {
  if (sessionInfo.playMode == kPlayModeLive) return saveLive(msgType, frameType, message);
  return saveWaitingForRoom(msgType, frameType, message);
}

net::awaitable<Error> ZLMPSession::saveLive(int64_t msgType, uint32_t frameType, const BlockRef& message) {
  co_return saveLiveNow(msgType, frameType, message);
}

Error ZLMPSession::saveLiveNow(int64_t msgType, uint32_t frameType, const BlockRef& message) {
  const char* tag = "[ZLMPSession]saveDataFromZLMPPuller";
  const bool isFrame = msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA;
  if (frameType == zlmp::ZAV_FRAME_TYPE_I) live.keyFrameReceived = true;
  if (!live.keyFrameReceived && isFrame) {
    klog::Debugln(tag, name, "not received key frame, wait...");
    return Error();
  }
  if (!mediaPasswordUpdated && isFrame) {
    if (Error e = getMediaPasswordFromZLMPPullerAndPush()) return e;
    mediaPasswordUpdated = true;
  }
  if (frameType == zlmp::ZAV_FRAME_TYPE_P && live.lastPFrameDiscarded) {
    klog::Debugln(tag, name, "last P Frame is discarded, so continue to discard");
    figures.dropped.fetch_add(1, std::memory_order_relaxed);
    return Error();
  }
  if (Error full = Cache().PushData(message); full.ok()) {
    if (isFrame) figures.frames.fetch_add(1, std::memory_order_relaxed);
    if (frameType == zlmp::ZAV_FRAME_TYPE_I) live.lastPFrameDiscarded = false;
    return Error();
  }
  switch (frameType) {
    case zlmp::ZAV_FRAME_TYPE_I:
      if (logOnce.First("cache full, cleared")) {
        klog::Infoln(tag, name, "cache is full, so clear cache when new I frame is received");
      }
      figures.dropped.fetch_add(Cache().MessageCount(), std::memory_order_relaxed);
      Cache().Clear();
      if (Error e = Cache().PushData(message)) return e;
      figures.frames.fetch_add(1, std::memory_order_relaxed);
      live.lastPFrameDiscarded = false;
      break;
    case zlmp::ZAV_FRAME_TYPE_P:
      live.lastPFrameDiscarded = true;
      if (logOnce.First("cache full, P frame dropped")) {
        klog::Infoln(tag, name, "cache is full, discard P Frame");
      }
      break;
    case zlmp::ZAV_FRAME_TYPE_AUDIO:
      klog::Debugln(tag, name, "cache is full, discard Audio Frame");
      break;
    default:
      break;  // not a frame: dropped without a word
  }
  if (frameType != zlmp::ZAV_FRAME_TYPE_I) figures.dropped.fetch_add(1, std::memory_order_relaxed);
  return Error();
}

net::awaitable<Error> ZLMPSession::saveWaitingForRoom(int64_t msgType, uint32_t, const BlockRef& message) {
  const char* tag = "[ZLMPSession]saveDataFromZLMPPuller";
  // The inner server answers each talk command a client sends: once each, as the commands.
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES) {
    if (logOnce.First("talk start answer")) {
      klog::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES", BodyText(message.bytes()));
    }
  } else if (msgType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES) {
    if (logOnce.First("talk stop answer")) {
      klog::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES", BodyText(message.bytes()));
    }
  }
  if (!mediaPasswordUpdated && msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) {
    if (Error e = getMediaPasswordFromZLMPPullerAndPush()) co_return e;
    mediaPasswordUpdated = true;
  }
  // Nothing is dropped: the puller (and through TCP the inner server) waits for room.
  while (!status.stopped) {
    if (Error full = Cache().PushData(message); full.ok()) {
      if (msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) figures.frames.fetch_add(1, std::memory_order_relaxed);
      co_return Error();
    }
    // Full: whatever the burst queued goes out first, then the sender makes room.
    writeBurst();
    co_await roomMade.Wait();
  }
  klog::Infoln(tag, name, "no need to save, because already stopped");
  co_return Error();
}

std::span<const uint8_t> ZLMPSession::handleStreamTraceInfo(int64_t, uint32_t, std::span<const uint8_t> message) {
  const char* tag = "[ZLMPSession]handleStreamTraceInfo";
  const auto body = message.subspan(zlmp::kZLMPHeaderSize);
  klog::Infoln(tag, name, "received STREAM_TRACE_INFO", BodyText(message));
  const size_t n = body.size();
  if (n < 3 || body[n - 3] != '\r' || body[n - 2] != '\n' || body[n - 1] != '\0') return message;
  const std::string line = Sprintf(
      "{\"node\":\"korva\",\"trace\":{\"conn_req_recv_time\": \"%s\",\"first_i_frame_recv_time\": \"%s\"}}\r\n",
      streamTraceInfo.connReqRecvTime, streamTraceInfo.fristIFrameRecvTime);
  const size_t newBody = n - 1 + line.size() + 1;
  // A trace the line would make longer than a write's batch (the puller's largest message
  // is exactly as long) goes on as it came.
  if (zlmp::kZLMPHeaderSize + newBody > static_cast<size_t>(kSessionPopBufferSize)) return message;
  traceMessage.resize(zlmp::kZLMPHeaderSize + newBody);
  zlmp::PutMessageHeader(traceMessage.data(), zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO,
                         static_cast<uint32_t>(newBody));
  uint8_t* p = traceMessage.data() + zlmp::kZLMPHeaderSize;
  std::memcpy(p, body.data(), n - 1);
  std::memcpy(p + n - 1, line.data(), line.size());
  p[newBody - 1] = '\0';
  std::span<const uint8_t> out(traceMessage);
  klog::Infoln(tag, name, "new STREAM_TRACE_INFO", BodyText(out));
  return out;
}

// ---------------------------------------------------------------------------------------
// Sending.

Result<std::vector<uint8_t>> ZLMPSession::createZLMPEventMaxPlayDurationReached() {
  auto body = zlmp::ZLMPMessagePackager::PackageEventNotify(kZLMPEventMaxPlayDurationReached);
  if (!body.ok()) return body.error();
  return zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED, body.value());
}

net::awaitable<Error> ZLMPSession::sendData(std::span<const uint8_t> data) {
  if (!clientCallback.sendData) co_return Error("no client to send to");
  co_return co_await clientCallback.sendData(data);
}

net::awaitable<Error> ZLMPSession::sendPieces(net::ConstBuffers buffers) {
  if (clientCallback.sendPieces) co_return co_await clientCallback.sendPieces(buffers);
  joined.clear();
  for (const auto& b : buffers) {
    const auto* p = static_cast<const uint8_t*>(b.data());
    joined.insert(joined.end(), p, p + b.size());
  }
  co_return co_await sendData(joined);
}

// ---------------------------------------------------------------------------------------
// The writer token.

void ZLMPSession::countSent(size_t n) {
  if (n == 0) return;
  bwCollector->total.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  figures.bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  sentAny.store(true, std::memory_order_relaxed);
}

int64_t ZLMPSession::takeBatch() {
  inflight.clear();
  inflightOffset = 0;
  inflightBytes = Cache().PopBlocks(inflight, IOV_MAX, kSessionPopBufferSize);
  return inflightBytes;
}

net::ConstBuffers ZLMPSession::inflightPieces() {
  pieces.clear();
  size_t skip = inflightOffset;
  for (const BlockRef& b : inflight) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    pieces.emplace_back(b.data() + skip, b.size() - skip);
    skip = 0;
  }
  return pieces;
}

void ZLMPSession::writeBurst() {
  if (Cache().MessageCount() == 0) return;
  // Not yet counting (the sending task starts right after the pull), stopped, or a
  // transport that writes only on its strand: the sending task writes.
  if (!senderReady.load(std::memory_order_acquire) || status.stopped || !clientCallback.trySendNow ||
      writing.exchange(true, std::memory_order_acquire)) {
    dataArrived.Notify();
    return;
  }
  if (status.stopped || takeBatch() == 0) {
    inflight.clear();
    releaseWriter();
    return;
  }
  const std::optional<size_t> n = clientCallback.trySendNow(inflightPieces(), heldWrite);
  if (n) countSent(*n);
  if (n && static_cast<int64_t>(*n) == inflightBytes) {
    inflight.clear();
    releaseWriter();
    return;
  }
  // The socket is full or another message is on its way: the sending task goes on from here
  // (with the write lock, when part went).
  inflightOffset = n ? *n : 0;
  handedOver.store(true, std::memory_order_release);
  dataArrived.Notify();
}

net::awaitable<void> ZLMPSession::takeWriter() {
  for (;;) {
    if (handedOver.exchange(false, std::memory_order_acquire)) co_return;
    if (!writing.exchange(true, std::memory_order_acquire)) co_return;
    // The dispatch is writing a burst right now, without waiting: let it finish.
    co_await asio::post(strand, asio::use_awaitable);
  }
}

net::awaitable<Error> ZLMPSession::writeInflight() {
  const net::ConstBuffers rest = inflightPieces();
  const auto bytes = static_cast<size_t>(inflightBytes) - inflightOffset;
  Error e;
  if (heldWrite.owns_lock()) {
    e = co_await clientCallback.sendHeld(rest, std::move(heldWrite));
  } else {
    e = co_await sendPieces(rest);
  }
  if (!e) countSent(bytes);
  inflight.clear();
  inflightOffset = 0;
  inflightBytes = 0;
  co_return e;
}

void ZLMPSession::armSendingDeadline(int64_t second) {
  if (second == sendingDeadlineSecond) return;
  sendingDeadlineSecond = second;
  const int64_t armAt = std::min(second, SaturatingAdd(WallSeconds(), kLongestSendingSleepSeconds));
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(armAt));
  // A millisecond past the second's start, so the whole-second clock reads it on waking.
  auto delay = at - std::chrono::system_clock::now() + std::chrono::milliseconds(1);
  if (delay < std::chrono::system_clock::duration::zero()) delay = std::chrono::system_clock::duration::zero();
  sendingDeadline.expires_after(std::chrono::duration_cast<net::Duration>(delay));
  sendingDeadline.async_wait([weak = weak_from_this(), second](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->sendingDeadlineSecond != second) return;
    self->sendingDeadlineSecond = -1;
    self->dataArrived.Notify();
  });
}

net::awaitable<Error> ZLMPSession::startSending() {
  const char* tag = "[ZLMPSession]startSending";
  auto self = shared_from_this();
  const playurl::PlayTokenInfo& ti = sessionInfo.tokenInfo;
  bwCollector = report::NewBandwidthCollector(name, ti.DeviceID, ti.ChannelID, ti.UserID, sessionInfo.playMode);
  bwCollector->SetTenantID(ti.TenantID);
  bwCollector->SetProtocolType(protocolType);
  bwCollector->SetStreamType(ti.Live.StreamType);
  bwCollector->Start();
  // Listed only while the sending task runs, which holds the session: the cache the
  // scrapes sample is alive as long as the session is listed.
  metrics::StartSession(figures, sessionInfo.playMode, protocolType, [this] { return Cache().DataLen(); });
  auto stopReason = metrics::StopReason::kSendFailed;

  const Error noData = Errorf("not receive any data from session in first %d seconds", kSessionFirstDataTimeoutSeconds);
  const int64_t start = WallSeconds();
  const int64_t maxPlay = ti.MaxPlayDuration;
  const int64_t playEnd = SaturatingAdd(start, maxPlay);
  const int64_t closeAt = SaturatingAdd(playEnd, kSessionMaxPlayDurationGraceSeconds);
  bool maxPlayEventSent = false;
  // From here the dispatch may write and count on its own.
  senderReady.store(true, std::memory_order_release);
  klog::Infoln(tag, name);

  for (;;) {
    // A live stream ends at once. A vod, download or talk stream that the inner server
    // ended still delivers what it saved before the end (the stop event comes after
    // every save of the stream), or a recording would lose its last cached part.
    const bool upstreamEnded = status.stoppedFromZLMPPuller &&
                               (sessionInfo.playMode == kPlayModeLive ||
                                (Cache().MessageCount() == 0 && !handedOver.load(std::memory_order_acquire)));
    if (upstreamEnded || status.stoppedFromClient) {
      klog::Infoln(tag, name, "stoppedFromZLMPPuller", status.stoppedFromZLMPPuller.load(), "stoppedFromClient",
                   status.stoppedFromClient.load());
      stopReason = status.stoppedFromClient ? metrics::StopReason::kClient : metrics::StopReason::kUpstream;
      break;
    }
    co_await takeWriter();
    // A write the dispatch began and the socket did not finish goes on first: nothing may
    // come between its parts.
    if (!inflight.empty()) {
      Error e = co_await writeInflight();
      releaseWriter();
      if (e) {
        klog::Errorf("%s %s sendData failed, %s", tag, name, e);
        break;
      }
      continue;
    }
    int64_t now = WallSeconds();
    if (maxPlay > 0) {
      if (!maxPlayEventSent && now >= playEnd) {
        auto event = createZLMPEventMaxPlayDurationReached();
        if (!event.ok()) {
          klog::Errorf("%s %s createZLMPEventMaxPlayDurationReached failed, %s", tag, name, event.error());
          break;
        }
        if (Error e = co_await sendData(event.value())) {
          klog::Errorf("%s %s sendData MAX_PLAY_DURATION_REACHED failed, %s", tag, name, e);
          break;
        }
        maxPlayEventSent = true;
        now = WallSeconds();
      }
      if (maxPlayEventSent && now >= closeAt) {
        klog::Warnln(tag, name, "MaxPlayDuration", maxPlay, "MAX_PLAY_DURATION_REACHED");
        stopReason = metrics::StopReason::kMaxPlayDuration;
        break;
      }
    }

    if (takeBatch() > 0) {
      roomMade.Notify();
      Error e = co_await writeInflight();
      releaseWriter();
      if (e) {
        klog::Errorf("%s %s sendData failed, %s", tag, name, e);
        break;
      }
      continue;
    }
    releaseWriter();
    // Nothing taken: the cache is empty (no queued message is longer than a batch).
    if (!sentAny.load(std::memory_order_relaxed) && now - start > kSessionFirstDataTimeoutSeconds) {
      klog::Errorf("%s %s failed, %s", tag, name, noData);
      stopReason = metrics::StopReason::kNoData;
      break;
    }

    // Sleep until a push the dispatch could not write, a stop, or the next whole second at
    // which a limit falls due.
    int64_t wake = std::numeric_limits<int64_t>::max();
    if (!sentAny.load(std::memory_order_relaxed)) wake = start + kSessionFirstDataTimeoutSeconds + 1;
    if (maxPlay > 0) {
      wake = std::min(wake, maxPlayEventSent ? closeAt : playEnd);
    }
    if (wake != std::numeric_limits<int64_t>::max()) armSendingDeadline(wake);
    co_await dataArrived.Wait();
  }

  status.stopped = true;
  sendingDeadlineSecond = -1;
  sendingDeadline.cancel();
  roomMade.Notify();  // a non-live save waiting for room gives up
  klog::Infoln(tag, name, "play over");
  metrics::EndSession(figures, stopReason);
  bwCollector->Stop();
  if (clientCallback.notifyStop) clientCallback.notifyStop();
  // The token stays taken: nothing is written after the end. A write in hand (the sending
  // task's, or one the dispatch handed over) is dropped with its blocks and lock, once the
  // connection is closed.
  if (handedOver.exchange(false, std::memory_order_acquire) ||
      !writing.exchange(true, std::memory_order_acquire)) {
    inflight.clear();
    heldWrite.unlock();
  }
  co_return Error();
}

}  // namespace korva::relay
