#include "relay/zlmp_puller.h"

#include "logging/format.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"

namespace korva::relay {

bool IsRelayedMessageType(int64_t type) {
  switch (type) {
    case 0x0003:
    case 0x0101:
    case 0x0102:
    case 0x0104:
    case 0x0202:
    case 0x0204:
    case 0x0206:
    case 0x0207:
    case 0x0208:
    case 0x020A:
      return true;
    default:
      return (type >= 0x020C && type <= 0x0211) ||
             (type >= zlmp::kZLMPEventTypeFirst && type <= zlmp::kZLMPEventTypeLast);
  }
}

ZLMPPuller::ZLMPPuller(std::string n, std::string device, int64_t channel, std::string mode, std::string addr,
                       std::string streamName, std::string token, const crypto::RSAHelper& rsa,
                       net::asio::io_context& ctx)
    : name(std::move(n)),
      deviceID(std::move(device)),
      channelID(channel),
      playMode(std::move(mode)),
      zlmpServerAddr(std::move(addr)),
      zlmpStreamName(std::move(streamName)),
      zlmpToken(std::move(token)),
      dataBuf(new uint8_t[zlmp::kZLMPPullerReaderBufSize]),
      zlmpMessageReader(zlmp::NewZLMPMessageReader(zlmp::kZLMPClientReaderBufSize)),
      zlmpMessageDispatcher(ctx),
      rsaHelper(rsa),
      context(ctx) {
  zlmpMessageReader->SetReceiveBuf(std::span<uint8_t>(dataBuf.get(), zlmp::kZLMPPullerReaderBufSize));
  // The reader's own callback stays unset: the link task takes messages one at a time
  // with Next, so each is dispatched (and awaited) before the next is assembled.
  auto& p = zlmpMessageReader->zlmpMessagePackager;
  p.HandleHandshakeResp = [this](zlmp::ZLMPMessageHandshakeResp& r) { return handleMessageHandshakeResp(r); };
  p.HandleHeartbeatPong = [this](zlmp::ZLMPMessageHeartbeatPong& r) { return handleMessageHeartbeatPong(r); };
  p.HandleMediaPassword = [this](zlmp::ZLMPMessageMediaPassword& r) { return handleMessageMediaPassword(r); };
  metrics::PullerOpened(playMode);
}

ZLMPPuller::~ZLMPPuller() {
  metrics::PullerClosed(playMode);
  std::lock_guard g(clientMu);
  if (tcpClient && linkUp) tcpClient->Close();
}

std::shared_ptr<ZLMPPuller> NewZLMPPuller(std::string name, std::string deviceID, int64_t channelID,
                                          std::string playMode, std::string zlmpServerAddr,
                                          std::string zlmpStreamName, std::string zlmpToken,
                                          const crypto::RSAHelper& rsaHelper, net::asio::io_context& ctx) {
  return std::make_shared<ZLMPPuller>(std::move(name), std::move(deviceID), channelID, std::move(playMode),
                                      std::move(zlmpServerAddr), std::move(zlmpStreamName),
                                      std::move(zlmpToken), rsaHelper, ctx);
}

std::shared_ptr<net::TCPClient> ZLMPPuller::currentClient() const {
  std::lock_guard g(clientMu);
  return tcpClient;
}

std::vector<uint8_t> ZLMPPuller::GetMediaPassword() const {
  std::lock_guard g(passwordMu);
  return mediaPassword;
}

// ---------------------------------------------------------------------------------------

net::awaitable<Error> ZLMPPuller::Start() {
  auto self = shared_from_this();
  auto guard = co_await lock.lock();
  if (stopped) {
    klog::client::Infoln("[ZLMPPuller]start", name, "stopped, not need to start");
    co_return Error();
  }
  if (started) {
    klog::client::Infoln("[ZLMPPuller]start", name, "already started");
    co_return Error();
  }
  if (Error e = co_await doConnectZLMPServer(zlmpServerAddr, zlmpStreamName, zlmpToken)) {
    klog::client::Warnf("%s doConnectZLMPServer failed, %s, %s", "[ZLMPPuller]start", name, e);
    // It never delivers now: a viewer arriving at a shared puller needs another one.
    markEnded();
    co_return e;
  }
  started = true;
  klog::client::Infof("%s success, %s", "[ZLMPPuller]start", name);
  co_return Error();
}

net::awaitable<Error> ZLMPPuller::doConnectZLMPServer(const std::string& address,
                                                      const std::string& streamName,
                                                      const std::string& token) {
  // A link left open by an earlier Start whose handshake write failed still owns the
  // reader and its buffer (a consumer may hold a view of it): close it and let it end
  // before another one is made.
  std::shared_ptr<net::TCPClient> previous;
  {
    std::lock_guard g(clientMu);
    if (tcpClient && linkUp) previous = tcpClient;
  }
  if (previous) {
    previous->Close();
    Error e("the previous link to the inner server is still open");
    klog::client::Warnf("%s failed, %s, %s", "[ZLMPPuller]doConnectZLMPServer", name, e);
    co_return e;
  }

  auto client = std::make_shared<net::TCPClient>(kPullerSendQueueCapacity, context);
  client->connectTimeout = kPullerConnectTimeout;
  client->readTimeout = kPullerReadTimeout;
  client->writeTimeout = kPullerWriteTimeout;
  client->heartbeatInterval = kPullerHeartbeatInterval;
  client->SetName(Sprintf("%s-%p", name, client.get()));
  // The client's tasks may outlive the puller: they reach it through a weak reference,
  // and only the current link may feed the reader.
  std::weak_ptr<ZLMPPuller> weak = weak_from_this();
  const net::TCPClient* id = client.get();
  client->callbackOnCreateHeartbeart = [weak]() -> Result<net::Bytes> {
    if (auto p = weak.lock()) return p->createHeartbeat();
    return net::Bytes{};
  };
  client->callbackOnReceiveData = [weak, id](std::span<const uint8_t> data) -> net::awaitable<Error> {
    auto p = weak.lock();
    if (!p) return []() -> net::awaitable<Error> { co_return Error("puller is gone"); }();
    ZLMPPuller* raw = p.get();
    return raw->handleRead(std::move(p), id, data);
  };
  client->callbackOnDisconnected = [weak, id]() -> net::awaitable<void> {
    if (auto p = weak.lock()) co_await p->handleDisconnected(id);
  };
  {
    std::lock_guard g(clientMu);
    tcpClient = client;
    // Up from here: the link may end (and say so) before Connect has returned.
    linkUp = true;
  }
  zlmpMessageReader->Reset();

  klog::client::Infoln("[ZLMPPuller]doConnectZLMPServer", name, "try to connect", address,
                       "tcp client name is", client->Name());
  if (Error e = co_await client->Connect(address)) {
    {
      std::lock_guard g(clientMu);
      linkUp = false;
    }
    klog::client::Warnf("%s failed, %s, %s", "[ZLMPPuller]doConnectZLMPServer", name, e);
    co_return e;
  }
  klog::client::Infoln("[ZLMPPuller]doConnectZLMPServer", name, "succeed to connect", address);
  if (Error e = co_await sendHandshakeReq(*client, streamName, token)) {
    klog::client::Warnf("%s failed, %s, %s", "[ZLMPPuller]doConnectZLMPServer", name, e);
    co_return e;
  }
  klog::client::Infoln("[ZLMPPuller]doConnectZLMPServer", name, "succeed to send handshake request to",
                       address);
  co_return Error();
}

net::awaitable<Error> ZLMPPuller::sendHandshakeReq(net::TCPClient& client, const std::string& streamName,
                                                   const std::string& token) {
  auto body = zlmp::ZLMPMessagePackager::PackageHandshakeReq(playMode, streamName, token, 1,
                                                             rsaHelper.GetPublicKey());
  if (!body.ok()) co_return body.error();
  auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ, body.value());
  if (!msg.ok()) co_return msg.error();
  klog::client::Debugln("[ZLMPPuller]sendHandshakeReq", name);
  if (Error e = co_await client.doSend(msg.value())) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]sendHandshakeReq", name, e);
    co_return e;
  }
  co_return Error();
}

