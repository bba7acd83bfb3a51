// WebsocketConnection: the server side of one WebSocket client over TLS, mirroring
// TCPConnection: a receive loop with a read deadline per message, whole binary messages
// out under a write lock, a forced Close and a once-only close callback. The connection
// lives on its stream's strand.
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

namespace korva::net {

// The TLS stream the WebSocket server hands over; its executor must be a strand.
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using WebsocketStream = boost::beast::websocket::stream<TLSStream>;

// A view of one received data message (text or binary), valid during the call.
using websocketConnectionCallbackOnReceiveData = std::function<awaitable<Error>(std::span<const uint8_t>)>;
using websocketConnectionCallbackOnClose = std::function<awaitable<void>()>;

class WebsocketConnection : public std::enable_shared_from_this<WebsocketConnection> {
 public:
  explicit WebsocketConnection(WebsocketStream conn, std::string real_remote_addr);

  WebsocketStream Conn;
  std::string RemoteAddr;   // masked peer address
  int64_t ReadTimeout = 0;  // seconds per message; 0 or less: no deadline
  int64_t WriteTimeout = 0; // seconds per message; 0 or less: no deadline
  websocketConnectionCallbackOnReceiveData handleRead;
  websocketConnectionCallbackOnClose handleClose;

  void SetName(std::string name);
  std::string Name() const;
  asio::any_io_executor Executor() { return Conn.get_executor(); }
  const std::string& RealRemoteAddr() const { return remote_text_; }

  // Runs the receive loop, then the once-only close; always succeeds.
  awaitable<Error> StartReceiving();
  // Sends `data` as one binary message in a single frame; one writer at a time. A
  // zero-byte send succeeds without writing.
  awaitable<Error> SyncSend(std::span<const uint8_t> data);
  // Closes the network connection now (no close message), waking a blocked read.
  void Close();

 private:
  awaitable<void> receiveLoop();
  awaitable<void> closeConnection();
  awaitable<Error> doSend(std::span<const uint8_t> data);
  void closeSocket(const char* tag);
  std::string mask(std::string_view text) const;

  std::string local_text_;
  std::string remote_text_;
  mutable std::mutex name_mu_;
  std::string name_;
  AsyncMutex closeLock;
  bool closed = false;
  bool sock_closed_ = false;  // on the strand
  AsyncMutex writeLock;
};

// Upgrades `req`, read from `stream`, with the process's settings: 10 s handshake, 4096
// byte reads, 8192 byte write buffer, every origin, no subprotocol, no compression, no
// message size limit. A failed upgrade has already answered the request with an error.
awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(
    TLSStream stream, boost::beast::http::request<boost::beast::http::string_body> req);

}  // namespace korva::net
