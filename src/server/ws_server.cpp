/*
 * Serves the WebSocket viewers over TLS. Start loads the certificate and binds one HTTPS listener
 * per configured address; each accepted peer first needs a ticket from the pending limiter, then
 * the router passes its request to handle, which makes a connection for the play mode of the path.
 * The mutex `mu` guards the list of listeners and the `stopped` flag, through which Stop, a start
 * still under way and the serve coroutines agree on whether a closed listener is expected.
 */
#include "server/ws_server.h"

#include <boost/asio/use_future.hpp>

// g++ 12 sees Asio's coroutine-frame allocation and its sized delete side by side once a
// handler coroutine is inlined, and takes them for a mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include "config/service_config.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "logging/plain.h"
#include "net/socket_ops.h"
#include "net/tls_certificate_loader.h"
#include "playurl/anonymous_ip.h"

namespace korva::server {

namespace http = net::http;

ZLMPWsServer::ZLMPWsServer(ZLMPWsConnManager& table, PendingConnLimiter& pending, SessionLimiter& sessions,
                           ZLMPWsServerOptions opt, net::asio::any_io_executor ex)
    : connTable(table),
      pendingLimiter(pending),
      sessionLimiter(sessions),
      options(std::move(opt)),
      executor(std::move(ex)) {}

ZLMPWsServer& ProcessZLMPWsServer() {
  static auto* s = new ZLMPWsServer();  // its listeners serve until exit
  return *s;
}

Error StartWsServer() {
  return ProcessZLMPWsServer().Start();
}

size_t StopWsServer() {
  ZLMPWsServer& s = ProcessZLMPWsServer();
  // The listeners close first, then the connections; one whose handshake finishes later is closed
  // by the table as it enters.
  s.Stop();
  return s.ConnManager().CloseAll();
}

Error ZLMPWsServer::Start() {
  const config::wsServerConfig& cfg = config::Global().WsServerInfo;
  if (std::string(cfg.CertPath).empty()) return {};  // no certificate: no WebSocket listener at all
  for (const std::string& ip : cfg.ListeningIPList) {
    // The first address that fails ends the start with its error, and the addresses after it are
    // not tried.
    if (Error e = startTLSServer(ip, cfg.ListeningPort)) return e;
  }
  return {};
}

Error ZLMPWsServer::startTLSServer(std::string listeningIP, int64_t listeningPort) {
  const config::wsServerConfig& cfg = config::Global().WsServerInfo;
  const std::string certPath = cfg.CertPath;
  const std::string keyPath = cfg.KeyPath;
  std::printf("startTLSServer CertPath %s\nstartTLSServer KeyPath %s\n", certPath.c_str(), keyPath.c_str());
  std::fflush(stdout);
  klog::Infoln("startTLSServer", "CertPath", certPath);
  klog::Infoln("startTLSServer", "KeyPath", keyPath);
  auto cert = net::TLSCertificateLoader().LoadFromPemFile(certPath, keyPath, cfg.KeyPassword.Get().view());
  if (!cert.ok())
    return Errorf("wsserver.cert_path/key_path: startTLSServer certloader.LoadFromPemFile %v", cert.error());
  auto tls = net::NewTLSServerContext(cert.value());
  if (!tls.ok())
    return Errorf("wsserver.cert_path/key_path: startTLSServer tls.Listen failed, %v", tls.error());

  net::HTTPServerOptions opt;
  opt.Tag = "[ZLMPWsServer]";
  opt.ReadTimeout = options.HTTPReadTimeout;
  opt.TLSContext = tls.value();
  // The callback holds a bare `this`, so the server object must outlive its listeners.
  opt.Admit = [this](const net::tcp::endpoint& peer) { return admit(peer); };
  opt.TakeOverWithin = options.UpgradeWithin;
  // On the process context, each viewer goes to the next io shard for its whole life.
  if (executor == net::IoContext().get_executor()) {
    opt.ConnectionExecutor = [] {
      return net::asio::any_io_executor(net::ConnectionStrand(net::IoContext()));
    };
  }
  auto srv = net::HTTPServer::New(Router(), std::move(opt), executor);
  const std::string address = Sprintf("%s:%d", listeningIP, listeningPort);
  // Bound here and now, from the start-up's thread, so the service never says it started
  // without this listener.
  auto listen = [srv, listeningIP, listeningPort]() -> net::awaitable<Error> {
    co_return co_await srv->Listen(listeningIP, listeningPort);
  };
  // Blocks the calling thread until the bind has finished. The executor must already be running on
  // another thread: called from its only thread, or before it runs, get() would wait forever.
  if (Error err = net::asio::co_spawn(executor, std::move(listen), net::asio::use_future).get())
    return Errorf("wsserver.listening_ip/listening_port: startTLSServer tls.Listen failed, %v", err);
  {
    std::lock_guard g(mu);
    servers.push_back(srv);
    // A Stop that ran before this push did not find the listener in the list, so it is closed
    // here. Check and push share one lock, which leaves no gap between them.
    if (stopped) srv->Close();
  }
  plog::Printf("startTLSServer server %s started\n", address);
  klog::Infof("startTLSServer server %s started", address);
  // The accept loop runs on its own from here; the captured `srv` keeps the listener alive while
  // it serves.
  net::Spawn(
      executor, [this, srv]() { return serve(srv); }, "[ZLMPWsServer]startTLSServer");
  plog::Println("Websocket service started successfully");
  return {};
}

net::awaitable<void> ZLMPWsServer::serve(std::shared_ptr<net::HTTPServer> srv) {
  Error err = co_await srv->Serve();
  {
    std::lock_guard g(mu);
    // Stop sets the flag before it closes any listener and holds `mu` throughout, so a Serve ended
    // by it finds the flag set here. An end without the flag is a failure and goes to plog::Fatal.
    // The lock covers no co_await.
    if (stopped) co_return;  // closed at shutdown
  }
  plog::Fatal("startTLSServer ServeTLS failed, ", err);
}

void ZLMPWsServer::Stop() {
  std::lock_guard g(mu);
  stopped = true;
  for (const auto& s : servers) s->Close();
}

std::vector<net::tcp::endpoint> ZLMPWsServer::LocalEndpoints() {
  std::lock_guard g(mu);
  std::vector<net::tcp::endpoint> out;
  // One endpoint per listener, in the order they were started.
  for (const auto& s : servers) out.push_back(s->LocalEndpoint());
  return out;
}

net::HTTPRouter ZLMPWsServer::Router() {
  net::HTTPRouter r;
  r.Handle(http::verb::get, "/vod/{device_id}", [this](net::HTTPContext& c) { return handleVod(c); });
  r.Handle(http::verb::get, "/live/{device_id}", [this](net::HTTPContext& c) { return handleLive(c); });
  r.Handle(http::verb::get, "/talk/{device_id}", [this](net::HTTPContext& c) { return handleTalk(c); });
  r.Handle(http::verb::get, "/download/{device_id}",
           [this](net::HTTPContext& c) { return handleDownload(c); });
  // A second path to the same handler: /down/cam1 and /download/cam1 are treated alike.
  r.Handle(http::verb::get, "/down/{device_id}", [this](net::HTTPContext& c) { return handleDownload(c); });
  return r;
}

Result<std::shared_ptr<void>> ZLMPWsServer::admit(const net::tcp::endpoint& peer) {
  // The key is the address without the port, so two connections of one host from ports 50001 and
  // 50002 count against the same limit.
  auto ticket = pendingLimiter.admit(peer.address().to_string());
  if (!ticket.ok()) {
    uint64_t skipped = 0;
    // Allow says whether a line may be written now and fills in how many were held back since the
    // last one. The limiter owns this log, so servers that share the limiter share the rate too.
    if (pendingLimiter.RefusalLog().Allow(skipped)) {
      klog::Warnf("%s %s refused, %s (%d more refused since the last line)", "[ZLMPWsServer]accept",
                  playurl::ConvertIPAddrToAnonymousIPAddr(net::EndpointText(peer)), ticket.error(), skipped);
    }
    return ticket.error();
  }
  // Wrapped as shared_ptr<void>, so the HTTP server can hold the ticket without knowing its type.
  // The deleter still destroys a ConnTicket, which gives the slot back if it was not released
  // before.
  return std::static_pointer_cast<void>(std::make_shared<ConnTicket>(std::move(ticket).value()));
}

// The common path of all play modes: takes the device from the path and the token from the query,
// then awaits the set-up of the connection. `playMode` goes to the connection, while `tag` only
// marks the log lines.
net::awaitable<void> ZLMPWsServer::handle(net::HTTPContext& ctx, const char* playMode, const char* tag) {
  const std::string deviceID(ctx.Var("device_id"));
  auto query = ctx.Query();
  if (!query.ok()) {
    klog::client::Warnf("%s failed, %s %s", tag, deviceID, query.error());
    co_return;
  }
  std::string token;
  for (const auto& [k, v] : *query) {
    if (k == "token") {
      // The first token wins: for token=a&token=b it is "a". Without one the string stays empty
      // and is passed on as it is.
      token = v;
      break;
    }
  }
  auto c = co_await NewZLMPWebsocketConnection(ctx, deviceID, playMode, std::move(token), connTable,
                                               sessionLimiter, options.Conn);
  // A refusal for want of room has its own line, once a second at most.
  if (!c.ok() && !SessionLimiter::IsFull(c.error()))
    klog::client::Warnf("%s failed, %s, %s", tag, deviceID, c.error());
}

// This handler and the three below differ only in the play mode and the log tag they pass to
// handle.
net::awaitable<void> ZLMPWsServer::handleVod(net::HTTPContext& ctx) {
  co_await handle(ctx, "vod", "[api]handleVod");
}

net::awaitable<void> ZLMPWsServer::handleLive(net::HTTPContext& ctx) {
  co_await handle(ctx, "live", "[api]handleLive");
}

net::awaitable<void> ZLMPWsServer::handleTalk(net::HTTPContext& ctx) {
  co_await handle(ctx, "talk", "[api]handleTalk");
}

net::awaitable<void> ZLMPWsServer::handleDownload(net::HTTPContext& ctx) {
  co_await handle(ctx, "download", "[api]handleDownload");
}

}  // namespace korva::server
