#include "server/zlmp_connection.h"

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once a
// token-check coroutine is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "config/service_config.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "playurl/anonymous_ip.h"
#include "playurl/play_token.h"
#include "playurl/url_token_cache.h"
#include "server/zlmp_conn_manager.h"

namespace korva::server {

namespace {

const Error& ErrNoPlayStreamKey() {
  static const Error e("no play-stream key configured");
  return e;
}

const Error& ErrShortTokenOtherMode() {
  static const Error e("token registered for another play mode");
  return e;
}

// "down" is the stream servers' other name of "download".
std::string_view CanonicalPlayMode(std::string_view mode) {
  return mode == "down" ? std::string_view("download") : mode;
}
}  // namespace

ZLMPConnection::ZLMPConnection(net::tcp::socket conn, ZLMPConnManager& table, SessionLimiter& sessionLimiter,
                               ConnTicket pending)
    : tcpConn(std::make_shared<net::TCPConnection>(std::move(conn))),
      connTable(table),
      sessions(sessionLimiter),
      pendingTicket(std::move(pending)),
      handshakeDeadline(tcpConn->Executor()) {}

Result<std::shared_ptr<ZLMPConnection>> NewZLMPConnection(net::tcp::socket conn, ZLMPConnManager& table,
                                                          SessionLimiter& sessions, ConnTicket pending) {
  auto c = std::make_shared<ZLMPConnection>(std::move(conn), table, sessions, std::move(pending));
  net::TCPConnection& t = *c->tcpConn;
  t.RemoteAddr = playurl::ConvertIPAddrToAnonymousIPAddr(t.RealRemoteAddr());
  t.ReadTimeout = kZLMPConnReadTimeoutSeconds;
  t.WriteTimeout = kZLMPConnWriteTimeoutSeconds;
  t.recvBufSize = kZLMPConnRecvBufSize;
  // The receive task holds the connection for as long as these can be called.
  ZLMPConnection* raw = c.get();
  t.handleRead = [raw](std::span<const uint8_t> data) { return raw->handleRead(data); };
  t.handleClose = [raw]() { return raw->handleClose(); };

  // The session's tasks share the transport's strand: its sends start there without a hop.
  auto session = relay::NewZLMPSession("zlmp", t.Executor());
  if (!session.ok()) return session.error();
  c->zlmpSession = std::move(session).value();
  auto& cb = c->zlmpSession->clientCallback;
  // The token check runs inside the receive task's handling of the handshake.
  cb.parseToken = [raw](std::string streamName, std::string playMode, std::string token) {
    return raw->parseToken(std::move(streamName), std::move(playMode), std::move(token));
  };
  // The session may send after the receive task has ended: it holds the transport, and
  // the connection only weakly (the connection holds the session).
  // SyncSend writes straight to the socket when called on its strand, as the session's
  // tasks are.
  cb.sendData = [transport = c->tcpConn](std::span<const uint8_t> data) { return transport->SyncSend(data); };
  cb.notifyStop = [weak = std::weak_ptr<ZLMPConnection>(c), transport = c->tcpConn]() {
    if (auto conn = weak.lock()) {
      conn->handleZLMPSessionNotifyStop();
    } else {
      transport->Close();
    }
  };

  c->startHandshakeDeadline();
  net::Spawn(
      t.Executor(),
      [c]() -> net::awaitable<void> { co_await c->tcpConn->StartReceiving(); },
      "[ZLMPConnection]receive");
  return c;
}

void ZLMPConnection::startHandshakeDeadline() {
  handshakeDeadline.expires_after(std::chrono::seconds(kZLMPConnHandshakeTimeoutSeconds));
  // On the strand, as the token check: the flag needs no lock.
  handshakeDeadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->handshakeReceived) return;
    klog::Infof("%s %s, no handshake within %d seconds, closing", "[ZLMPConnection]handshakeDeadline",
                self->tcpConn->RemoteAddr, kZLMPConnHandshakeTimeoutSeconds);
    self->tcpConn->Close();
  });
}

std::string ZLMPConnection::Name() const {
  std::lock_guard g(nameMu);
  return name;
}

