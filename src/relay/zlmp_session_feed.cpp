#include "relay/zlmp_session_feed.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto/rsa_helper.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "relay/live_zlmp_puller_manager.h"
#include "report/bandwidth_collector.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"

namespace korva::relay {

namespace asio = net::asio;

namespace {

constexpr std::string_view kPlayModeLive = "live";

// `t` plus `d` (not negative). A time limit from a token claim may be as large as int64
// allows: the sum saturates at the clock's end, which never comes.
net::Clock::time_point Later(net::Clock::time_point t, net::Duration d) {
  if (t >= net::Clock::time_point::max() - d) return net::Clock::time_point::max();
  return t + d;
}
net::Clock::time_point LaterSeconds(net::Clock::time_point t, int64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(net::Clock::time_point::max() - t);
  if (seconds >= room.count()) return net::Clock::time_point::max();
  return t + std::chrono::seconds(seconds);
}

std::string BodyText(std::span<const uint8_t> message) {
  if (message.size() <= zlmp::kZLMPHeaderSize) return {};
  return std::string(reinterpret_cast<const char*>(message.data()) + zlmp::kZLMPHeaderSize,
                     message.size() - zlmp::kZLMPHeaderSize);
}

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

ZLMPSessionFeed::ZLMPSessionFeed(ZLMPSessionFeedSetup s, asio::any_io_executor ex, logging::LogOnce& once)
    : setup(std::move(s)),
      name(setup.name),
      isLive(setup.playMode == kPlayModeLive),
      strand(std::move(ex)),
      logOnce(once),
      sendingDeadline(strand) {
  streamTraceInfo.connReqRecvTime = std::move(setup.connReqRecvTime);
}

ZLMPSessionFeed::~ZLMPSessionFeed() = default;

void ZLMPSessionFeed::SetStoppedFromClient(bool kicked) {
  if (kicked) status.kicked = true;
  status.stoppedFromClient = true;
  asio::post(strand, [self = shared_from_this()] { self->dataArrived.Notify(); });
}

Error ZLMPSessionFeed::pushMediaPassword() {
  const char* tag = "[ZLMPSession]getMediaPasswordFromZLMPPullerAndPush";
  std::vector<uint8_t> pwd = upstreamPassword ? *upstreamPassword : std::vector<uint8_t>();
  // Tried again with every frame until it succeeds: a client's unusable key must not turn
  // that into lines per frame.
  if (logOnce.First("pwd size")) klog::client::Infoln(tag, name, "pwd size", pwd.size());
  if (pwd.empty()) return Error();
  const std::string key = setup.clientKey ? setup.clientKey() : std::string();
  if (!key.empty()) {
    auto sealed = crypto::RSAHelper::EncryptByThirdpartyPublicKey(key, pwd);
    if (!sealed.ok()) {
      if (logOnce.First("password encryption failed")) {
        klog::client::Warnf("%s %s EncryptByThirdpartyPublicKey failed, %s", tag, name, sealed.error());
      }
      return sealed.error();
    }
    pwd = std::move(sealed).value();
  }
  // Into the viewer's queue, never onto its socket from here: the dispatch never waits for
  // one viewer. It goes out ahead of the frame that follows it in the queue.
  auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, pwd);
  Error e = msg.error();
  if (msg.ok()) {
    BlockRef block = FramePool::CopyAlone(msg.value());
    passwordLeft = block.size();
    passwordBlock = block.data();
    e = Cache().PushData(std::move(block));
    if (e) passwordBlock = nullptr;
  }
  if (e) {
    if (logOnce.First("password send failed")) klog::client::Warnf("%s %s SyncSend failed, %s", tag, name, e);
    return e;
  }
  klog::client::Infoln(tag, name, "send password to client ok");
  return Error();
}

// ---------------------------------------------------------------------------------------
// Data path.

bool ZLMPSessionFeed::takeMessage(const ZLMPDispatchedMessage& m, BlockRef& block) {
  const int64_t msgType = m.msgType;
  const uint32_t frameType = m.frameType;
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP) {
    status.stoppedFromZLMPPuller = true;
    klog::client::Infoln("[ZLMPSession]handleDataFromZLMPPuller", name,
                         "received ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP");
    dataArrived.Notify();
    return false;
  }
  upstreamPassword = m.mediaPassword;
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA && frameType == zlmp::ZAV_FRAME_TYPE_I &&
      streamTraceInfo.fristIFrameRecvTime.empty()) {
    streamTraceInfo.fristIFrameRecvTime = ZLMPTraceTimeText();
  }
  // The shared block, unless this viewer's message differs (a rewritten trace) or the
  // dispatch gave a view only.
  std::span<const uint8_t> message = m.message;
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO)
    message = handleStreamTraceInfo(msgType, frameType, message);
  if (m.block && message.data() == m.message.data()) {
    block = *m.block;
  } else {
    block = FramePool::CopyAlone(message);
  }
  return true;
}

