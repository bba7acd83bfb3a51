#include "net/websocket_connection.h"

#include <boost/asio/co_spawn.hpp>

#include "logging/logger.h"
#include "net/socket_ops.h"

namespace korva::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

std::string CloseText(const websocket::close_reason& cr) {
  const char* name = "";
  switch (cr.code) {
    case 1000:
      name = " (normal)";
      break;
    case 1001:
      name = " (going away)";
      break;
    case 1002:
      name = " (protocol error)";
      break;
    case 1003:
      name = " (unsupported data)";
      break;
    case 1006:
      name = " (abnormal closure)";
      break;
    case 1007:
      name = " (invalid payload data)";
      break;
    case 1008:
      name = " (policy violation)";
      break;
    case 1009:
      name = " (message too big)";
      break;
    case 1011:
      name = " (internal server error)";
      break;
    default:
      break;
  }
  std::string out = "websocket: close " + std::to_string(cr.code) + name;
  if (!cr.reason.empty()) out += ": " + std::string(cr.reason.data(), cr.reason.size());
  return out;
}

}  // namespace

void teardown(beast::role_type, wsTLSLayer& s, error_code& ec) {
  // The owner closes the socket; the peer sees the end of the stream now.
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
}

namespace {
std::string LocalText(WebsocketStream& ws) {
  error_code ec;
  auto ep = beast::get_lowest_layer(ws).socket().local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}
}  // namespace

WebsocketConnection::WebsocketConnection(WebsocketStream conn, std::string real_remote_addr)
    : ClientConnection(conn.get_executor(), "[WebsocketConnection]", true, LocalText(conn),
                       std::move(real_remote_addr)),
      Conn(std::move(conn)) {
  Conn.binary(true);  // every message out is binary
}

awaitable<ClientConnection::ReadResult> WebsocketConnection::readSome() {
  auto& lowest = beast::get_lowest_layer(Conn);
  if (ReadTimeout > 0) {
    lowest.expires_after(std::chrono::seconds(ReadTimeout));
  } else {
    lowest.expires_never();
  }
  buf_.clear();
  auto [ec, n] = co_await Conn.async_read(buf_, kNoThrow);
  (void)n;
  if (!ec) {
    auto data = buf_.cdata();
    co_return ReadResult{std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()),
                         Error()};
  }
  Error err;
  if (ec == websocket::error::closed) {
    const auto& cr = Conn.reason();
    err = Error(CloseText(cr));
    // A close of the peer's own is worth a line of its own, unless it is the peer going
    // away or the connection breaking.
    if (cr.code != websocket::close_code::going_away && cr.code != websocket::close_code::abnormal) {
      klog::Warnf("%s, %s, %s exit, error: %s", "[WebsocketConnection] startReceiving", Name(), RemoteAddr,
                  mask(err.text()));
    }
  } else if (ec == websocket::error::message_too_big) {
    err = Error("websocket: close 1009 (message too big): a message over " +
                std::to_string(kWebsocketReadMessageMax) + " bytes");
  } else if (ec == beast::error::timeout) {
    err = Error(socketError("read", asio::error::timed_out, false));
  } else {
    err = Error(socketError("read", ec, closedByUs()));
  }
  co_return ReadResult{{}, std::move(err)};
}

error_code WebsocketConnection::closeTransport() {
  // No close message: the network connection just ends.
  error_code ec;
  beast::get_lowest_layer(Conn).socket().close(ec);
  beast::get_lowest_layer(Conn).cancel();
  return ec;
}

awaitable<error_code> WebsocketConnection::writeOnStrand(ConstBuffers pieces) {
  auto& lowest = beast::get_lowest_layer(Conn);
  if (WriteTimeout > 0) lowest.expires_after(std::chrono::seconds(WriteTimeout));
  auto [ec, n] = co_await Conn.async_write(pieces, kNoThrow);
  (void)n;
  co_return ec;
}

awaitable<Error> WebsocketConnection::writeMessage(ConstBuffers pieces, size_t /*size*/) {
  // The write runs on the strand, where the read's time-out state also lives; a caller
  // there (the session's tasks) starts it without a hop.
  error_code ec;
  if (RunningOnStrand()) {
    ec = co_await writeOnStrand(pieces);
  } else {
    auto self = std::static_pointer_cast<WebsocketConnection>(shared_from_this());
    auto write = [self, pieces]() { return self->writeOnStrand(pieces); };
    ec = co_await asio::co_spawn(Executor(), std::move(write), asio::use_awaitable);
  }
  if (ec == beast::error::timeout) ec = asio::error::timed_out;
  if (ec) {
    co_return Error(
        socketError("write", ec, ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  }
  co_return Error();
}

awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(
    TLSStream stream, http::request<http::string_body> req) {
  error_code ec;
  auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(ep);
  WebsocketStream ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(kWebsocketReadMessageMax);
  ws.auto_fragment(false);  // one frame per message
  ws.write_buffer_bytes(8192);
  // No subprotocol is chosen, no extension offered; every origin is accepted.
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  ws.set_option(pmd);
  auto [aec] = co_await ws.async_accept(req, kNoThrow);
  if (aec) co_return Error("websocket: " + aec.message());
  // The deadlines of the connection take over from the handshake time-out.
  websocket::stream_base::timeout none{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(none);
  co_return std::make_shared<WebsocketConnection>(std::move(ws), std::move(remote));
}

}  // namespace korva::net
