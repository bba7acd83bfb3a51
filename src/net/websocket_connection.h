// WebsocketConnection: the server side of one WebSocket client over TLS, the WebSocket
// transport of the client-connection core (net/client_connection.h): one data message per
// read, within its deadline (control frames get the library's handling on the way), and
// every sent message one binary WebSocket message in a single frame. The connection lives
// on its stream's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/client_connection.h"

namespace korva::net {

// The TLS stream the WebSocket server hands over; its executor must be a strand.
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The TLS stream under a WebSocket connection. When the library ends the connection (after
// the close messages, or when it fails it: a message over the size limit, a protocol
// error), the TCP connection is shut down at once instead of waiting for the peer's TLS
// close_notify, which a client need never send; the failure keeps its own error.
class wsTLSLayer {
 public:
  using executor_type = TLSStream::executor_type;
  using next_layer_type = TLSStream;

  explicit wsTLSLayer(TLSStream s) : next_(std::move(s)) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  TLSStream& next_layer() noexcept { return next_; }
  const TLSStream& next_layer() const noexcept { return next_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  TLSStream next_;
};

void teardown(boost::beast::role_type role, wsTLSLayer& s, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, wsTLSLayer& s, TeardownHandler&& handler) {
  boost::system::error_code ec;
  teardown(role, s, ec);
  asio::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}

using WebsocketStream = boost::beast::websocket::stream<wsTLSLayer>;

// The transport callbacks, under their WebSocket names: a view of one received data
// message (text or binary alike).
using websocketConnectionCallbackOnReceiveData = clientConnectionCallbackOnReceiveData;
using websocketConnectionCallbackOnClose = clientConnectionCallbackOnClose;

// The largest message a client may send: a client's ZLMP message is at most 2048 bytes, so
// anything near this is no client of ours. A longer one closes the connection (1009,
// message too big) before it is buffered whole.
inline constexpr size_t kWebsocketReadMessageMax = size_t{64} << 10;

class WebsocketConnection final : public ClientConnection {
 public:
  WebsocketConnection(WebsocketStream conn, std::string real_remote_addr);

  // The upgraded stream: on the strand, and only for what the core does not do.
  WebsocketStream Conn;

 private:
  awaitable<ReadResult> readSome() override;
  awaitable<Error> writeMessage(ConstBuffers pieces, size_t size) override;
  awaitable<error_code> writeOnStrand(ConstBuffers pieces);
  error_code closeTransport() override;

  boost::beast::flat_buffer buf_;  // one message; reused
};

// Upgrades `req`, read from `stream`, with the process's settings: 10 s handshake, 4096
// byte reads, 8192 byte write buffer, every origin, no subprotocol, no compression, and
// received messages of at most kWebsocketReadMessageMax bytes. A failed upgrade has already answered the
// request with an error.
awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(
    TLSStream stream, boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace korva::net
