#include "service/diagnostics.h"

#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "logging/error.h"
#include "logging/format.h"
#include "metrics/metrics.h"
#include "metrics/process_info.h"
#include "net/async.h"
#include "net/http_server.h"
#include "service/service.h"

namespace korva::service {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

const auto kProcessStart = std::chrono::steady_clock::now();
// A client has this long to send its request, and again to take the answer.
constexpr auto kExchangeTimeout = std::chrono::seconds(10);
constexpr size_t kHeaderLimit = size_t{8} << 10;

std::string Vars() {
  // Read once, so that the thread and memory figures below come from the same snapshot.
  std::string status = metrics::ReadProcFile("/proc/self/status");
  nlohmann::ordered_json j;
  j["pid"] = ::getpid();
  j["uptime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart)
          .count();
  j["threads"] = metrics::StatusField(status, "Threads");
  j["rss_kib"] = metrics::StatusField(status, "VmRSS");
  j["rss_peak_kib"] = metrics::StatusField(status, "VmHWM");
  j["open_fds"] = metrics::OpenDescriptors();
  return j.dump(2) + "\n";
}

// Every request has this one handler: the paths are matched as the request wrote them,
// query included, and every answer is the connection's last.
net::awaitable<void> Answer(net::HTTPContext& ctx) {
  const net::HTTPRequest& req = ctx.Request();
  net::HTTPResponse& res = ctx.Response();
  ctx.CloseAfterResponse();
  std::string target(req.target());
  if (req.method() != http::verb::get) {
    res.result(http::status::method_not_allowed);
    res.body() = "method not allowed\n";
  } else if (target == "/metrics") {
    res.set(http::field::content_type, metrics::kContentType);
    res.body() = metrics::Render();
  } else if (target == "/debug/vars") {
    res.set(http::field::content_type, "application/json");
    res.body() = Vars();
  } else if (target == "/debug/status") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = metrics::ReadProcFile("/proc/self/status");
  } else if (target == "/healthz") {
    // Alive: it answers.
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok\n";
  } else if (target == "/readyz") {
    // Whether the node may take viewers now, and if not, each part that keeps it.
    const std::vector<std::string> parts = co_await NotReady();
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (parts.empty()) {
      res.body() = "ready\n";
    } else {
      res.result(http::status::service_unavailable);
      for (const auto& p : parts) res.body() += p + "\n";
    }
  } else if (target == "/streams") {
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (const auto& f : metrics::LiveStreams()) {
      streams.push_back({{"stream", f.stream},
                         {"viewers", f.viewers},
                         {"bytes", f.bytes},
                         {"frames", f.frames},
                         {"dropped", f.dropped}});
    }
    res.set(http::field::content_type, "application/json");
    res.body() = nlohmann::ordered_json{{"streams", streams}}.dump() + "\n";
  } else if (target == "/" || target == "/debug" || target == "/debug/") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() =
        "korva diagnostics\n/metrics       Prometheus metrics\n/debug/vars    process figures as JSON\n"
        "/debug/status  /proc/self/status\n/healthz       alive\n/readyz        ready to take viewers (503 "
        "and why, if not)\n"
        "/streams       the live streams, their viewers, bytes and drops (JSON)\n";
  } else {
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
  }
  co_return;
}

net::awaitable<void> Serve(std::shared_ptr<net::HTTPServer> srv) {
  // One whose accepting fails is gone: nothing else depends on it.
  Error served = co_await srv->Serve();
  (void)served;
}

}  // namespace

Error StartGoTrace(const std::string& ip, int64_t port) {
  // Bound as "ip:port" says: an empty address is every interface, a host name its address.
  net::HTTPRouter router;
  router.Fallback(Answer);
  net::HTTPServerOptions opt;
  opt.Tag = "[diagnostics]";
  opt.ReadTimeout = kExchangeTimeout;
  opt.WriteTimeout = kExchangeTimeout;
  opt.HeaderLimit = kHeaderLimit;
  auto srv = net::HTTPServer::New(std::move(router), std::move(opt));
  // Bound here and now, before the service says it started.
  auto listen = [srv, ip, port]() -> net::awaitable<Error> { co_return co_await srv->Listen(ip, port); };
  if (Error e = asio::co_spawn(net::IoContext(), std::move(listen), asio::use_future).get())
    return Errorf("http.lan_addr/trace_port: %v", e);
  net::Spawn(
      net::IoContext(), [srv] { return Serve(srv); }, "[diagnostics]serve");
  return {};
}

}  // namespace korva::service