void ZLMPSessionFeed::saved(const ZLMPDispatchedMessage& m, const Error& e) {
  if (e && logOnce.First("save failed")) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPSession]handleDataFromZLMPPuller", name, e);
  }
  // The end of a burst writes what it queued, even when its own last message was dropped.
  if (m.burstEnd) writeBurst();
}

std::optional<Error> ZLMPSessionFeed::handleMessageNow(const ZLMPDispatchedMessage& m) {
  // A live viewer never waits: the whole handling runs on the dispatching thread.
  if (!isLive) return std::nullopt;
  BlockRef block;
  if (!takeMessage(m, block)) return Error();
  Error e = saveLiveNow(m.msgType, m.frameType, block);
  saved(m, e);
  return e;
}

net::awaitable<Error> ZLMPSessionFeed::handleMessageFromZLMPPuller(const ZLMPDispatchedMessage& m) {
  BlockRef block;
  if (!takeMessage(m, block)) co_return Error();
  Error e = co_await saveDataFromZLMPPuller(m.msgType, m.frameType, block);
  saved(m, e);
  co_return e;
}

net::awaitable<Error> ZLMPSessionFeed::saveDataFromZLMPPuller(int64_t msgType, uint32_t frameType,
                                                              const BlockRef& message) {
  if (isLive) return saveLive(msgType, frameType, message);
  return saveWaitingForRoom(msgType, frameType, message);
}

net::awaitable<Error> ZLMPSessionFeed::saveLive(int64_t msgType, uint32_t frameType,
                                                const BlockRef& message) {
  co_return saveLiveNow(msgType, frameType, message);
}

Error ZLMPSessionFeed::saveLiveNow(int64_t msgType, uint32_t frameType, const BlockRef& message) {
  const char* tag = "[ZLMPSession]saveDataFromZLMPPuller";
  const bool isFrame = msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA;
  if (frameType == zlmp::ZAV_FRAME_TYPE_I) live.keyFrameReceived = true;
  if (!live.keyFrameReceived && isFrame) {
    klog::client::Debugln(tag, name, "not received key frame, wait...");
    return Error();
  }
  if (!mediaPasswordUpdated && isFrame) {
    if (Error e = pushMediaPassword()) return e;
    mediaPasswordUpdated = true;
  }
  if (frameType == zlmp::ZAV_FRAME_TYPE_P && live.lastPFrameDiscarded) {
    klog::client::Debugln(tag, name, "last P Frame is discarded, so continue to discard");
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
        klog::client::Infoln(tag, name, "cache is full, so clear cache when new I frame is received");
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
        klog::client::Infoln(tag, name, "cache is full, discard P Frame");
      }
      break;
    case zlmp::ZAV_FRAME_TYPE_AUDIO:
      klog::client::Debugln(tag, name, "cache is full, discard Audio Frame");
      break;
    default:
      break;  // not a frame: dropped without a word
  }
  if (frameType != zlmp::ZAV_FRAME_TYPE_I) figures.dropped.fetch_add(1, std::memory_order_relaxed);
  return Error();
}

