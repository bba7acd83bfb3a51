// One client of the WebSocket stream server (server/zlmp_client_connection.h over a
// WebsocketConnection): play mode and device come from the request path, the token from
// its query; the token is checked right after the upgrade (playurl::CheckPlayToken), and a
// token refused closes the connection before anything is pulled. The session is made with
// the request's information, so the client's handshake request is not checked again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/websocket_connection.h"
#include "server/conn_limiter.h"
#include "server/zlmp_client_connection.h"
#include "server/zlmp_ws_conn_manager.h"

namespace korva::server {

// Transport settings of a connection.
struct zlmpWsConnTimeouts {
  net::Duration ReadTimeout = std::chrono::seconds(60);   // silence that ends a connection
  net::Duration WriteTimeout = std::chrono::seconds(30);  // for one message out
};

class ZLMPWebsocketConnection final : public ZLMPClientConnection {
 public:
  // Use NewZLMPWebsocketConnection.
  ZLMPWebsocketConnection(std::shared_ptr<net::WebsocketConnection> conn, std::string playMode,
                          std::string token, ZLMPWsConnManager& table, SessionLimiter& sessions,
                          ConnTicket pending);

  // The token check of the upgrade: short or play token for the route's play mode; on
  // success the connection is named and in the table, and `token` is what goes upstream.
  net::awaitable<Error> parseToken(std::string deviceID, std::string token);

  const std::shared_ptr<net::WebsocketConnection>& WSTransport() const { return wsConn; }

 private:
  friend net::awaitable<Result<std::shared_ptr<ZLMPWebsocketConnection>>> NewZLMPWebsocketConnection(
      net::HTTPContext& ctx, std::string deviceID, std::string playMode, std::string token,
      ZLMPWsConnManager& table, SessionLimiter& sessions, zlmpWsConnTimeouts timeouts);

  std::shared_ptr<net::WebsocketConnection> wsConn;
  std::string routePlayMode;
  std::string token;
};

// Takes the request's TLS stream over and upgrades it (net::UpgradeWebsocket: a failure has
// answered the request already), sets the transport up (masked peer address, time-outs),
// checks the token, makes the session and starts the receive task. The connection's slot
// among those without a handshake is the admission hold of `ctx` (a ConnTicket), given
// back once the token is accepted; the accepted token takes a slot of `sessions`.
net::awaitable<Result<std::shared_ptr<ZLMPWebsocketConnection>>> NewZLMPWebsocketConnection(
    net::HTTPContext& ctx, std::string deviceID, std::string playMode, std::string token,
    ZLMPWsConnManager& table, SessionLimiter& sessions, zlmpWsConnTimeouts timeouts = {});

}  // namespace korva::server
