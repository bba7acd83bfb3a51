/*
 * Accepts connections and answers HTTP/1 requests on them, plain or over TLS. Listen binds the
 * acceptor and comes before Serve, whose loop runs on the acceptor's strand and starts
 * serveConnection for each accepted socket on that socket's own executor. serveConnection applies
 * admission, the take-over deadline and TLS, then session reads one request after another, routes
 * it and sends the answer the handler left in the HTTPContext. A handler may instead move the
 * stream out of the context, which ends the session. The running coroutines hold shared pointers
 * to the server and so keep it alive.
 */
#include "net/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/format.h"
#include "logging/logger.h"
#include "net/http_route.h"
#include "net/socket_ops.h"

namespace korva::net {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// A connection closed because its answer must be the last (body too large, a request
// the server could not read) may still have bytes of the client's request on the way.
// Closing with unread bytes makes the kernel reset the connection, which can destroy
// the answer before the client reads it; so the sending side is shut down first and
// what arrives is read and dropped for a moment.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Ends the linger early for a client that sends fast: the loop stops once 8 MiB are dropped, even
// if the time is not up.
constexpr size_t kLingerBytes = size_t{8} << 20;

// The pause doubles with each failure in a row: 5, 10, 20 ... 640 ms, then 1 s from there on.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);

// Errors that concern a single connection or a shortage that may pass. Serve waits and tries again
// on these; on others it returns.
bool IsTemporaryAcceptError(const error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category());
}

// The answer as it goes on the wire.
std::string Serialize(HTTPResponse& res) {
  std::string wire;
  http::response_serializer<http::string_body> sr(res);
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers))
        wire.append(static_cast<const char*>(b.data()), b.size());
      // Without consume(), next() would offer the same bytes again and the loop would not end.
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

