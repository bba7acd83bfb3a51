#include "net/websocket_upgrade.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <string>

#include "net/socket_ops.h"

namespace korva::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

constexpr size_t kReadChunk = 16384;  // the largest TLS record's plaintext
constexpr auto kUpgradeTimeout = std::chrono::seconds(10);

// What Beast writes of its answer to the upgrade, kept to be sent over TLS afterwards:
// its checks and its answer without its asynchronous handshake machinery over a TLS
// stream, which costs this unit most of its build time.
class answerCapture {
 public:
  using executor_type = asio::any_io_executor;
  explicit answerCapture(executor_type ex) : ex_(std::move(ex)) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const size_t before = wire.size();
    for (auto b : beast::buffers_range_ref(buffers))
      wire.append(static_cast<const char*>(b.data()), b.size());
    return wire.size() - before;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
  // Never read: the request is given.
  template <class Buffers>
  size_t read_some(const Buffers&, error_code& ec) {
    ec = asio::error::eof;
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers&) {
    return 0;
  }

  std::string wire;

 private:
  executor_type ex_;
};

}  // namespace

awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(TLSStream stream,
                                                                         http::request<http::string_body> req,
                                                                         std::string_view early) {
  error_code ec;
  auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(ep);
  // Beast checks the request and makes the answer (101, or the refusal it stands for);
  // the answer then goes out within the upgrade's time.
  websocket::stream<answerCapture> ws(stream.get_executor());
  // No subprotocol is chosen, no extension offered; every origin is accepted.
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  ws.set_option(pmd);
  error_code refused;
  ws.accept(req, refused);
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kUpgradeTimeout);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(ws.next_layer().wire), kNoThrow);
  (void)wn;
  lowest.expires_never();
  if (wec) co_return Error("websocket: " + wec.message());
  if (refused) co_return Error("websocket: " + refused.message());

  // The TLS session and the socket go to the connection. What the client sent past its
  // request (a client should wait for the answer, but may not) comes along: the HTTP
  // server's leftover, what TLS has decrypted already, and records it has not opened.
  SSL* ssl = stream.native_handle();
  std::string plain(early);
  char buf[kReadChunk];
  while (SSL_pending(ssl) > 0) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    plain.append(buf, static_cast<size_t>(n));
  }
  std::string cipher;
  BIO* rbio = SSL_get_rbio(ssl);
  while (BIO_ctrl_pending(rbio) > 0) {
    const int n = BIO_read(rbio, buf, static_cast<int>(std::min<size_t>(BIO_ctrl_pending(rbio), sizeof buf)));
    if (n <= 0) break;
    cipher.append(buf, static_cast<size_t>(n));
  }
  // A reference of the connection's own: the stream below gives up its one when it goes.
  SSL_up_ref(ssl);
  SSLPtr owned(ssl);
  tcp::socket sock = std::move(lowest.socket());
  co_return std::make_shared<WebsocketConnection>(std::move(sock), std::move(owned), std::move(remote),
                                                  std::move(plain), std::move(cipher));
}

}  // namespace korva::net
