/*
 * Carries out one HTTP/1.1 request over a connection opened for it, plain or TLS, and reports
 * network failures in the response's `err`. Do puts the call on a strand of its own and relays the
 * caller's cancellation to it. DoOnStrand then checks the method and the URL, builds the request,
 * resolves, connects and, for https, shakes hands. Exchange writes the request and reads the
 * answer in the same way over either kind of stream. The steps up to the handshake are bounded by
 * connectTimeout, the exchange by responseTimeout.
 */
#include "net/http_client.h"

#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "logging/format.h"

namespace korva::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// `upper` holds at the start and after each '-', so "x-request-ID" becomes "X-Request-Id". Only
// ASCII letters change, whatever the locale; an empty name stays empty.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// The method goes into the request line as it is, so a blank or a line break in it would alter the
// request. Bytes from 128 up are refused whether `char` is signed (they are negative, hence <= 32)
// or not (>= 127).
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The request, the response headers and the body share one deadline, so a peer that
// trickles an endless body holds the call (and its descriptor) no longer than a silent one.
template <class Stream>
awaitable<HTTPResponse> Exchange(Stream& stream, http::request<http::string_body>& req, bool head,
                                 Duration responseTimeout, const std::string& what) {
  HTTPResponse res;
  res.status = 500;
  auto& lowest = beast::get_lowest_layer(stream);
  if (responseTimeout > Duration::zero()) {
    lowest.expires_after(responseTimeout);
  } else {
    // The stream still carries the connect deadline set in DoOnStrand; without this line it would
    // cut off an exchange that is meant to have no limit.
    lowest.expires_never();
  }
  auto [wec, wn] = co_await http::async_write(stream, req, kNoThrow);
  (void)wn;
  if (wec) {
    res.err = Error(what + ": " + wec.message());
    co_return res;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(HTTPClient::kMaxAnswerBytes);
  parser.body_limit(HTTPClient::kMaxAnswerBytes);
  // The answer to HEAD may declare a Content-Length but carries no body; skipping it keeps the
  // parser from waiting for bytes that never come.
  if (head) parser.skip(true);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kNoThrow);
  (void)hn;
  if (hec) {
    res.err = Error(what + ": " +
                    (hec == beast::error::timeout ? std::string("timeout awaiting response headers") : hec.message()));
    co_return res;
  }
  res.status = static_cast<int>(parser.get().result_int());
  auto length = parser.content_length();
  if (!parser.is_done() && !(length && *length == 0)) {
    auto [bec, bn] = co_await http::async_read(stream, buf, parser, kNoThrow);
    (void)bn;
    // The status is set by now and the part read stays in the parser, so a late or broken body
    // adds an error to them and does not discard them.
    if (bec == beast::error::timeout) {
      res.err = Error(what + ": timeout reading the response body");
    } else if (bec) {
      res.err = Error(what + ": " + bec.message());
    }
  }
  lowest.expires_never();
  res.body = std::move(parser.get().body());
  co_return res;
}

