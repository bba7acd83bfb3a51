// The WebSocket stream server: browsers (and other clients) play over WebSocket on TLS.
// One TLS HTTP listener per address of the wsserver listening list, all on its port, and
// only when a certificate is configured (no plain ws listener, ever). Five GET routes:
//
//   /live/{device_id}  /vod/{device_id}  /talk/{device_id}  /download/{device_id}  /down/{device_id}
//
// with the token in the query ("token"); any other path or method gets the router's own
// answer. A route's request is upgraded and becomes a ZLMPWebsocketConnection, listed in
// this server's table (ZLMPWsConnManager) once its token is accepted. The server takes
// the limits of the ZLMP TCP server: connections without an accepted token (per source
// address and in all; refused ones are closed at accept), 10 s from accept to the
// upgrade, and the session cap.
//
// TLS: the configured certificate, TLS 1.2 at least, for TLS 1.2 only the four ECDHE
// AES-GCM suites, server preference (net::NewTLSServerContext). A certificate that cannot
// be loaded, or an address that cannot be bound, ends the process (status 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "net/http_server.h"
#include "server/conn_limiter.h"
#include "server/zlmp_connection.h"
#include "server/zlmp_ws_conn_manager.h"
#include "server/zlmp_ws_connection.h"

namespace korva::server {

struct ZLMPWsServerOptions {
  // Time for the TLS handshake and each HTTP request.
  net::Duration HTTPReadTimeout = std::chrono::seconds(30);
  // From the accept to the upgrade request, as a ZLMP TCP client has to its handshake.
  net::Duration UpgradeWithin = kZLMPConnHandshakeTimeout;
  zlmpWsConnTimeouts Conn;
};

class ZLMPWsServer {
 public:
  explicit ZLMPWsServer(ZLMPWsConnManager& table = ProcessZLMPWsConnManager(),
                        PendingConnLimiter& pending = ProcessPendingConnLimiter(),
                        SessionLimiter& sessions = ProcessSessionLimiter(), ZLMPWsServerOptions options = {},
                        net::asio::any_io_executor ex = net::IoContext().get_executor());
  ZLMPWsServer(const ZLMPWsServer&) = delete;
  ZLMPWsServer& operator=(const ZLMPWsServer&) = delete;

  // With wsserver.cert_path set: startTLSServer for each address of the wsserver listening
  // list on its port. Without it: nothing.
  void Start();
  // Starts the listener task of one address (certificate, listen, serve) and returns.
  void startTLSServer(std::string listeningIP, int64_t listeningPort);
  // Stops accepting on every listener (at shutdown); connections go on.
  void Stop();

  // The five routes.
  net::HTTPRouter Router();
  net::awaitable<void> handleVod(net::HTTPContext& ctx);
  net::awaitable<void> handleLive(net::HTTPContext& ctx);
  net::awaitable<void> handleTalk(net::HTTPContext& ctx);
  net::awaitable<void> handleDownload(net::HTTPContext& ctx);

  ZLMPWsConnManager& ConnManager() { return connTable; }
  // The bound addresses of the listeners up so far (for tests).
  std::vector<net::tcp::endpoint> LocalEndpoints();

 private:
  net::awaitable<void> serve(std::string listeningIP, int64_t listeningPort);
  net::awaitable<void> handle(net::HTTPContext& ctx, const char* playMode, const char* tag);
  Result<std::shared_ptr<void>> admit(const net::tcp::endpoint& peer);

  ZLMPWsConnManager& connTable;
  PendingConnLimiter& pendingLimiter;
  SessionLimiter& sessionLimiter;
  const ZLMPWsServerOptions options;
  net::asio::any_io_executor executor;
  std::mutex mu;
  std::vector<std::shared_ptr<net::HTTPServer>> servers;  // under mu
  bool stopped = false;                                   // under mu
};

// The process's server, created on first use and never destroyed.
ZLMPWsServer& ProcessZLMPWsServer();

// Starts the process's WebSocket server (service start-up, after the ZLMP TCP server).
void StartWsServer();
// The process server's part of the shutdown: stops accepting, then closes every
// identified client connection (each one identified later is closed at once); returns
// the number closed now.
size_t StopWsServer();

}  // namespace korva::server