Result<net::Bytes> ZLMPPuller::createHeartbeat() {
  auto body = zlmp::ZLMPMessagePackager::PackageHeartbeatPing(0);
  Result<net::Bytes> msg = body.ok()
                               ? zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, body.value())
                               : Result<net::Bytes>(body.error());
  if (!msg.ok()) klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]createHeartbeat", name, msg.error());
  return msg;
}

// ---------------------------------------------------------------------------------------

namespace {

// Whether `input`, at a message boundary, starts with the header of a message consumers get.
bool NextMessageIsRelayed(std::span<const uint8_t> input) {
  if (input.size() < zlmp::kZLMPHeaderSize) return false;
  return IsRelayedMessageType(zlmp::ZLMPMessagePackager::ParseMessageHeader(input).type);
}

}  // namespace

ZLMPPuller::ParseStop ZLMPPuller::parseInto(std::span<const uint8_t>& data) {
  while (!data.empty()) {
    // A message consumers do not get is parsed only once the burst before it is out: its
    // handlers may change what they read (the media password). A boundary whose header has
    // not come whole ends the burst too.
    if (!burst.Empty() && boundary && !NextMessageIsRelayed(data)) return ParseStop::kBurstDone;
    if (burst.Full()) return ParseStop::kBurstDone;
    int64_t type = 0;
    std::span<const uint8_t> message;
    bool complete = false;
    bool relay = false;
    uint32_t frameType = 0;
    Error e = zlmpMessageReader->Next(data, type, message, complete);
    if (!e && complete) {
      // Wrapped as the reader wraps its callback's error.
      if (Error pe = parseMessageBody(type, message, relay, frameType))
        e = Errorf("readMessage error %s", pe);
    }
    if (e) {
      klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]handleRead", name, e);
      failed = e;
      return ParseStop::kFailed;
    }
    boundary = complete;
    if (!complete || !relay) continue;
    // Copied out of the reader's buffer at once: the reader goes on. The password changes
    // only between bursts (its message is never part of one).
    const ZLMPDispatchedMessage& m = burst.Add(type, frameType, message, *blocks, &mediaPassword);
    if (gopCache) gopCache->Add(m);
  }
  return ParseStop::kUsedUp;
}

