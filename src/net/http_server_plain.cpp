// HTTPServer's request loop over plain TCP (see http_server_session.h).
#include <boost/asio/write.hpp>

#include "net/http_server_session.h"
#include "net/http_wire.h"

namespace korva::net {

namespace http_server_detail {

// The whole answer goes now when the socket takes it (these answers are small), else what
// is left asynchronously: an answer that fits costs no wait for a completion.
awaitable<error_code> WriteAnswer(PlainStream& stream, HTTPResponse& res) {
  const std::string wire = SerializeHTTP(res);
  tcp::socket& sock = stream.socket();
  error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  size_t n = ec ? 0 : sock.write_some(asio::buffer(wire), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  if (n == wire.size()) co_return error_code();
  auto [wec, wn] =
      co_await asio::async_write(stream, asio::buffer(wire.data() + n, wire.size() - n), kNoThrow);
  (void)wn;
  co_return wec;
}

}  // namespace http_server_detail

template awaitable<void> HTTPServer::session<PlainStream>(PlainStream&, PlainStream&, const tcp::endpoint&,
                                                          TLSStream*, std::shared_ptr<void>&,
                                                          std::function<void()>&);

}  // namespace korva::net
