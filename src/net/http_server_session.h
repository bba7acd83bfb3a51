// The request loop of HTTPServer, for http_server_plain.cpp and http_server_tls.cpp only:
// each builds it for its own kind of stream, so that the two compile side by side.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "net/http_route.h"
#include "net/http_server.h"

namespace korva::net {

namespace beast = boost::beast;
using boost::system::error_code;

namespace http_server_detail {

// A connection closed because its answer must be the last (body too large, a request
// the server could not read) may still have bytes of the client's request on the way.
// Closing with unread bytes makes the kernel reset the connection, which can destroy
// the answer before the client reads it; so the sending side is shut down first and
// what arrives is read and dropped for a moment.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr size_t kLingerBytes = size_t{8} << 20;

// The body read's deadline, shared with its timer's handler.
struct BodyWatch {
  bool over = false;   // the read has completed
  bool fired = false;  // the deadline cancelled it
};

inline HTTPResponse PlainAnswer(http::status status, unsigned version, std::string body) {
  HTTPResponse res{status, version};
  if (!body.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

// Writes an answer as one buffer (net/http_wire.h); http_server_plain.cpp and
// http_server_tls.cpp.
awaitable<error_code> WriteAnswer(PlainStream& stream, HTTPResponse& res);
awaitable<error_code> WriteAnswer(TLSStream& stream, HTTPResponse& res);

}  // namespace http_server_detail

template <class Stream>
awaitable<void> HTTPServer::session(Stream& stream, PlainStream& lowest, const tcp::endpoint& remote,
                                    TLSStream* tls, std::shared_ptr<void>& admission,
                                    std::function<void()>& onTakeOver) {
  constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opt_.HeaderLimit, UINT32_MAX)));
    parser.body_limit(opt_.BodyLimit);
    // A body that came with its header is parsed with it: no second read to await.
    parser.eager(true);
    const auto readDeadline = std::chrono::steady_clock::now() + opt_.ReadTimeout;
    if (opt_.ReadTimeout > Duration::zero()) {
      lowest.expires_after(opt_.ReadTimeout);
    } else {
      lowest.expires_never();
    }
    bool tooLarge = false;
    error_code bodyFailed;  // the header is whole, its body could not be read
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)hn;
    std::optional<http::status> refusal;
    if (hec == http::error::body_limit) {
      tooLarge = true;  // a declared length over the limit: the header is complete
    } else if (hec && parser.is_header_done()) {
      bodyFailed = hec;  // the body bytes read with the header do not parse (a bad chunk)
    } else if (hec == http::error::header_limit) {
      refusal = http::status::request_header_fields_too_large;
    } else if (hec && hec.category() == http::make_error_code(http::error::bad_target).category() &&
               hec != http::error::end_of_stream && hec != http::error::partial_message &&
               hec != http::error::need_more) {
      refusal = http::status::bad_request;
    } else if (hec) {
      co_return;  // the client went away, or the read time-out passed
    }
    if (refusal) {
      HTTPResponse res =
          http_server_detail::PlainAnswer(*refusal, 11, std::string(http::obsolete_reason(*refusal)) + "\n");
      res.keep_alive(false);
      res.prepare_payload();
      lowest.expires_after(http_server_detail::kLingerTime);
      co_await http_server_detail::WriteAnswer(stream, res);
      break;
    }

    if (!tooLarge && !bodyFailed && !parser.is_done()) {
      // A client that waits for "100 Continue" before it sends its body gets it, as long
      // as the body may still be taken.
      const auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        HTTPResponse cont{http::status::continue_, parser.get().version()};
        const error_code cec = co_await http_server_detail::WriteAnswer(stream, cont);
        if (cec) co_return;
      }
      // The rest of the read time-out, kept by a timer that only cancels the read: the
      // stream's own deadline would close the socket, and the late body's answer with it.
      auto watch = std::make_shared<http_server_detail::BodyWatch>();
      asio::steady_timer deadline(lowest.get_executor());
      if (opt_.ReadTimeout > Duration::zero()) {
        lowest.expires_never();
        deadline.expires_at(readDeadline);
        deadline.async_wait([watch, &lowest](error_code ec) {
          // On the connection's strand: while the read is not over, the session waits in it.
          if (ec || watch->over) return;
          watch->fired = true;
          error_code ignored;
          lowest.socket().cancel(ignored);
        });
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      (void)bn;
      watch->over = true;
      deadline.cancel();
      if (watch->fired) bec = beast::error::timeout;
      if (bec == http::error::body_limit) {
        tooLarge = true;
      } else if (bec) {
        // Answered all the same (the handler says what), then closed: the client may still
        // be there, having ended its side early or sent a body that does not parse.
        bodyFailed = bec;
      }
    }

    HTTPContext ctx(parser.release(), buffer, remote, tls ? nullptr : &lowest, tls, admission, onTakeOver);
    if (tooLarge) {
      ctx.req_.body().clear();
      ctx.body_too_large_ = true;
    }
    if (bodyFailed) {
      ctx.req_.body().clear();
      const bool late = bodyFailed == beast::error::timeout;
      ctx.body_error_ = Error("read request body: " +
                              (late ? std::string("the read time-out passed") : bodyFailed.message()));
    }
    // Both answers are the connection's last, with the lingering close: bytes of the
    // request may still be on their way.
    const bool lastAnswer = tooLarge || bodyFailed;
    const unsigned version = ctx.req_.version();
    const bool wantsKeepAlive = ctx.req_.keep_alive();
    ctx.res_ = HTTPResponse{http::status::ok, version};

    const std::string_view target = ctx.req_.target();
    const size_t q = target.find('?');
    const std::string_view pathText = target.substr(0, q);
    if (q != std::string_view::npos) ctx.query_ = std::string(target.substr(q + 1));
    std::vector<std::string> segments;
    if (!DecodeRequestPath(pathText, ctx.path_, segments)) {
      ctx.res_ = http_server_detail::PlainAnswer(http::status::bad_request, version, "400 Bad Request\n");
      ctx.close_after_ = true;
    } else {
      HTTPRouter::Match m = router_.Find(ctx.req_.method(), segments);
      if (m.handler == nullptr) {
        if (m.status == http::status::not_found) {
          ctx.res_ =
              http_server_detail::PlainAnswer(http::status::not_found, version, "404 page not found\n");
        } else {
          ctx.res_ = HTTPResponse{http::status::method_not_allowed, version};
        }
      } else {
        ctx.vars_ = std::move(m.vars);
        co_await (*m.handler)(ctx);
        if (ctx.taken_) co_return;  // the stream is the handler's now
      }
    }

    const bool keepAlive = wantsKeepAlive && !ctx.close_after_ && !lastAnswer;
    ctx.res_.version(version);
    ctx.res_.keep_alive(keepAlive);
    ctx.res_.prepare_payload();
    if (opt_.WriteTimeout > Duration::zero()) {
      lowest.expires_after(opt_.WriteTimeout);
    } else {
      lowest.expires_never();
    }
    const error_code wec = co_await http_server_detail::WriteAnswer(stream, ctx.res_);
    for (auto& fn : ctx.after_) fn();
    if (wec) co_return;
    if (!keepAlive) {
      if (!lastAnswer) {
        if constexpr (kTLS) {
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
  lowest.expires_after(http_server_detail::kLingerTime);
  std::vector<char> sink(16384);
  size_t drained = 0;
  while (drained < http_server_detail::kLingerBytes) {
    auto [rec, rn] = co_await lowest.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) break;
    drained += rn;
  }
}

}  // namespace korva::net
