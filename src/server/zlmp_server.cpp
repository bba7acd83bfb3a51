#include "server/zlmp_server.h"

#include "config/service_config.h"
#include "logging/logger.h"
#include "net/socket_ops.h"
#include "playurl/anonymous_ip.h"
#include "server/zlmp_connection.h"

namespace korva::server {

ZLMPServer::ZLMPServer(ZLMPConnManager& table, net::asio::io_context& ctx, PendingConnLimiter& pending,
                       SessionLimiter& sessions)
    : connTable(table), context(ctx), pendingLimiter(pending), sessionLimiter(sessions) {}

ZLMPServer& ProcessZLMPServer() {
  static auto* s = new ZLMPServer();  // its gateways accept until exit
  return *s;
}

Error Start() {
  return ProcessZLMPServer().Start();
}

size_t Stop() {
  ZLMPServer& s = ProcessZLMPServer();
  s.Stop();
  return s.ConnManager().CloseAll();
}

void ZLMPServer::Stop() {
  for (const auto& gw : tcpGatewayList) gw->Stop();
}

Error ZLMPServer::Start() {
  const config::zlmpServiceConfig& cfg = config::Global().ZLMPService;
  for (const std::string& ip : cfg.ListeningIPList) {
    auto gw = std::make_unique<net::TCPGateway>(
        ip, cfg.ListeningPort, [this](net::tcp::socket conn) { handleNewConnection(std::move(conn)); },
        context);
    if (Error e = gw->Start()) {
      klog::Errorf("%s failed, %s", "[ZLMPServer]start", e);
      tcpGatewayList.push_back(std::move(gw));  // never destroyed, as the others
      return Errorf("zlmp_service.listening_ip/listening_port: %s", e);
    }
    klog::Infof("%s success, started on %s:%d", "[ZLMPServer]start", ip, cfg.ListeningPort);
    tcpGatewayList.push_back(std::move(gw));
  }
  klog::Infof("%s max_pending_per_ip %d, max_pending %d, max_sessions %d", "[ZLMPServer]start",
              pendingLimiter.MaxPerIP(), pendingLimiter.MaxTotal(), sessionLimiter.Max());
  return {};
}

void ZLMPServer::handleNewConnection(net::tcp::socket conn) {
  net::error_code ec;
  const net::tcp::endpoint peer = conn.remote_endpoint(ec);
  if (ec) return;  // gone already
  auto ticket = pendingLimiter.admit(peer.address().to_string());
  if (!ticket.ok()) {
    uint64_t skipped = 0;
    if (pendingLimiter.RefusalLog().Allow(skipped)) {
      klog::Warnf("%s %s refused, %s (%d more refused since the last line)",
                  "[ZLMPServer]handleNewConnection",
                  playurl::ConvertIPAddrToAnonymousIPAddr(net::EndpointText(peer)), ticket.error(), skipped);
    }
    conn.close(ec);
    return;
  }
  // The rest runs on the connection's own strand (the gateway accepts onto one), not in
  // the accept loop: the loop is back at its next accept at once, and the set-ups of
  // clients arriving together run side by side on the io threads.
  auto ex = conn.get_executor();
  net::asio::post(ex, [conn = std::move(conn), &table = connTable, &sessions = sessionLimiter,
                       ticket = std::move(ticket).value()]() mutable {
    auto c = NewZLMPConnection(std::move(conn), table, sessions, std::move(ticket));
    if (!c.ok()) klog::Warnf("%s failed, %s", "[ZLMPServer]handleNewConnection", c.error());
  });
}

}  // namespace korva::server
