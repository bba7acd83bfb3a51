#include "net/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "logging/format.h"
#include "logging/logger.h"
#include "net/http_route.h"
#include "net/socket_ops.h"

namespace korva::net {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);

bool IsTemporaryAcceptError(const error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category());
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string_view HTTPContext::Var(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return {};
}

Result<QueryParams> HTTPContext::Query() const {
  return DecodeQuery(query_);
}

std::string HTTPContext::QueryValue(std::string_view key) const {
  auto q = Query();
  if (!q.ok()) return {};
  for (const auto& [k, v] : *q) {
    if (k == key) return v;
  }
  return {};
}

void HTTPContext::Respond(http::status status, std::string body, std::string_view contentType) {
  res_.result(status);
  if (contentType.empty()) {
    res_.erase(http::field::content_type);
  } else {
    res_.set(http::field::content_type, contentType);
  }
  res_.body() = std::move(body);
}

std::optional<PlainStream> HTTPContext::TakePlainStream() {
  if (taken_ || plain_ == nullptr || tls_ != nullptr) return std::nullopt;
  taken_ = true;
  if (*onTakeOver_) (*onTakeOver_)();
  error_code ec;
  plain_->socket().non_blocking(false, ec);  // as the new owner expects of a socket
  return std::optional<PlainStream>(std::move(*plain_));
}

std::optional<TLSStream> HTTPContext::TakeTLSStream() {
  if (taken_ || tls_ == nullptr) return std::nullopt;
  taken_ = true;
  if (*onTakeOver_) (*onTakeOver_)();
  return std::optional<TLSStream>(std::move(*tls_));
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<HTTPServer> HTTPServer::New(HTTPRouter router, HTTPServerOptions options,
                                            asio::any_io_executor ex) {
  return std::shared_ptr<HTTPServer>(new HTTPServer(std::move(router), std::move(options), std::move(ex)));
}

HTTPServer::HTTPServer(HTTPRouter router, HTTPServerOptions options, asio::any_io_executor ex)
    : router_(std::move(router)),
      opt_(std::move(options)),
      ex_(std::move(ex)),
      acceptor_(asio::make_strand(ex_)) {}

awaitable<Error> HTTPServer::Listen(std::string host, int64_t port) {
  const std::string address = Sprintf("%s:%d", host, port);
  if (port < 0 || port > 65535) co_return Errorf("listen tcp %s: address %d: invalid port", address, port);
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(acceptor_.get_executor());
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::passive, kNoThrow);
    if (rec || results.empty()) {
      co_return Errorf("listen tcp %s: lookup %s: %s", address, host,
                       rec ? rec.message() : std::string("no such host"));
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: every IPv4 address then
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    ec.clear();
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) co_return Errorf("listen tcp %s: socket: %s", address, ec.message());
  if (ep.protocol() == tcp::v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    co_return Errorf("listen tcp %s: bind: %s", address, ec.message());
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    co_return Errorf("listen tcp %s: listen: %s", address, ec.message());
  }
  co_return Error();
}

tcp::endpoint HTTPServer::LocalEndpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

void HTTPServer::Close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->acceptor_.close(ec);
  });
}

awaitable<Error> HTTPServer::Serve() {
  auto self = shared_from_this();
  // Accepting runs on the acceptor's strand so that Close() never races it. The loop is
  // named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto loop = [self]() -> awaitable<Error> {
    Duration backoff = Duration::zero();
    asio::steady_timer pause(self->acceptor_.get_executor());
    for (;;) {
      asio::any_io_executor target =
          self->opt_.ConnectionExecutor ? self->opt_.ConnectionExecutor() : asio::make_strand(self->ex_);
      auto [ec, sock] = co_await self->acceptor_.async_accept(target, kNoThrow);
      if (ec) {
        if (!self->acceptor_.is_open() || ec == asio::error::operation_aborted) {
          co_return Error("http: Server closed");
        }
        if (!IsTemporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
        backoff = backoff == Duration::zero() ? Duration(kAcceptRetryFirst)
                                              : std::min<Duration>(backoff * 2, kAcceptRetryMax);
        klog::Warnf("%s http: Accept error: %s; retrying in %dms", self->opt_.Tag, ec.message(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
        pause.expires_after(backoff);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      backoff = Duration::zero();
      auto ex = sock.get_executor();
      Spawn(
          ex, [self, s = std::move(sock)]() mutable { return self->serveConnection(std::move(s)); },
          self->opt_.Tag + " serve");
    }
  };
  Error err = co_await asio::co_spawn(acceptor_.get_executor(), std::move(loop), asio::use_awaitable);
  co_return err;
}

namespace {
// The take-over deadline of one connection (on the clock seam): the timer, and the socket
// it closes while the server still owns it. On the connection's strand.
struct takeOverWatch {
  explicit takeOverWatch(const asio::any_io_executor& ex) : timer(ex) {}
  Timer timer;
  PlainStream* lowest = nullptr;  // null once taken over or ended

  void Stop() {
    lowest = nullptr;
    timer.cancel();
  }
};
}  // namespace

awaitable<void> HTTPServer::serveConnection(tcp::socket sock) {
  auto self = shared_from_this();
  error_code ec;
  const tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) co_return;  // gone already
  std::shared_ptr<void> admission;
  if (opt_.Admit) {
    auto a = opt_.Admit(remote);
    if (!a.ok()) {
      sock.close(ec);
      co_return;
    }
    admission = std::move(a).value();
  }
  PlainStream plain(std::move(sock));
  std::optional<TLSStream> tls;
  if (opt_.TLSContext) tls.emplace(std::move(plain), *opt_.TLSContext);
  PlainStream& lowest = tls ? beast::get_lowest_layer(*tls) : plain;

  std::function<void()> onTakeOver;
  std::shared_ptr<takeOverWatch> watch;
  if (opt_.TakeOverWithin > Duration::zero()) {
    watch = std::make_shared<takeOverWatch>(lowest.get_executor());
    watch->lowest = &lowest;
    watch->timer.expires_after(opt_.TakeOverWithin);
    watch->timer.async_wait([watch, tag = opt_.Tag](const error_code& wec) {
      if (wec || watch->lowest == nullptr) return;
      klog::Debugf("%s http: connection not taken over in time, closing", tag);
      error_code ignored;
      watch->lowest->socket().close(ignored);
    });
    onTakeOver = [watch] { watch->Stop(); };
  }
  struct stopWatch {
    std::shared_ptr<takeOverWatch> w;
    ~stopWatch() {
      if (w) w->Stop();
    }
  } stopAtEnd{watch};

  if (!tls) {
    co_await session(plain, plain, remote, nullptr, admission, onTakeOver);
    co_return;
  }
  co_await serveTLS(*tls, remote, admission, onTakeOver);
}

}  // namespace korva::net
