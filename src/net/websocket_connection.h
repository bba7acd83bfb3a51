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
using WebsocketStream = boost::beast::websocket::stream<TLSStream>;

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