namespace {

// A play token: checked with the current key, then with the previous one. An empty key is
// never tried: HMAC under an empty key is a signature anyone can make.
Result<playurl::PlayTokenInfo> ParsePlayToken(const std::string& mode, const std::string& token) {
  const playurl::JWTPlayTokenParser parser;
  // The keys are this thread's copy, read without a lock on every check.
  return config::Global().JWTKeyPaasStream.Read(
      [&](const config::JWTKeyConfig::Keys& k) -> Result<playurl::PlayTokenInfo> {
        const std::string& current = k.KeyCurrent;
        const std::string& previous = k.KeyOld;
        if (current.empty()) return ErrNoPlayStreamKey();
        auto info = parser.ParseToken(mode, token, current);
        if (!info.ok() && !previous.empty() && previous != current)
          return parser.ParseToken(mode, token, previous);
        return info;
      });
}

// A short token: verified, resolved through the short-token cache (waiting for a
// registration still on its way) and turned into a play token signed with the current key.
net::awaitable<Result<relay::zlmpSessionParsedToken>> ResolveShortToken(const std::string& streamName,
                                                                        const std::string& mode,
                                                                        const std::string& token) {
  const char* tag = "[ZLMPConnection]parseToken";
  playurl::urlTokenCache& cache = playurl::URLTokenCache();
  if (Error e = cache.VerifyToken(token)) {
    klog::Warnln(tag, "VerifyToken", "failed", e);
    co_return e;
  }
  auto params = co_await cache.GetTokenWithTimeout(streamName, token, kShortTokenWaitSeconds);
  if (!params.ok()) {
    klog::Warnln(tag, "GetTokenWithTimeout", "failed", params.error());
    co_return params.error();
  }
  // A token for live viewing must not open a talk session (nor any other mode).
  if (CanonicalPlayMode(params.value()->PlayMode) != CanonicalPlayMode(mode)) {
    klog::Warnln(tag, "failed", ErrShortTokenOtherMode());
    co_return ErrShortTokenOtherMode();
  }
  const std::string key = config::Global().JWTKeyPaasStream.KeyCurrent();
  if (key.empty()) {
    klog::Warnln(tag, "failed", ErrNoPlayStreamKey());
    co_return ErrNoPlayStreamKey();
  }
  auto created = playurl::JWTPlayTokenCreator().Create(*params.value(), key);
  if (!created.ok()) {
    klog::Warnln(tag, "failed", created.error());
    co_return created.error();
  }
  relay::zlmpSessionParsedToken out;
  out.Token = std::move(created->Token);
  out.TokenInfo = std::move(created->Info);
  co_return out;
}

}  // namespace

net::awaitable<Result<relay::zlmpSessionParsedToken>> ZLMPConnection::parseToken(std::string streamName,
                                                                                std::string mode,
                                                                                std::string token) {
  handshakeReceived = true;  // from here on the check's own limits hold
  playMode = mode;
  const bool shortToken = token.find('.') == std::string::npos;
  relay::zlmpSessionParsedToken out;
  if (shortToken) {
    auto resolved = co_await ResolveShortToken(streamName, mode, token);
    if (!resolved.ok()) co_return resolved.error();
    out = std::move(resolved).value();
  } else {
    auto info = ParsePlayToken(mode, token);
    if (!info.ok()) {
      klog::Warnf("%s %s failed, %s", "[ZLMPConnection]parseToken", Name(), info.error());
      co_return info.error();
    }
    out.TokenInfo = std::move(info).value();
    out.Token = std::move(token);
  }

  // A session costs its cache and send buffer: the node takes no more than it can hold.
  auto slot = sessions.admit();
  if (!slot.ok()) {
    uint64_t skipped = 0;
    if (sessions.RefusalLog().Allow(skipped)) {
      klog::Warnf("%s %s failed, %s (limit %d; %d more refused since the last line)",
                  "[ZLMPConnection]parseToken", Name(), slot.error(), sessions.Max(), skipped);
    }
    co_return slot.error();
  }
  sessionTicket = std::move(slot).value();
  pendingTicket.Release();
  handshakeDeadline.cancel();

  tokenInfo = out.TokenInfo;
  const playurl::PlayTokenInfo& ti = *tokenInfo;
  std::string connName = relay::ZLMPTraceTimeText() + "-zlmp-" +
                         Sprintf("%s-%d-%d-%s", ti.DeviceID, ti.ChannelID, ti.Live.StreamType, mode);
  {
    std::lock_guard g(nameMu);
    name = connName;
  }
  tcpConn->SetName(connName);
  connTable.AddConn(ti.DeviceID, std::to_string(ti.ChannelID), shared_from_this());
  zlmpSession->name = connName;
  if (shortToken) klog::Infoln("[ZLMPConnection]parseToken", connName);
  // Only the masked peer address reaches the log.
  klog::Debugln("[ZLMPConnection]parseToken", connName, tcpConn->RemoteAddr);
  co_return out;
}

net::awaitable<Error> ZLMPConnection::handleRead(std::span<const uint8_t> data) {
  if (Error e = co_await zlmpSession->HandleClientRead(data)) {
    klog::Warnf("%s %s failed, %s", "[ZLMPConnection]handleRead", Name(), e);
    co_return e;
  }
  co_return Error();
}

net::awaitable<Error> ZLMPConnection::sendData(std::span<const uint8_t> data) {
  co_return co_await tcpConn->SyncSend(data);
}

net::awaitable<void> ZLMPConnection::handleClose() {
  // What the session wrote only once, with the count of the lines it held back.
  const std::string suppressed = zlmpSession->SuppressedLogSummary();
  if (suppressed.empty()) {
    klog::Infoln("[ZLMPConnection]handleClose", Name());
  } else {
    klog::Infoln("[ZLMPConnection]handleClose", Name(), "suppressed log lines:", suppressed);
  }
  handshakeDeadline.cancel();
  pendingTicket.Release();
  if (tokenInfo) connTable.DelConn(tokenInfo->DeviceID, std::to_string(tokenInfo->ChannelID), this);
  co_await zlmpSession->stopPullingStream();
  zlmpSession->SetStoppedFromClient();
  sessionTicket.Release();
}

void ZLMPConnection::handleZLMPSessionNotifyStop() {
  klog::Infoln("[ZLMPConnection]handleZLMPSessionNotifyStop", Name());
  tcpConn->Close();
}

}  // namespace korva::server