net::awaitable<void> ZLMPPuller::dispatchBurst() {
  co_await zlmpMessageDispatcher.dispatch(burst.Messages());
  burst.Clear();
}

net::awaitable<Error> ZLMPPuller::handleRead(std::shared_ptr<ZLMPPuller> keep, const net::TCPClient* from,
                                             std::span<const uint8_t> data) {
  (void)keep;
  const std::shared_ptr<net::TCPClient> client = currentClient();
  if (from != client.get()) co_return Error("link replaced by a newer one");
  // The relayed messages read together go out as one burst, in one dispatch. Before a burst
  // is declared over, what has arrived meanwhile is read without waiting (a frame and the one
  // behind it often come a moment apart), so each viewer gets both in one write more often.
  // Nothing is held back for what has not come.
  if (moreBuf.empty()) moreBuf.resize(net::TCPClient::kReceiveBufferSize);
  failed = Error();
  for (;;) {
    const ParseStop stop = parseInto(data);
    if (stop == ParseStop::kUsedUp) {
      if (burst.Empty()) break;
      const size_t n = client->ReadNow(moreBuf);
      if (n > 0) {
        data = std::span<const uint8_t>(moreBuf.data(), n);
        continue;
      }
    }
    // What came before a failure still goes out, as it did message by message.
    co_await dispatchBurst();
    if (failed) break;
    if (data.empty() && stop == ParseStop::kUsedUp) break;
  }
  co_return failed;
}

Error ZLMPPuller::parseMessageBody(int64_t messageType, std::span<const uint8_t> message, bool& relay,
                                   uint32_t& frameType) {
  relay = false;
  frameType = 0;
  const auto body = message.subspan(zlmp::kZLMPHeaderSize);
  if (Error e = zlmpMessageReader->zlmpMessagePackager.ParseMessageBody(messageType, body)) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]parseMessageBody", name, e);
    return e;
  }
  if (messageType == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) {
    zlmp::ZAVFrame frame;
    zlmp::ZAVMediaInfo info;
    if (zavCodec.UnpackFrame(body, &frame, &info) < 0) {
      // Dropped; the link goes on. The codec has logged why; the error here is empty.
      klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]parseMessageBody", name, "");
      return {};
    }
    frameType = frame.FrameType;
    // Before its dispatch: a newcomer that still saw the request outstanding is already
    // a consumer of this frame.
    if (frameType == zlmp::ZAV_FRAME_TYPE_I) keyFrames.Settled();
  }
  relay = IsRelayedMessageType(messageType);
  return {};
}