// Writes the whole answer now when the socket takes it (these answers are small), else
// what is left asynchronously: an answer that fits costs no wait for a completion.
awaitable<error_code> writePlain(PlainStream& stream, HTTPResponse& res) {
  // Kept in the coroutine's frame, since async_write below reads from it until it completes.
  const std::string wire = Serialize(res);
  tcp::socket& sock = stream.socket();
  error_code ec;
  // On a blocking socket, write_some could hold up the thread and the other connections it runs.
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  size_t n = ec ? 0 : sock.write_some(asio::buffer(wire), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  if (n == wire.size()) co_return error_code();
  // Goes on after what the socket took: with 600 of 1000 bytes written, 400 are sent from offset
  // 600. After would_block, n is 0 and the whole answer goes this way.
  auto [wec, wn] =
      co_await asio::async_write(stream, asio::buffer(wire.data() + n, wire.size() - n), kNoThrow);
  (void)wn;
  co_return wec;
}

HTTPResponse PlainAnswer(http::status status, unsigned version, std::string body) {
  HTTPResponse res{status, version};
  if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string_view HTTPContext::Var(std::string_view name) const {
  // The view points into vars_ and must not outlive the context. The router lets no variable match
  // an empty segment, so an empty result means there is no such variable.
  for (const auto& [k, v] : vars_) {
    if (k == name) return v;
  }
  return {};
}

Result<QueryParams> HTTPContext::Query() const {
  return DecodeQuery(query_);
}

// Gives the first value of a repeated key ("a=1&a=2" -> "1"). A malformed query, a missing key and
// an empty value look the same here; Query tells them apart. The query is decoded anew on each
// call.
std::string HTTPContext::QueryValue(std::string_view key) const {
  auto q = Query();
  if (!q.ok()) return {};
  for (const auto& [k, v] : *q) {
    if (k == key) return v;
  }
  return {};
}

// Only fills in the answer, which session sends after the handler returns; a second call replaces
// the first one's status, type and body.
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
  // Stops the take-over deadline before the stream moves, so that the timer cannot close a socket
  // that has a new owner.
  if (*onTakeOver_) (*onTakeOver_)();
  error_code ec;
  // An earlier answer on this connection may have made the socket non-blocking in writePlain.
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

// ---------------------------------------------------------------------------------------

std::shared_ptr<HTTPServer> HTTPServer::New(HTTPRouter router, HTTPServerOptions options,
                                            asio::any_io_executor ex) {
  // Close and Serve call shared_from_this, which needs an object owned by a shared_ptr.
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
    // An IPv6 socket with v6_only off, set below, takes IPv4 clients too, so one acceptor serves
    // every address.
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
  // Has to come before bind; it lets a restarted server take its port while old connections are
  // still in TIME_WAIT.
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

// With port 0 the system picks the port, and this tells which. When the acceptor is not open, the
// result is a default endpoint.
tcp::endpoint HTTPServer::LocalEndpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

// Returns before the acceptor is closed. The pending accept then fails and Serve returns "http:
// Server closed"; connections already accepted go on.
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
      // Chosen before the accept, since the new socket is created on this executor. By default
      // each connection gets its own strand, so its handlers never overlap.
      asio::any_io_executor target =
          self->opt_.ConnectionExecutor ? self->opt_.ConnectionExecutor() : asio::make_strand(self->ex_);
      auto [ec, sock] = co_await self->acceptor_.async_accept(target, kNoThrow);
      if (ec) {
        // Close may also fall into the pause below. The next accept then fails with another error
        // than operation_aborted, hence the look at is_open().
        if (!self->acceptor_.is_open() || ec == asio::error::operation_aborted) {
          co_return Error("http: Server closed");
        }
        if (!IsTemporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
        // A shortage such as running out of descriptors would fail again at once, and the loop
        // would spin without a pause.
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

  // The timer may have expired with its handler already queued, which cancel() cannot call back;
  // the null pointer makes that handler do nothing.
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
  // Held in this frame, so what Admit handed out lasts at least as long as the connection is
  // served here.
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
  // Once the TLS stream is made, `plain` is moved from, and the live socket is the one inside
  // `tls`.
  PlainStream& lowest = tls ? beast::get_lowest_layer(*tls) : plain;

  std::function<void()> onTakeOver;
  std::shared_ptr<takeOverWatch> watch;
  if (opt_.TakeOverWithin > Duration::zero()) {
    watch = std::make_shared<takeOverWatch>(lowest.get_executor());
    watch->lowest = &lowest;
    // Set once for the connection, it covers the TLS handshake and all requests; answering a
    // request does not extend it.
    watch->timer.expires_after(opt_.TakeOverWithin);
    watch->timer.async_wait([watch, tag = opt_.Tag](const error_code& wec) {
      if (wec || watch->lowest == nullptr) return;
      klog::Debugf("%s http: connection not taken over in time, closing", tag);
      error_code ignored;
      // Closing the socket makes the pending read or write fail, which ends the session.
      watch->lowest->socket().close(ignored);
    });
    onTakeOver = [watch] { watch->Stop(); };
  }
  // Declared after the streams and so destroyed before them: the timer's handler, which may
  // outlive this frame, finds a null pointer and not a dead stream.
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
  if (opt_.ReadTimeout > Duration::zero()) lowest.expires_after(opt_.ReadTimeout);
  auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hec) {
    klog::Debugf("%s http: TLS handshake error: %s", opt_.Tag, hec.message());
    co_return;
  }
  co_await session(*tls, lowest, remote, &*tls, admission, onTakeOver);
}

// `stream` carries the HTTP traffic and `lowest` is its TCP layer, where the time-outs are set;
// without TLS both are the same object. A co_return drops the connection at once, a break leads to
// the lingering close at the end.
template <class Stream>
awaitable<void> HTTPServer::session(Stream& stream, PlainStream& lowest, const tcp::endpoint& remote,
                                    TLSStream* tls, std::shared_ptr<void>& admission,
                                    std::function<void()>& onTakeOver) {
  // Outside the loop because a read may take in the start of the next request, which the next
  // round must find here.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opt_.HeaderLimit, UINT32_MAX)));
    parser.body_limit(opt_.BodyLimit);
    // A body that came with its header is parsed with it: no second read to await.
    parser.eager(true);
    if (opt_.ReadTimeout > Duration::zero()) {
      // One deadline for the wait for a request, its header and its body, so it also limits how
      // long a kept-alive connection may sit idle.
      lowest.expires_after(opt_.ReadTimeout);
    } else {
      lowest.expires_never();
    }
    bool tooLarge = false;
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)hn;
    std::optional<http::status> refusal;
    if (hec == http::error::body_limit) {
      tooLarge = true;  // a declared length over the limit: the header is complete
    } else if (hec == http::error::header_limit) {
      refusal = http::status::request_header_fields_too_large;
    } else if (hec && hec.category() == http::make_error_code(http::error::bad_target).category() &&
               hec != http::error::end_of_stream && hec != http::error::partial_message &&
               hec != http::error::need_more) {
      // The three errors excluded above mean that the client stopped sending, not that it sent
      // something unreadable; they end the session without an answer.
      refusal = http::status::bad_request;
    } else if (hec) {
      co_return;  // the client went away, or the read time-out passed
    }
    if (refusal) {
      HTTPResponse res = PlainAnswer(*refusal, 11, std::string(http::obsolete_reason(*refusal)) + "\n");
      res.keep_alive(false);
      res.prepare_payload();
      lowest.expires_after(kLingerTime);
      co_await http::async_write(stream, res, kNoThrow);
      break;
    }

    if (!tooLarge && !parser.is_done()) {
      // A client that waits for "100 Continue" before it sends its body gets it, as long
      // as the body may still be taken.
      const auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, kNoThrow);
        (void)cn;
        if (cec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      (void)bn;
      if (bec == http::error::body_limit) {
        tooLarge = true;
      } else if (bec) {
        co_return;
      }
    }

    // `buffer` goes along because it may hold bytes read past this request, which belong to
    // whoever takes the stream over.
    HTTPContext ctx(parser.release(), buffer, remote, tls ? nullptr : &lowest, tls, admission, onTakeOver);
    if (tooLarge) {
      // The handler still runs and words the answer itself; it sees no partial body, only the
      // flag.
      ctx.req_.body().clear();
      ctx.body_too_large_ = true;
    }
    const unsigned version = ctx.req_.version();
    const bool wantsKeepAlive = ctx.req_.keep_alive();
    ctx.res_ = HTTPResponse{http::status::ok, version};

    const std::string_view target = ctx.req_.target();
    const size_t q = target.find('?');
    const std::string_view pathText = target.substr(0, q);
    if (q != std::string_view::npos) ctx.query_ = std::string(target.substr(q + 1));
    std::vector<std::string> segments;
    // Targets that do not start with '/', such as "*" or a full URL, end up here as well.
    if (!DecodeRequestPath(pathText, ctx.path_, segments)) {
      ctx.res_ = PlainAnswer(http::status::bad_request, version, "400 Bad Request\n");
      ctx.close_after_ = true;
    } else {
      HTTPRouter::Match m = router_.Find(ctx.req_.method(), segments);
      if (m.handler == nullptr) {
        if (m.status == http::status::not_found) {
          ctx.res_ = PlainAnswer(http::status::not_found, version, "404 page not found\n");
        } else {
          ctx.res_ = HTTPResponse{http::status::method_not_allowed, version};
        }
      } else {
        ctx.vars_ = std::move(m.vars);
        co_await (*m.handler)(ctx);
        // The streams are moved from by now, so nothing below may touch them; the after_ functions
        // are not run either.
        if (ctx.taken_) co_return;  // the stream is the handler's now
      }
    }

    const bool keepAlive = wantsKeepAlive && !ctx.close_after_ && !tooLarge;
    ctx.res_.version(version);
    ctx.res_.keep_alive(keepAlive);
    // Comes after the handler, as it sets the Content-Length from the final body.
    ctx.res_.prepare_payload();
    // The read deadline is still set and would otherwise cut off a slow write.
    lowest.expires_never();  // no write time-out on this server
    error_code wec;
    if (tls) {
      auto [ec, n] = co_await http::async_write(stream, ctx.res_, kNoThrow);
      wec = ec;
    } else {
      wec = co_await writePlain(lowest, ctx.res_);
    }
    // Run once the write has ended, whether it succeeded or not.
    for (auto& fn : ctx.after_) fn();
    if (wec) co_return;
    if (!keepAlive) {
      if (!tooLarge) {
        if (tls) {
          // Limits the wait for the client's side of the TLS shutdown; its outcome does not
          // matter, as the answer is already sent.
          lowest.expires_after(std::chrono::seconds(1));
          co_await tls->async_shutdown(kNoThrow);
        }
        error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      break;
    }
  }

  // Lingering close: see kLingerTime.
  error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once and not per read, so a client that trickles bytes cannot stretch the linger. Under
  // TLS the bytes are dropped undecrypted, which is enough to empty the socket.
  lowest.expires_after(kLingerTime);
  std::vector<char> sink(16384);
  size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [rec, rn] = co_await lowest.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) break;
    drained += rn;
  }
}

}  // namespace korva::net