net::awaitable<Error> ZLMPSessionFeed::saveWaitingForRoom(int64_t msgType, uint32_t,
                                                          const BlockRef& message) {
  const char* tag = "[ZLMPSession]saveDataFromZLMPPuller";
  // The inner server answers each talk command a client sends: once each, as the commands.
  if (msgType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES) {
    if (logOnce.First("talk start answer")) {
      klog::client::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_START_RES", BodyText(message.bytes()));
    }
  } else if (msgType == zlmp::ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES) {
    if (logOnce.First("talk stop answer")) {
      klog::client::Infoln(tag, name, "ZLMP_MESSAGE_TYPE_CMD_TALK_STOP_RES", BodyText(message.bytes()));
    }
  }
  if (!mediaPasswordUpdated && msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) {
    if (Error e = pushMediaPassword()) co_return e;
    mediaPasswordUpdated = true;
  }
  // Nothing is dropped: the puller (and through TCP the inner server) waits for room.
  while (!status.stopped) {
    if (Error full = Cache().PushData(message); full.ok()) {
      if (msgType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA)
        figures.frames.fetch_add(1, std::memory_order_relaxed);
      co_return Error();
    }
    // Full: whatever the burst queued goes out first, then the sender makes room.
    writeBurst();
    co_await roomMade.Wait();
  }
  klog::client::Infoln(tag, name, "no need to save, because already stopped");
  co_return Error();
}

std::span<const uint8_t> ZLMPSessionFeed::handleStreamTraceInfo(int64_t, uint32_t,
                                                                std::span<const uint8_t> message) {
  const char* tag = "[ZLMPSession]handleStreamTraceInfo";
  const auto body = message.subspan(zlmp::kZLMPHeaderSize);
  klog::client::Infoln(tag, name, "received STREAM_TRACE_INFO", BodyText(message));
  const size_t n = body.size();
  if (n < 3 || body[n - 3] != '\r' || body[n - 2] != '\n' || body[n - 1] != '\0') return message;
  const std::string line = Sprintf(
      "{\"node\":\"korva\",\"trace\":{\"conn_req_recv_time\": \"%s\",\"first_i_frame_recv_time\": "
      "\"%s\"}}\r\n",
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
  klog::client::Infoln(tag, name, "new STREAM_TRACE_INFO", BodyText(out));
  return out;
}

// ---------------------------------------------------------------------------------------
// Sending.

Result<std::vector<uint8_t>> ZLMPSessionFeed::createZLMPEventMaxPlayDurationReached() {
  auto body = zlmp::ZLMPMessagePackager::PackageEventNotify(kZLMPEventMaxPlayDurationReached);
  if (!body.ok()) return body.error();
  return zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_EVENT_MAX_PLAY_DURATION_REACHED, body.value());
}

net::awaitable<Error> ZLMPSessionFeed::sendData(std::span<const uint8_t> data) {
  if (!setup.sendData) co_return Error("no client to send to");
  co_return co_await setup.sendData(data);
}

net::awaitable<Error> ZLMPSessionFeed::sendPieces(net::ConstBuffers buffers) {
  if (setup.sendPieces) co_return co_await setup.sendPieces(buffers);
  joined.clear();
  for (const auto& b : buffers) {
    const auto* p = static_cast<const uint8_t*>(b.data());
    joined.insert(joined.end(), p, p + b.size());
  }
  co_return co_await sendData(joined);
}

// ---------------------------------------------------------------------------------------
// The write in hand.

void ZLMPSessionFeed::countSent(size_t from, size_t n) {
  if (n == 0) return;
  size_t media = n;
  if (const uint8_t* pwd = passwordBlock) {
    size_t at = 0;  // where each block of the batch begins
    for (const BlockRef& b : inflight) {
      if (b.data() == pwd) {
        const size_t begin = std::max(at, from), end = std::min(at + b.size(), from + n);
        if (end > begin) {
          media -= end - begin;
          // Once it has gone out whole, its memory may hold a later block.
          passwordLeft -= end - begin;
          if (passwordLeft == 0) passwordBlock = nullptr;
        }
        break;
      }
      at += b.size();
    }
  }
  bwCollector->total.fetch_add(static_cast<uint64_t>(media), std::memory_order_relaxed);
  figures.bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  sentAny = true;
}

int64_t ZLMPSessionFeed::takeBatch() {
  inflight.clear();
  inflightOffset = 0;
  inflightBytes = Cache().PopBlocks(inflight, IOV_MAX, kSessionPopBufferSize);
  // A message longer than a batch goes out alone rather than never.
  if (inflightBytes == 0) inflightBytes = Cache().PopBlocks(inflight, 1, INT64_MAX);
  // Whoever took it, a non-live save waiting for room may go on.
  if (inflightBytes > 0) roomMade.Notify();
  return inflightBytes;
}