Error ZLMPPuller::handleMessageHandshakeResp(zlmp::ZLMPMessageHandshakeResp& resp) {
  klog::client::Infoln("[ZLMPPuller]handleMessageHandshakeResp", name, "result", resp.Result);
  return {};
}

Error ZLMPPuller::handleMessageHeartbeatPong(zlmp::ZLMPMessageHeartbeatPong&) {
  klog::client::Debugln("[ZLMPPuller]handleMessageHeartbeatPong", name);
  return {};
}

Error ZLMPPuller::handleMessageMediaPassword(zlmp::ZLMPMessageMediaPassword& pwd) {
  klog::client::Infoln("[ZLMPPuller]handleMessageMediaPassword", name, "encrypted pwd size",
                       pwd.Password.size());
  if (pwd.Password.empty()) return {};
  auto plain = rsaHelper.Decrypt(pwd.Password);
  if (!plain.ok()) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]handleMessageMediaPassword", name, plain.error());
    return {};
  }
  klog::client::Infoln("[ZLMPPuller]handleMessageMediaPassword", name, "pwd size", plain->size());
  std::lock_guard g(passwordMu);
  mediaPassword = std::move(plain).value();
  return {};
}

net::awaitable<void> ZLMPPuller::handleDisconnected(const net::TCPClient* from) {
  {
    std::lock_guard g(clientMu);
    // A replaced link's end is not this puller's stream ending.
    if (from != tcpClient.get()) co_return;
  }
  // From here no consumer is added any more: those present get the event below.
  markEnded();
  // The stream-stop event below is this link's last use of the reader's buffer.
  auto markDown = [this] {
    std::lock_guard g(clientMu);
    linkUp = false;
  };
  auto body = zlmp::ZLMPMessagePackager::PackageEventNotify(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP);
  Result<std::vector<uint8_t>> msg =
      body.ok() ? zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, body.value())
                : Result<std::vector<uint8_t>>(body.error());
  if (!msg.ok()) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]handleDisconnected", name, msg.error());
    markDown();
    co_return;
  }
  BlockRef block = FramePool::CopyAlone(msg.value());
  co_await zlmpMessageDispatcher.dispatch(zlmp::ZLMP_MESSAGE_TYPE_EVENT_SERVER_STREAM_STOP, 0, block, true);
  markDown();
  klog::client::Infoln("[ZLMPPuller]handleDisconnected", name);
}

// ---------------------------------------------------------------------------------------

net::awaitable<void> ZLMPPuller::RegisterConsumer(std::string consumerName,
                                                  ZLMPConsumerCallbackOnZLMPMessage cb) {
  return RegisterConsumer(std::move(consumerName), std::move(cb), context.get_executor());
}

net::awaitable<void> ZLMPPuller::RegisterConsumer(std::string consumerName,
                                                  ZLMPConsumerCallbackOnZLMPMessage cb,
                                                  net::asio::any_io_executor workerExecutor) {
  return RegisterConsumer(std::move(consumerName), AdaptConsumerCallback(std::move(cb)),
                          std::move(workerExecutor));
}

net::awaitable<void> ZLMPPuller::RegisterConsumer(std::string consumerName, ZLMPConsumer cb,
                                                  net::asio::any_io_executor workerExecutor) {
  auto self = shared_from_this();
  const int64_t count =
      zlmpMessageDispatcher.addConsumer(consumerName, std::move(cb), std::move(workerExecutor));
  co_await FinishRegistration(std::move(consumerName), count > 1 && started);
}

void ZLMPPuller::markEnded() {
  std::lock_guard g(endMu);
  ended = true;
  if (gopCache) gopCache->Clear();  // no newcomer joins an ended puller: its blocks may go
}

std::optional<bool> ZLMPPuller::TryAddConsumer(const std::string& consumerName,
                                               ZLMPConsumerCallbackOnZLMPMessage cb,
                                               net::asio::any_io_executor workerExecutor) {
  return TryAddConsumer(consumerName, AdaptConsumerCallback(std::move(cb)), std::move(workerExecutor));
}

