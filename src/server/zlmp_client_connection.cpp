#include "server/zlmp_client_connection.h"

#include <boost/asio/co_spawn.hpp>

#include "logging/format.h"
#include "logging/logger.h"

namespace korva::server {

ZLMPClientConnection::ZLMPClientConnection(std::shared_ptr<net::ClientConnection> t, const char* tag,
                                           const char* nameInfix, zlmpConnTable& table,
                                           SessionLimiter& sessionLimiter, ConnTicket pending)
    : transport(std::move(t)),
      pendingTicket(std::move(pending)),
      tag_(tag),
      nameInfix_(nameInfix),
      connTable(table),
      sessions(sessionLimiter) {}

Error ZLMPClientConnection::wire(const std::string& protocolType) {
  // The receive task holds the connection for as long as these can be called.
  ZLMPClientConnection* raw = this;
  transport->handleRead = [raw](std::span<const uint8_t> data) { return raw->handleRead(data); };
  transport->handleClose = [raw]() { return raw->handleClose(); };

  // The session's tasks share the transport's strand: its sends start there without a hop.
  auto session = relay::NewZLMPSession(protocolType, transport->Executor());
  if (!session.ok()) return session.error();
  zlmpSession = std::move(session).value();
  auto& cb = zlmpSession->clientCallback;
  // The session may send after the receive task has ended: it holds the transport, and
  // the connection only weakly (the connection holds the session).
  cb.sendData = [t = transport](std::span<const uint8_t> data) { return t->SyncSend(data); };
  // Queued frames: the shared blocks as they are, one gather write; at the end of a burst
  // straight from the dispatch when the socket takes them.
  cb.sendPieces = [t = transport](net::ConstBuffers pieces) { return t->SyncSend(pieces); };
  cb.writeNow = [t = transport](net::ConstBuffers pieces, net::AsyncMutex::Guard& hold) {
    return t->WriteNow(pieces, hold);
  };
  cb.sendHeld = [t = transport](net::ConstBuffers rest, net::AsyncMutex::Guard hold) {
    return t->SendHeld(rest, std::move(hold));
  };
  cb.notifyStop = [weak = weak_from_this(), t = transport]() {
    if (auto conn = weak.lock()) {
      conn->handleZLMPSessionNotifyStop();
    } else {
      t->Close();
    }
  };
  return Error();
}

void ZLMPClientConnection::startReceiving() {
  // The task is the transport's receive loop itself; its completion holds the connection
  // until the loop has ended (no coroutine of its own for that).
  net::asio::co_spawn(transport->Executor(), transport->StartReceiving(),
                      [c = shared_from_this()](std::exception_ptr e, const Error&) {
                        if (e) net::LogTaskException(c->tagged("receive"), e);
                      });
}

std::string ZLMPClientConnection::Name() const {
  std::lock_guard g(nameMu);
  return name;
}

Error ZLMPClientConnection::identify(const playurl::PlayTokenInfo& info, const std::string& mode) {
  // A session costs its cache and send buffer: the node takes no more than it can hold.
  auto slot = sessions.admit();
  if (!slot.ok()) {
    uint64_t skipped = 0;
    if (sessions.RefusalLog().Allow(skipped)) {
      klog::client::Warnf("%s %s failed, %s (limit %d; %d more refused since the last line)",
                          tagged("parseToken"), Name(), slot.error(), sessions.Max(), skipped);
    }
    return slot.error();
  }
  sessionTicket = std::move(slot).value();
  pendingTicket.Release();

  playMode = mode;
  tokenInfo = info;
  const playurl::PlayTokenInfo& ti = *tokenInfo;
  std::string connName = relay::ZLMPTraceTimeText() + nameInfix_ +
                         Sprintf("%s-%d-%d-%s", ti.DeviceID, ti.ChannelID, ti.Live.StreamType, mode);
  {
    std::lock_guard g(nameMu);
    name = connName;
  }
  transport->SetName(connName);
  connTable.AddConn(ti.DeviceID, std::to_string(ti.ChannelID), shared_from_this());
  zlmpSession->name = connName;
  zlmpSession->sessionInfo.tokenInfo = tokenInfo;
  return Error();
}

net::awaitable<Error> ZLMPClientConnection::handleRead(std::span<const uint8_t> data) {
  if (Error e = co_await zlmpSession->HandleClientRead(data)) {
    klog::client::Warnf("%s %s failed, %s", tagged("handleRead"), Name(), e);
    co_return e;
  }
  co_return Error();
}

net::awaitable<Error> ZLMPClientConnection::sendData(std::span<const uint8_t> data) {
  co_return co_await transport->SyncSend(data);
}

net::awaitable<void> ZLMPClientConnection::handleClose() {
  closing();
  // What the session wrote only once, with the count of the lines it held back.
  const std::string suppressed = zlmpSession->SuppressedLogSummary();
  if (suppressed.empty()) {
    klog::client::Infoln(tagged("handleClose"), Name());
  } else {
    klog::client::Infoln(tagged("handleClose"), Name(), "suppressed log lines:", suppressed);
  }
  pendingTicket.Release();
  if (tokenInfo) connTable.DelConn(tokenInfo->DeviceID, std::to_string(tokenInfo->ChannelID), this);
  co_await zlmpSession->stopPullingStream();
  zlmpSession->SetStoppedFromClient(kicked.load());
  sessionTicket.Release();
}

void ZLMPClientConnection::Kick() {
  kicked.store(true);
  // Before the close: the sending task, failing its next write, must count a kick.
  zlmpSession->MarkKicked();
  transport->Close();
}

void ZLMPClientConnection::handleZLMPSessionNotifyStop() {
  klog::client::Infoln(tagged("handleZLMPSessionNotifyStop"), Name());
  transport->Close();
}

}  // namespace korva::server
