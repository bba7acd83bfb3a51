#include "server/zlmp_server.h"

#include "config/service_config.h"
#include "logging/logger.h"
#include "server/zlmp_connection.h"

namespace korva::server {

ZLMPServer::ZLMPServer(ZLMPConnManager& table, net::asio::io_context& ctx) : connTable(table), context(ctx) {}

ZLMPServer& ProcessZLMPServer() {
  static auto* s = new ZLMPServer();  // its gateways accept until exit
  return *s;
}

void Start() {
  (void)ProcessZLMPServer().Start();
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
        ip, cfg.ListeningPort, [this](net::tcp::socket conn) { handleNewConnection(std::move(conn)); }, context);
    (void)gw->Start();
    klog::Infof("%s success, started on %s:%d", "[ZLMPServer]start", ip, cfg.ListeningPort);
    tcpGatewayList.push_back(std::move(gw));
  }
  return {};
}

void ZLMPServer::handleNewConnection(net::tcp::socket conn) {
  auto c = NewZLMPConnection(std::move(conn), connTable);
  if (!c.ok()) klog::Warnf("%s failed, %s", "[ZLMPServer]handleNewConnection", c.error());
}

}  // namespace korva::server