std::optional<bool> ZLMPPuller::TryAddConsumer(const std::string& consumerName, ZLMPConsumer cb,
                                               net::asio::any_io_executor workerExecutor,
                                               int64_t groupBudget) {
  std::lock_guard g(endMu);
  if (ended) return std::nullopt;
  int64_t count = 0;
  auto add = [&](ZLMPConsumer c) {
    count = zlmpMessageDispatcher.addConsumer(consumerName, std::move(c), std::move(workerExecutor));
  };
  // The group, when one is kept and fits, stands in for the key frame the newcomer would ask for;
  // it goes with the password as the puller holds it now.
  const std::vector<uint8_t> password = gopCache ? GetMediaPassword() : std::vector<uint8_t>();
  const bool gotGroup =
      gopCache && started && groupBudget > 0 && gopCache->Join(std::move(cb), groupBudget, add, &password);
  if (!gotGroup && count == 0) add(std::move(cb));
  return count > 1 && started && !gotGroup;
}

void ZLMPPuller::KeepGroupOfPictures(int64_t maxBytes) {
  gopCache = maxBytes > 0 ? std::make_unique<GopCache>(maxBytes) : nullptr;
}

net::awaitable<void> ZLMPPuller::writeKeyFrameRequest() {
  static const uint8_t kLiveReqIFrame[zlmp::kZLMPHeaderSize] = {0x02, 0x09, 0x00, 0x00, 0x00, 0x00};
  auto self = shared_from_this();
  auto client = currentClient();
  // Not `client ? co_await ... : ...`: g++ 12 miscompiles a co_await inside a conditional
  // expression (the error read afterwards was freed memory when the write failed).
  Error e("not connected with zlmp server");
  if (client) e = co_await client->doSend(kLiveReqIFrame);
  if (e) {
    keyFrames.Settled();  // nothing was asked
    klog::client::Warnf("%s %s send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME failed, %s",
                        "[ZLMPPuller]RegisterConsumer", name, e);
    co_return;
  }
  klog::client::Infoln("[ZLMPPuller]RegisterConsumer", name,
                       "send ZLMP_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME success");
}

net::awaitable<void> ZLMPPuller::FinishRegistration(std::string consumerName, bool askKeyFrame) {
  // The write waits behind whatever else goes to the inner server on the one link; the
  // newcomer's session must not (it would read its client's close only afterwards).
  if (askKeyFrame && keyFrames.Claim()) {
    net::Spawn(
        context, [self = shared_from_this()]() { return self->writeKeyFrameRequest(); },
        "[ZLMPPuller]RegisterConsumer " + name);
  }
  klog::client::Infoln("[ZLMPPuller]RegisterConsumer", name, consumerName, "success");
  co_return;
}

int64_t ZLMPPuller::UnregisterConsumer(const std::string& consumerName) {
  const int64_t left = zlmpMessageDispatcher.deleteConsumer(consumerName);
  klog::client::Infoln("[ZLMPPuller]UnregisterConsumer", name, consumerName, "success");
  return left;
}

net::awaitable<Error> ZLMPPuller::SendMessageToRemoteZLMPServer(std::span<const uint8_t> message,
                                                                logging::LogOnce* logOnce) {
  auto self = shared_from_this();
  auto client = currentClient();
  if (started && client) {
    if (Error e = co_await client->doSend(message)) {
      klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]SendMessageToRemoteZLMPServer", name, e);
      co_return e;
    }
    co_return Error();
  }
  if (!logOnce || logOnce->First("upstream not connected")) {
    klog::client::Warnf("%s %s failed, %s", "[ZLMPPuller]SendMessageToRemoteZLMPServer", name,
                        "not connected with zlmp server");
  }
  co_return Error();
}

net::awaitable<void> ZLMPPuller::Stop() {
  auto self = shared_from_this();
  auto guard = co_await lock.lock();
  stopped = true;
  if (started) {
    if (auto client = currentClient()) {
      klog::client::Infoln("[ZLMPPuller]stop", name, "close tcp client");
      client->Close();
    }
    started = false;
    klog::client::Infoln("[ZLMPPuller]stop", name, "success");
  } else {
    klog::client::Infoln("[ZLMPPuller]stop", name, "already stopped");
  }
}

}  // namespace korva::relay