awaitable<HTTPResponse> DoOnStrand(HTTPClient client, std::string method, std::string url,
                                   std::map<std::string, std::string> headers, std::optional<std::string> body) {
  HTTPResponse fail;
  fail.status = 500;
  std::string what = Sprintf("%s %q", method, url);
  auto parsed = boost::urls::parse_uri(url);
  if (!ValidToken(method)) {
    fail.err = Error(Sprintf("net/http: invalid method %q", method));
    co_return fail;
  }
  if (!parsed) {
    fail.err = Error(Sprintf("parse %q: %s", url, parsed.error().message()));
    co_return fail;
  }
  std::string scheme = parsed->scheme();
  bool tls = scheme == "https";
  if (scheme != "http" && !tls) {
    fail.err = Error(Sprintf("%s: unsupported protocol scheme %q", what, scheme));
    co_return fail;
  }
  std::string host(parsed->encoded_host());
  if (host.empty()) {
    fail.err = Error(what + ": no Host in request URL");
    co_return fail;
  }
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string dial_host = host;
  // The Host header keeps the brackets of an IPv6 literal; the resolver takes it bare: "[::1]" ->
  // "::1".
  if (dial_host.size() >= 2 && dial_host.front() == '[') dial_host = dial_host.substr(1, dial_host.size() - 2);

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, parsed->has_port() ? host + ":" + port : host);
  req.set(http::field::connection, "close");
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *body;
  }
  // set() replaces, so the caller's headers win over the defaults above. prepare_payload comes
  // after it, so that the length of the real body replaces a Content-Length given by the caller.
  for (const auto& [k, v] : headers) req.set(CanonicalHeaderKey(k), v);
  if (body || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();
  bool head = method == "HEAD";

  auto ex = co_await asio::this_coro::executor;
  std::string dial = Sprintf("dial tcp %s:%s", dial_host, port);
  tcp::resolver resolver(ex);
  auto resolve_op = resolver.async_resolve(dial_host, port, kNoThrow);
  // The limit is put around the lookup from outside; an empty result means the time ran out. The
  // connect below starts a fresh limit: with 5 s, lookup and connect may take nearly 10 s
  // together.
  auto resolved = co_await WithTimeout(std::move(resolve_op), client.connectTimeout);
  if (!resolved) {
    fail.err = Error(what + ": " + dial + ": i/o timeout");
    co_return fail;
  }
  auto [rec, results] = *resolved;
  if (rec) {
    fail.err = Error(what + ": " + dial + ": lookup " + dial_host + ": " + rec.message());
    co_return fail;
  }
  beast::tcp_stream tcp_stream(ex);
  if (client.connectTimeout > Duration::zero()) tcp_stream.expires_after(client.connectTimeout);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, kNoThrow);
  (void)ep;
  if (cec) {
    fail.err = Error(what + ": " + dial + ": " + (cec == beast::error::timeout ? "i/o timeout" : cec.message()));
    co_return fail;
  }
  if (!tls) {
    HTTPResponse res = co_await Exchange(tcp_stream, req, head, client.responseTimeout, what);
    error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return res;
  }

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), dial_host.c_str())) {
    fail.err = Error(what + ": tls: cannot set the server name");
    co_return fail;
  }
  stream.set_verify_callback(ssl::host_name_verification(dial_host));
  // Still under the deadline set before the connect: of a 5 s limit, a connect that took 2 s
  // leaves 3 s for the handshake.
  auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (tec) {
    fail.err = Error(what + ": tls: " + (tec == beast::error::timeout ? std::string("handshake timeout") : tec.message()));
    co_return fail;
  }
  HTTPResponse res = co_await Exchange(stream, req, head, client.responseTimeout, what);
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return res;
}

}  // namespace

awaitable<HTTPResponse> HTTPClient::Do(std::string method, std::string url, std::map<std::string, std::string> headers,
                                       std::optional<std::string> body) const {
  // The call runs on a strand of its own: Beast's stream time-outs need one.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The lambda is no coroutine itself: it moves its captures into DoOnStrand's parameters, which
  // live in that coroutine's frame. The client is captured by value, so the call does not depend
  // on this object staying alive.
  auto call = [client = *this, method = std::move(method), url = std::move(url), headers = std::move(headers),
               body = std::move(body)]() mutable {
    return DoOnStrand(client, std::move(method), std::move(url), std::move(headers), std::move(body));
  };
  // A cancellation from the caller (a race lost to a timer, a dropped report) is carried to
  // the call's strand here rather than by co_spawn: Boost 1.81's co_spawn hands it over
  // through a pointer into a handler that the caller's side frees once the answer is in,
  // possibly before the strand runs the hand-over (a use-after-free whenever the two cross).
  // This signal lives as long as any hand-over still needs it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot slot = caller.slot(); slot.is_connected()) {
    // The emit is posted because a cancellation_signal is not thread-safe and the operations it
    // stops run on the strand.
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  HTTPResponse res = co_await asio::co_spawn(
      strand, std::move(call), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  co_return res;
}

}  // namespace korva::net
