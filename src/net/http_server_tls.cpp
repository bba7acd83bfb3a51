// HTTPServer's TLS handshake and request loop over TLS (see http_server_session.h).

// g++ 12 at -O2 (the demo's RelWithDebInfo tree) sees Asio's coroutine-frame allocation and
// its sized delete side by side once the request loop is inlined, and takes them for a
// mismatched pair (they match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "logging/logger.h"
#include "net/http_server_session.h"
#include "net/http_wire.h"

namespace korva::net {

awaitable<error_code> http_server_detail::WriteAnswer(TLSStream& stream, HTTPResponse& res) {
  const std::string wire = SerializeHTTP(res);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire), kNoThrow);
  (void)n;
  co_return ec;
}

awaitable<void> HTTPServer::serveTLS(TLSStream& tls, const tcp::endpoint& remote,
                                     std::shared_ptr<void>& admission, std::function<void()>& onTakeOver) {
  PlainStream& lowest = beast::get_lowest_layer(tls);
  if (opt_.ReadTimeout > Duration::zero()) lowest.expires_after(opt_.ReadTimeout);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hec) {
    klog::Debugf("%s http: TLS handshake error: %s", opt_.Tag, hec.message());
    co_return;
  }
  co_await session(tls, lowest, remote, &tls, admission, onTakeOver);
}

template awaitable<void> HTTPServer::session<TLSStream>(TLSStream&, PlainStream&, const tcp::endpoint&,
                                                        TLSStream*, std::shared_ptr<void>&,
                                                        std::function<void()>&);

}  // namespace korva::net
