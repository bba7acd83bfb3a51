// One client of the ZLMP TCP server: the transport (TCPConnection) on one side, the
// client's ZLMPSession on the other. It forwards received bytes to the session, sends the
// session's bytes, answers the session's token check (short tokens through the short-token
// cache, play tokens with the current then the previous play-stream key), enters itself in
// the connection table once identified, and ties the end of the session to the end of the
// connection.
//
// Lifetime: the receive task holds the connection; the table holds it while it is
// identified; the session reaches the transport directly and the connection only weakly,
// so nothing keeps a closed connection alive.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/tcp_connection.h"
#include "playurl/play_token_info.h"
#include "relay/zlmp_session.h"
#include "server/conn_limiter.h"

namespace korva::server {

class ZLMPConnManager;

// Transport settings of a client connection.
inline constexpr int64_t kZLMPConnReadTimeoutSeconds = 60;
inline constexpr int64_t kZLMPConnWriteTimeoutSeconds = 30;
inline constexpr int64_t kZLMPConnRecvBufSize = 4096;
// How long a short token may still be on its way to this node.
inline constexpr int64_t kShortTokenWaitSeconds = 10;
// A client has this long from its accept to send its handshake request; pings do not
// extend it (the token check that follows has limits of its own).
inline constexpr int64_t kZLMPConnHandshakeTimeoutSeconds = 10;

class ZLMPConnection : public std::enable_shared_from_this<ZLMPConnection> {
 public:
  // Use NewZLMPConnection.
  ZLMPConnection(net::tcp::socket conn, ZLMPConnManager& table, SessionLimiter& sessions, ConnTicket pending);
  ZLMPConnection(const ZLMPConnection&) = delete;
  ZLMPConnection& operator=(const ZLMPConnection&) = delete;

  // The session's token check: the decoded token and the token to present upstream.
  net::awaitable<Result<relay::zlmpSessionParsedToken>> parseToken(std::string streamName, std::string playMode,
                                                                   std::string token);
  // The transport's callbacks.
  net::awaitable<Error> handleRead(std::span<const uint8_t> data);
  net::awaitable<void> handleClose();
  // The session's callbacks.
  net::awaitable<Error> sendData(std::span<const uint8_t> data);
  void handleZLMPSessionNotifyStop();

  std::string Name() const;
  const std::string& PlayMode() const { return playMode; }
  // Set once the token has been accepted, before the connection enters the table, and
  // never changed afterwards.
  const std::optional<playurl::PlayTokenInfo>& TokenInfo() const { return tokenInfo; }
  const std::shared_ptr<net::TCPConnection>& Transport() const { return tcpConn; }
  const std::shared_ptr<relay::ZLMPSession>& Session() const { return zlmpSession; }

 private:
  friend Result<std::shared_ptr<ZLMPConnection>> NewZLMPConnection(net::tcp::socket conn,
                                                                   ZLMPConnManager& table,
                                                                   SessionLimiter& sessions,
                                                                   ConnTicket pending);
  void startHandshakeDeadline();

  std::shared_ptr<net::TCPConnection> tcpConn;
  mutable std::mutex nameMu;  // the name is read by the session's tasks for their log lines
  std::string name;
  std::string playMode;
  std::optional<playurl::PlayTokenInfo> tokenInfo;
  std::shared_ptr<relay::ZLMPSession> zlmpSession;
  ZLMPConnManager& connTable;
  SessionLimiter& sessions;
  // On the transport's strand (the session's too): the accept's slot among the connections
  // without a handshake, until the token is accepted; then the session's slot.
  ConnTicket pendingTicket;
  ConnTicket sessionTicket;
  bool handshakeReceived = false;
  net::asio::steady_timer handshakeDeadline;
};

// Sets up the transport (masked peer address, 60 s read and 30 s write time-outs, a
// 4096-byte receive buffer), the session with its callbacks, the handshake deadline, and
// starts the receive task. `pending` is the connection's slot among those without a
// handshake (given back once the token is accepted, or at close); an accepted token takes
// a slot of `sessions`, and is refused when there is none.
Result<std::shared_ptr<ZLMPConnection>> NewZLMPConnection(net::tcp::socket conn, ZLMPConnManager& table,
                                                          SessionLimiter& sessions, ConnTicket pending = {});

}  // namespace korva::server
