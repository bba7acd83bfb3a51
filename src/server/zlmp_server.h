// The ZLMP TCP server: one listener per configured listening address, all on the
// configured port; every accepted client gets a ZLMPConnection with its own session,
// unless it would go over the limits of connections without a handshake (then it is
// closed at once).
#pragma once

#include <memory>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "net/tcp_connection.h"
#include "server/conn_limiter.h"
#include "server/zlmp_conn_manager.h"

namespace korva::server {

class ZLMPServer {
 public:
  explicit ZLMPServer(ZLMPConnManager& table = ProcessZLMPConnManager(),
                      net::asio::io_context& ctx = net::IoContext(),
                      PendingConnLimiter& pending = ProcessPendingConnLimiter(),
                      SessionLimiter& sessions = ProcessSessionLimiter());
  ZLMPServer(const ZLMPServer&) = delete;
  ZLMPServer& operator=(const ZLMPServer&) = delete;

  // Starts a gateway for each address of the zlmp_service listening list on its
  // listening port, each bound before it returns. The first address that cannot be bound
  // fails the start, its error naming the key and the address.
  Error Start();
  // Shutdown: stops accepting on every listener (returns at once).
  void Stop();

  // The gateways' callback: admits the client under the pending limits at once, then sets
  // its connection up on the connection's own strand; keeps no reference to it.
  void handleNewConnection(net::tcp::socket conn);

  ZLMPConnManager& ConnManager() { return connTable; }

 private:
  std::vector<std::unique_ptr<net::TCPGateway>> tcpGatewayList;
  ZLMPConnManager& connTable;
  net::asio::io_context& context;
  PendingConnLimiter& pendingLimiter;
  SessionLimiter& sessionLimiter;
};

// The process's server, created on first use and never destroyed.
ZLMPServer& ProcessZLMPServer();

// Starts the process's server (service start-up).
Error Start();
// The process server's part of the shutdown: stops accepting, then closes every
// identified client connection (each one that is identified later is closed at once);
// returns the number closed now.
size_t Stop();

}  // namespace korva::server
