// HTTP/1.1 server plumbing shared by the play-URL API and the WebSocket stream server.
//
//   HTTPRouter    method + path pattern ("/live/{device_id}": literal segments and
//                 one-segment variables) -> handler; 404 for an unknown path, 405 for
//                 another method on a known path
//   HTTPServer    one listening address, plain or TLS (a context from
//                 NewTLSServerContext), keep-alive, a read time-out per request (and a
//                 write time-out per answer, when set), a body limit, one task per
//                 connection on a strand of its own
//   HTTPContext   what a handler sees of one request: the request, the route variables,
//                 the decoded query, the peer, the response it fills in, and the stream
//                 itself for a handler that takes the connection over
//
// A request is read whole (header and body, within the read time-out) before its handler
// runs; the handler fills in Response() and returns, and the server writes it. A body
// over the limit, or one that cannot be read once its header was, is not an error of the
// server: the handler sees BodyTooLarge() or BodyReadError() and answers what its protocol
// says; the connection is then closed after the answer.
//
// Take-over (the WebSocket upgrade): a handler may move the stream out with
// TakePlainStream() / TakeTLSStream() (whichever TLS() says), together with Request()
// and any bytes read past the request (Leftover()). The server then writes nothing and
// stops serving that connection; the stream keeps its strand executor, and its deadline
// is still the read time-out of the request (set expires_never() or your own). The
// handler may keep using the stream after it returns, in a task of its own.
//
// Limits before a take-over (the WebSocket server's, for connections that have not shown
// a token yet): Admit is asked at every accept and may refuse the connection (closed at
// once) or admit it with a hold (a slot of a limiter) that stays with the connection until
// a handler takes it (TakeAdmission) or the connection ends; TakeOverWithin closes a
// connection that no handler has taken over that long after its accept.
//
// Reporting a listener that cannot be opened, or a certificate that cannot be loaded, is
// the caller's: each server has its own fatal texts.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "net/http_route.h"

namespace korva::net {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using PlainStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HTTPRequest = http::request<http::string_body>;
using HTTPResponse = http::response<http::string_body>;

class HTTPContext {
 public:
  const HTTPRequest& Request() const { return req_; }
  HTTPRequest& Request() { return req_; }
  // The decoded path, and the value of a route variable ("" when there is none).
  const std::string& Path() const { return path_; }
  std::string_view Var(std::string_view name) const;
  // The query string, decoded; an error for a malformed one (a bad escape).
  Result<QueryParams> Query() const;
  // The first value of `key` in the query, "" when absent or when the query is malformed.
  std::string QueryValue(std::string_view key) const;
  // The body went past the server's limit: Request().body() holds nothing.
  bool BodyTooLarge() const { return body_too_large_; }
  // The body could not be read (the client ended its side early, a bad chunk, the read
  // time-out): its error; Request().body() then holds nothing.
  const Error& BodyReadError() const { return body_error_; }
  const tcp::endpoint& Remote() const { return remote_; }
  bool TLS() const { return tls_ != nullptr; }

  // The answer, 200 with an empty body until the handler changes it. Content-Length is
  // set by the server.
  HTTPResponse& Response() { return res_; }
  void Respond(http::status status, std::string body = {}, std::string_view contentType = {});
  // Closes the connection after this answer, whatever the client asked for.
  void CloseAfterResponse() { close_after_ = true; }
  // Runs `fn` once the answer has been written (or failed to be), on the connection's
  // strand; for work that must not start before the client has its answer.
  void AfterResponse(std::function<void()> fn) { after_.push_back(std::move(fn)); }

  // Take-over; each returns nothing when the connection is of the other kind or was
  // taken already.
  std::optional<PlainStream> TakePlainStream();
  std::optional<TLSStream> TakeTLSStream();
  bool TakenOver() const { return taken_; }
  // Bytes read past the request (a client that did not wait for the answer).
  boost::beast::flat_buffer& Leftover() { return *buffer_; }
  // The hold the server's Admit gave this connection (empty when there is none, or when
  // it was taken already); whoever takes it keeps it as long as it likes.
  std::shared_ptr<void> TakeAdmission() { return std::move(*admission_); }

 private:
  friend class HTTPServer;
  HTTPContext(HTTPRequest req, boost::beast::flat_buffer& buffer, tcp::endpoint remote, PlainStream* plain,
              TLSStream* tls, std::shared_ptr<void>& admission, std::function<void()>& onTakeOver)
      : req_(std::move(req)),
        buffer_(&buffer),
        remote_(std::move(remote)),
        plain_(plain),
        tls_(tls),
        admission_(&admission),
        onTakeOver_(&onTakeOver) {}

