/*
 * Serves a few fixed paths over plain HTTP, one request per connection. StartGoTrace spawns
 * Listen, which binds the address and then accepts for as long as the io context runs. Each
 * accepted socket goes to a Serve task of its own, which reads one request, lets Answer build the
 * whole reply in memory, sends it and ends. The connections share only the start time, which is
 * never written after start-up.
 */
#include "service/diagnostics.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "logging/format.h"
#include "metrics/metrics.h"
#include "metrics/process_info.h"
#include "net/async.h"

namespace korva::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Taken during static initialisation, so the uptime counts from program start and not from the
// first request; the steady clock keeps it right when the system time is changed.
const auto kProcessStart = std::chrono::steady_clock::now();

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

http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(false);
  // The target is compared whole, query included: "/metrics?x=1" gets the 404.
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
  } else if (target == "/" || target == "/debug" || target == "/debug/") {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() =
        "korva diagnostics\n/metrics       Prometheus metrics\n/debug/vars    process figures as JSON\n"
        "/debug/status  /proc/self/status\n";
  } else {
    res.result(http::status::not_found);
    res.body() = "404 page not found\n";
  }
  // Sets Content-Length from the body, so it has to follow every branch that fills one.
  res.prepare_payload();
  return res;
}

asio::awaitable<void> Serve(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  // One deadline for the read and the write together, as it is not renewed in between; a silent
  // client holds its task for 10 seconds at most.
  stream.expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await http::async_read(stream, buf, req, net::kNoThrow);
  if (ec) co_return;
  auto res = Answer(req);
  co_await http::async_write(stream, res, net::kNoThrow);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Listen(std::string ip, int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  // Checked before the narrowing cast below, which would turn 65537 into port 1.
  if (ec || port <= 0 || port > 65535) co_return;
  tcp::acceptor acceptor(ex);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return;  // a diagnostics listener that cannot listen is simply absent
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(asio::make_strand(ex), net::kNoThrow);
    if (aec) {
      // A lasting failure, such as running out of descriptors, would return at once each time; the
      // pause keeps the loop from spinning.
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(net::kNoThrow);
      continue;
    }
    net::Spawn(
        sock.get_executor(), [s = std::move(sock)]() mutable { return Serve(std::move(s)); },
        "[diagnostics]serve");
  }
}

}  // namespace

void StartGoTrace(const std::string& ip, int64_t port) {
  // The address is captured by value because the task can outlive the caller's string.
  net::Spawn(
      net::IoContext(), [ip, port] { return Listen(ip, port); }, "[diagnostics]listen");
}

}  // namespace korva::service
