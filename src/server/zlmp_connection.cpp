#include "server/zlmp_connection.h"

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once a
// token-check coroutine is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "logging/logger.h"
#include "playurl/anonymous_ip.h"
#include "playurl/token_check.h"
#include "server/zlmp_conn_manager.h"
#include "zlmp/zlmp_message.h"
#include "zlmp/zlmp_message_packager.h"

namespace korva::server {

ZLMPConnection::ZLMPConnection(std::shared_ptr<net::TCPConnection> conn, ZLMPConnManager& table,
                               SessionLimiter& sessionLimiter, ConnTicket pending)
    : ZLMPClientConnection(conn, "[ZLMPConnection]", "-zlmp-", table, sessionLimiter, std::move(pending)),
      tcpConn(std::move(conn)),
      handshakeDeadline(tcpConn->Executor()) {}

Result<std::shared_ptr<ZLMPConnection>> NewZLMPConnection(net::tcp::socket conn, ZLMPConnManager& table,
                                                          SessionLimiter& sessions, ConnTicket pending) {
  auto transport = std::make_shared<net::TCPConnection>(std::move(conn));
  transport->RemoteAddr = playurl::ConvertIPAddrToAnonymousIPAddr(transport->RealRemoteAddr());
  transport->ReadTimeout = kZLMPConnReadTimeout;
  transport->WriteTimeout = kZLMPConnWriteTimeout;
  transport->recvBufSize = kZLMPConnRecvBufSize;
  auto c = std::make_shared<ZLMPConnection>(std::move(transport), table, sessions, std::move(pending));
  if (Error e = c->wire("zlmp")) return e;
  // The token check runs inside the receive task's handling of the handshake.
  ZLMPConnection* raw = c.get();
  c->zlmpSession->clientCallback.parseToken = [raw](std::string streamName, std::string playMode,
                                                    std::string token) {
    return raw->parseToken(std::move(streamName), std::move(playMode), std::move(token));
  };
  c->startHandshakeDeadline();
  c->startReceiving();
  return c;
}

void ZLMPConnection::startHandshakeDeadline() {
  handshakeDeadline.expires_after(kZLMPConnHandshakeTimeout);
  // On the strand, as the token check: the flag needs no lock.
  handshakeDeadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto base = weak.lock();
    if (ec || !base) return;
    auto* self = static_cast<ZLMPConnection*>(base.get());
    if (self->handshakeReceived) return;
    klog::client::Infof("%s %s, no handshake within %d seconds, closing", "[ZLMPConnection]handshakeDeadline",
                        self->tcpConn->RemoteAddr,
                        std::chrono::duration_cast<std::chrono::seconds>(kZLMPConnHandshakeTimeout).count());
    self->tcpConn->Close();
  });
}

void ZLMPConnection::closing() {
  handshakeDeadline.cancel();
}

net::awaitable<Result<relay::zlmpSessionParsedToken>> ZLMPConnection::parseToken(std::string streamName,
                                                                                 std::string mode,
                                                                                 std::string token) {
  handshakeReceived = true;  // from here on the check's own limits hold
  const char* tag = "[ZLMPConnection]parseToken";
  const bool shortToken = token.find('.') == std::string::npos;
  auto checked = co_await playurl::CheckPlayToken(tag, std::move(streamName), mode, std::move(token));
  if (!checked.ok()) {
    // A short token's failure has its own line already.
    if (!shortToken) klog::client::Warnf("%s %s failed, %s", tag, Name(), checked.error());
    co_return checked.error();
  }
  if (Error e = identify(checked->Info, mode)) {
    if (SessionLimiter::IsFull(e)) {
      // A refusal the viewer can tell from a network failure: answered, then closed.
      auto answer = zlmp::ZLMPMessagePackager::PackageHandshakeResp(kHandshakeResultNoRoom, "");
      if (answer.ok()) {
        auto msg = zlmp::BuildMessage(zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES, answer.value());
        if (msg.ok()) (void)co_await sendData(msg.value());
      }
    }
    co_return e;
  }
  handshakeDeadline.cancel();
  if (shortToken) klog::client::Infoln(tag, Name());
  // Only the masked peer address reaches the log.
  klog::client::Debugln(tag, Name(), tcpConn->RemoteAddr);
  relay::zlmpSessionParsedToken out;
  out.TokenInfo = std::move(checked->Info);
  out.Token = std::move(checked->Token);
  co_return out;
}

}  // namespace korva::server