void ZLMPSessionFeed::dropBatch() {
  // Most batches are a frame's few blocks; the long one of a viewer that fell behind does
  // not keep its room for the rest of the session.
  constexpr size_t kKeptRoom = 16;
  if (inflight.capacity() > kKeptRoom) {
    std::vector<BlockRef>().swap(inflight);
  } else {
    inflight.clear();
  }
  if (pieces.capacity() > kKeptRoom) std::vector<net::asio::const_buffer>().swap(pieces);
}

net::ConstBuffers ZLMPSessionFeed::inflightPieces() {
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

void ZLMPSessionFeed::writeBurst() {
  if (Cache().MessageCount() == 0) return;
  // Not yet counting (the sending task starts right after the pull), stopped, a write in
  // hand (the sending task's, or one the socket did not finish), or a transport that writes
  // only from its own task: the sending task writes.
  if (!senderReady || status.stopped || !inflight.empty() || !setup.writeNow) {
    dataArrived.Notify();
    return;
  }
  if (takeBatch() == 0) {
    inflight.clear();
    return;
  }
  const std::optional<size_t> n = setup.writeNow(inflightPieces(), heldWrite);
  if (n) countSent(0, *n);
  if (n && static_cast<int64_t>(*n) == inflightBytes) {
    dropBatch();
    // More than a batch was queued: the sending task writes the rest.
    if (Cache().MessageCount() > 0) dataArrived.Notify();
    return;
  }
  // The socket is full or another message is on its way: the sending task goes on from here
  // (with the write lock, when part went).
  inflightOffset = n ? *n : 0;
  dataArrived.Notify();
}

net::awaitable<Error> ZLMPSessionFeed::writeInflight() {
  const net::ConstBuffers rest = inflightPieces();
  const auto bytes = static_cast<size_t>(inflightBytes) - inflightOffset;
  Error e;
  if (heldWrite.owns_lock()) {
    e = co_await setup.sendHeld(rest, std::move(heldWrite));
  } else {
    e = co_await sendPieces(rest);
  }
  if (!e) countSent(inflightOffset, bytes);
  dropBatch();
  inflightOffset = 0;
  inflightBytes = 0;
  co_return e;
}

net::awaitable<bool> ZLMPSessionFeed::writeInflightAndLog(const char* tag) {
  Error e = co_await writeInflight();
  if (e) klog::client::Errorf("%s %s sendData failed, %s", tag, name, e);
  co_return !e;
}

void ZLMPSessionFeed::armSendingDeadline(net::Clock::time_point at) {
  if (at == sendingDeadlineAt) return;
  sendingDeadlineAt = at;
  sendingDeadline.expires_at(at);
  sendingDeadline.async_wait([weak = weak_from_this(), at](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->sendingDeadlineAt != at) return;
    self->sendingDeadlineAt = net::Clock::time_point::max();
    self->dataArrived.Notify();
  });
}