  HTTPRequest req_;
  HTTPResponse res_;
  std::string path_;
  std::string query_;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> vars_;
  boost::beast::flat_buffer* buffer_;
  tcp::endpoint remote_;
  PlainStream* plain_;
  TLSStream* tls_;
  std::shared_ptr<void>* admission_;
  std::function<void()>* onTakeOver_;
  std::vector<std::function<void()>> after_;
  bool body_too_large_ = false;
  Error body_error_;
  bool close_after_ = false;
  bool taken_ = false;
};

// Handlers run in the connection's task, on its strand, one request at a time.
using HTTPHandler = std::function<awaitable<void>(HTTPContext&)>;

class HTTPRouter {
 public:
  // `pattern` is an absolute path; a segment "{name}" matches any one non-empty segment
  // and is handed to the handler as Var("name"). Literal segments win over variables.
  void Handle(http::verb method, std::string_view pattern, HTTPHandler handler);
  // Takes every request that no route takes, instead of the 404 and 405 answers.
  void Fallback(HTTPHandler handler) { fallback_ = std::move(handler); }

  struct Match {
    const HTTPHandler* handler = nullptr;           // null: see status
    http::status status = http::status::not_found;  // not_found or method_not_allowed
    std::vector<std::pair<std::string, std::string>> vars;
  };
  // Segments are matched decoded ("%41" matches "A"); an empty segment matches nothing.
  Match Find(http::verb method, const std::vector<std::string>& segments) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;  // "{x}" for a variable
    HTTPHandler handler;
  };
  std::vector<Route> routes_;
  HTTPHandler fallback_;
};

struct HTTPServerOptions {
  std::string Tag = "[HTTPServer]";  // origin of the server's own log lines
  // Time allowed for each request from the moment the server starts waiting for it
  // (so also the keep-alive idle time) until its body is read, TLS handshake included
  // for the first; 0 or less: none.
  Duration ReadTimeout = std::chrono::seconds(60);
  // Time allowed for writing each answer; 0 or less: none.
  Duration WriteTimeout = Duration::zero();
  size_t BodyLimit = size_t{1} << 20;
  size_t HeaderLimit = size_t{64} << 10;
  std::shared_ptr<asio::ssl::context> TLSContext;  // null: plain HTTP
  // Asked for every accepted connection before anything is read from it: an error closes
  // it at once (the refusal is the caller's to log); otherwise the hold stays with the
  // connection (see HTTPContext::TakeAdmission). Empty: every connection is served.
  std::function<Result<std::shared_ptr<void>>(const tcp::endpoint& peer)> Admit;
  // A connection that no handler has taken over this long after its accept is closed
  // (TLS handshake and keep-alive requests included). 0 or less: no such limit.
  Duration TakeOverWithin = Duration::zero();
  // Where each accepted connection is served, asked once per connection: e.g. the next
  // of a few single-threaded io_contexts in turn, so that a connection's requests never
  // change threads (such a context is the connection's strand). Empty: a strand of the
  // server's executor.
  std::function<asio::any_io_executor()> ConnectionExecutor;
};

class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  static std::shared_ptr<HTTPServer> New(HTTPRouter router, HTTPServerOptions options,
                                         asio::any_io_executor ex = IoContext().get_executor());

  // Resolves `host` (a literal address or a name; a name listens on its first IPv4
  // address, else its first address; "" listens on every address) and listens on
  // host:port. The error texts read "listen tcp host:port: ...".
  awaitable<Error> Listen(std::string host, int64_t port);
  // The bound address (after Listen).
  tcp::endpoint LocalEndpoint() const;
  // Accepts until Close(); every connection is served in a task of its own. Failed
  // accepts that may pass (no descriptor left, ...) are retried with a back-off; the
  // result is the error that ended the loop.
  awaitable<Error> Serve();
  // Stops accepting; connections being served go on.
  void Close();

  const HTTPServerOptions& Options() const { return opt_; }

 private:
  HTTPServer(HTTPRouter router, HTTPServerOptions options, asio::any_io_executor ex);

  // The requests of one connection; built once for each kind of stream, in a unit of its
  // own (http_server_plain.cpp, http_server_tls.cpp), so the two compile side by side.
  template <class Stream>
  awaitable<void> session(Stream& stream, PlainStream& lowest, const tcp::endpoint& remote, TLSStream* tls,
                          std::shared_ptr<void>& admission, std::function<void()>& onTakeOver);
  // The TLS handshake, then session() (http_server_tls.cpp).
  awaitable<void> serveTLS(TLSStream& tls, const tcp::endpoint& remote, std::shared_ptr<void>& admission,
                           std::function<void()>& onTakeOver);
  awaitable<void> serveConnection(tcp::socket sock);

  HTTPRouter router_;
  HTTPServerOptions opt_;
  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
};

}  // namespace korva::net
