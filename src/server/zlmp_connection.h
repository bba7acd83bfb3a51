// One client of the ZLMP TCP server (server/zlmp_client_connection.h over a TCPConnection):
// the token comes in the client's handshake request and is checked when the session
// handles it (playurl::CheckPlayToken), within 10 s of the accept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/clock.h"
#include "net/tcp_connection.h"
#include "relay/zlmp_session.h"
#include "server/conn_limiter.h"
#include "server/zlmp_client_connection.h"

namespace korva::server {

class ZLMPConnManager;

// Transport settings of a client connection.
inline constexpr net::Duration kZLMPConnReadTimeout = std::chrono::seconds(60);
inline constexpr net::Duration kZLMPConnWriteTimeout = std::chrono::seconds(30);
inline constexpr int64_t kZLMPConnRecvBufSize = 4096;
// A client has this long from its accept to send its handshake request; pings do not
// extend it (the token check that follows has limits of its own).
inline constexpr net::Duration kZLMPConnHandshakeTimeout = std::chrono::seconds(10);

class ZLMPConnection final : public ZLMPClientConnection {
 public:
  // Use NewZLMPConnection.
  ZLMPConnection(std::shared_ptr<net::TCPConnection> conn, ZLMPConnManager& table, SessionLimiter& sessions,
                 ConnTicket pending);

  // The session's token check: the decoded token and the token to present upstream.
  net::awaitable<Result<relay::zlmpSessionParsedToken>> parseToken(std::string streamName,
                                                                   std::string playMode, std::string token);

  const std::shared_ptr<net::TCPConnection>& TCPTransport() const { return tcpConn; }

 private:
  friend Result<std::shared_ptr<ZLMPConnection>> NewZLMPConnection(net::tcp::socket conn,
                                                                   ZLMPConnManager& table,
                                                                   SessionLimiter& sessions,
                                                                   ConnTicket pending);
  void startHandshakeDeadline();
  void closing() override;

  std::shared_ptr<net::TCPConnection> tcpConn;
  bool handshakeReceived = false;  // on the strand
  net::Timer handshakeDeadline;
};

// Sets up the transport (masked peer address, 60 s read and 30 s write time-outs, a
// 4096-byte receive buffer), the session with its callbacks, the handshake deadline, and
// starts the receive task. `pending` is the connection's slot among those without a
// handshake (given back once the token is accepted, or at close); an accepted token takes
// a slot of `sessions`, and is refused when there is none.
Result<std::shared_ptr<ZLMPConnection>> NewZLMPConnection(net::tcp::socket conn, ZLMPConnManager& table,
                                                          SessionLimiter& sessions, ConnTicket pending = {});

}  // namespace korva::server