net::awaitable<Error> ZLMPSessionFeed::startSending() {
  const char* tag = "[ZLMPSession]startSending";
  auto self = shared_from_this();
  const playurl::PlayTokenInfo& ti = *setup.tokenInfo;
  bwCollector = report::NewBandwidthCollector(name, ti.DeviceID, ti.ChannelID, ti.UserID, setup.playMode);
  bwCollector->SetTenantID(ti.TenantID);
  bwCollector->SetProtocolType(setup.protocolType);
  bwCollector->SetStreamType(ti.Live.StreamType);
  bwCollector->Start();
  // Listed only while the sending task runs, which holds the session: the cache the
  // scrapes sample is alive as long as the session is listed.
  std::string stream;  // live streams are shared: /streams sums their viewers
  if (isLive) stream = LiveZLMPPullerManagerWrapper::Key(ti.DeviceID, ti.ChannelID, ti.Live.StreamType);
  metrics::StartSession(
      figures, setup.playMode, setup.protocolType, [this] { return Cache().DataLen(); }, std::move(stream));
  auto stopReason = metrics::StopReason::kSendFailed;

  const Error noData =
      Errorf("not receive any data from session in first %d seconds",
             std::chrono::duration_cast<std::chrono::seconds>(kSessionFirstDataTimeout).count());
  const net::Clock::time_point start = net::Clock::now();
  const net::Clock::time_point noDataAt = Later(start, kSessionFirstDataTimeout);
  const int64_t maxPlay = ti.MaxPlayDuration;
  const net::Clock::time_point playEnd = LaterSeconds(start, maxPlay);
  const net::Clock::time_point closeAt = Later(playEnd, kSessionMaxPlayDurationGrace);
  bool maxPlayEventSent = false;
  // From here the dispatch may write and count on its own.
  senderReady = true;
  klog::client::Infoln(tag, name);

  for (;;) {
    // A live stream ends at once. A vod, download or talk stream that the inner server
    // ended still delivers what it saved before the end (the stop event comes after
    // every save of the stream), or a recording would lose its last cached part.
    const bool upstreamEnded =
        status.stoppedFromZLMPPuller && (isLive || (Cache().MessageCount() == 0 && inflight.empty()));
    if (upstreamEnded || status.stoppedFromClient) {
      klog::client::Infoln(tag, name, "stoppedFromZLMPPuller", status.stoppedFromZLMPPuller.load(),
                           "stoppedFromClient", status.stoppedFromClient.load());
      stopReason = !status.stoppedFromClient ? metrics::StopReason::kUpstream
                   : status.kicked           ? metrics::StopReason::kKicked
                                             : metrics::StopReason::kClient;
      break;
    }
    // A write the dispatch began and the socket did not finish goes on first: nothing may
    // come between its parts.
    if (!inflight.empty()) {
      const bool sent = co_await writeInflightAndLog(tag);
      if (!sent) break;
      continue;
    }
    net::Clock::time_point now = net::Clock::now();
    if (maxPlay > 0) {
      if (!maxPlayEventSent && now >= playEnd) {
        auto event = createZLMPEventMaxPlayDurationReached();
        if (!event.ok()) {
          klog::client::Errorf("%s %s createZLMPEventMaxPlayDurationReached failed, %s", tag, name,
                               event.error());
          break;
        }
        if (Error e = co_await sendData(event.value())) {
          klog::client::Errorf("%s %s sendData MAX_PLAY_DURATION_REACHED failed, %s", tag, name, e);
          break;
        }
        maxPlayEventSent = true;
        now = net::Clock::now();
      }
      if (maxPlayEventSent && now >= closeAt) {
        klog::client::Warnln(tag, name, "MaxPlayDuration", maxPlay, "MAX_PLAY_DURATION_REACHED");
        stopReason = metrics::StopReason::kMaxPlayDuration;
        break;
      }
    }

    if (takeBatch() > 0) {
      const bool sent = co_await writeInflightAndLog(tag);
      if (!sent) break;
      continue;
    }
    // Nothing taken: the cache is empty.
    if (!sentAny && now >= noDataAt) {
      klog::client::Errorf("%s %s failed, %s", tag, name, noData);
      stopReason = metrics::StopReason::kNoData;
      break;
    }

    // Sleep until a push the dispatch could not write, a stop, or the time a limit falls due.
    net::Clock::time_point wake = net::Clock::time_point::max();
    if (!sentAny) wake = noDataAt;
    if (maxPlay > 0) {
      wake = std::min(wake, maxPlayEventSent ? closeAt : playEnd);
    }
    if (wake != net::Clock::time_point::max()) armSendingDeadline(wake);
    co_await dataArrived.Wait();
  }

  status.stopped = true;
  sendingDeadlineAt = net::Clock::time_point::max();
  sendingDeadline.cancel();
  roomMade.Notify();  // a non-live save waiting for room gives up
  klog::client::Infoln(tag, name, "play over");
  if (stopReason == metrics::StopReason::kSendFailed && status.kicked)
    stopReason = metrics::StopReason::kKicked;
  metrics::EndSession(figures, stopReason);
  bwCollector->Stop();
  if (setup.notifyStop) setup.notifyStop();
  // Nothing is written after the end: a write the dispatch left in hand is dropped with its
  // blocks and lock, once the connection is closed.
  inflight.clear();
  heldWrite.unlock();
  co_return Error();
}

}  // namespace korva::relay
