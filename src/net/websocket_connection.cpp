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
    case 1000: name = " (normal)"; break;
    case 1001: name = " (going away)"; break;
    case 1002: name = " (protocol error)"; break;
    case 1003: name = " (unsupported data)"; break;
    case 1006: name = " (abnormal closure)"; break;
    case 1007: name = " (invalid payload data)"; break;
    case 1008: name = " (policy violation)"; break;
    case 1009: name = " (message too big)"; break;
    case 1011: name = " (internal server error)"; break;
    default: break;
  }
  std::string out = "websocket: close " + std::to_string(cr.code) + name;
  if (!cr.reason.empty()) out += ": " + std::string(cr.reason.data(), cr.reason.size());
  return out;
}

}  // namespace

WebsocketConnection::WebsocketConnection(WebsocketStream conn, std::string real_remote_addr)
    : Conn(std::move(conn)), remote_text_(std::move(real_remote_addr)) {
  error_code ec;
  auto ep = beast::get_lowest_layer(Conn).socket().local_endpoint(ec);
  if (!ec) local_text_ = EndpointText(ep);
}

void WebsocketConnection::SetName(std::string name) {
  std::lock_guard g(name_mu_);
  name_ = std::move(name);
}

std::string WebsocketConnection::Name() const {
  std::lock_guard g(name_mu_);
  return name_;
}

std::string WebsocketConnection::mask(std::string_view text) const { return MaskAddr(text, remote_text_, RemoteAddr); }

awaitable<Error> WebsocketConnection::StartReceiving() {
  auto loop = [self = shared_from_this()]() { return self->receiveLoop(); };
  co_await asio::co_spawn(Conn.get_executor(), std::move(loop), asio::use_awaitable);
  co_return Error();
}

awaitable<void> WebsocketConnection::receiveLoop() {
  auto self = shared_from_this();
  const char* tag = "[WebsocketConnection] startReceiving";
  klog::Debugf("%s %s", tag, RemoteAddr);
  beast::flat_buffer buf;
  Error err;
  for (;;) {
    auto& lowest = beast::get_lowest_layer(Conn);
    if (ReadTimeout > 0) {
      lowest.expires_after(std::chrono::seconds(ReadTimeout));
    } else {
      lowest.expires_never();
    }
    buf.clear();
    auto [ec, n] = co_await Conn.async_read(buf, kNoThrow);
    (void)n;
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& cr = Conn.reason();
        err = Error(CloseText(cr));
        if (cr.code != websocket::close_code::going_away && cr.code != websocket::close_code::abnormal) {
          klog::Warnf("%s, %s, %s exit, error: %s", tag, Name(), RemoteAddr, mask(err.text()));
        }
      } else if (ec == beast::error::timeout) {
        err = Error(SocketErrorText("read", local_text_, remote_text_, asio::error::timed_out, false));
      } else {
        err = Error(SocketErrorText("read", local_text_, remote_text_, ec, sock_closed_));
      }
      break;
    }
    if (!handleRead) continue;
    auto data = buf.cdata();
    try {
      err = co_await handleRead(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
    } catch (const std::exception& e) {
      err = Error(std::string("exception in read callback: ") + e.what());
    }
    if (err) break;
  }
  klog::Warnf("%s, %s, %s exit, error: %s", tag, Name(), RemoteAddr, mask(err.text()));
  co_await closeConnection();
}

awaitable<void> WebsocketConnection::closeConnection() {
  auto guard = co_await closeLock.lock();
  if (closed) co_return;
  if (handleClose) {
    try {
      co_await handleClose();
    } catch (const std::exception& e) {
      klog::Warnf("%s, %s, %s handleClose failed, %s", "[WebsocketConnection] closeConnection", Name(), RemoteAddr,
                  mask(e.what()));
    }
  }
  closeSocket("[WebsocketConnection] closeConnection");
  closed = true;
}

void WebsocketConnection::closeSocket(const char* tag) {
  if (sock_closed_) {
    std::string text = SocketErrorText("close", local_text_, remote_text_, asio::error::bad_descriptor, true);
    klog::Infof("%s, %s, %s exit, error: %s", tag, Name(), RemoteAddr, mask(text));
    return;
  }
  sock_closed_ = true;
  error_code ec;
  beast::get_lowest_layer(Conn).socket().close(ec);
  beast::get_lowest_layer(Conn).cancel();
  if (ec) {
    klog::Infof("%s, %s, %s exit, error: %s", tag, Name(), RemoteAddr,
                mask(SocketErrorText("close", local_text_, remote_text_, ec, false)));
  }
}

void WebsocketConnection::Close() {
  asio::dispatch(Conn.get_executor(), [self = shared_from_this()] { self->closeSocket("[WebsocketConnection] Close"); });
}

awaitable<Error> WebsocketConnection::SyncSend(std::span<const uint8_t> data) {
  Error err = co_await doSend(data);
  if (err) co_return Error(mask(err.text()));
  co_return Error();
}

awaitable<Error> WebsocketConnection::doSend(std::span<const uint8_t> data) {
  if (data.empty()) co_return Error();
  auto guard = co_await writeLock.lock();
  // The write runs on the strand, where the read's time-out state also lives.
  auto self = shared_from_this();
  auto write = [self, data]() -> awaitable<error_code> {
    auto& lowest = beast::get_lowest_layer(self->Conn);
    if (self->WriteTimeout > 0) lowest.expires_after(std::chrono::seconds(self->WriteTimeout));
    self->Conn.binary(true);
    auto [ec, n] = co_await self->Conn.async_write(asio::buffer(data.data(), data.size()), kNoThrow);
    (void)n;
    co_return ec;
  };
  error_code ec = co_await asio::co_spawn(Conn.get_executor(), std::move(write), asio::use_awaitable);
  if (ec == beast::error::timeout) ec = asio::error::timed_out;
  if (ec) co_return Error(SocketErrorText("write", local_text_, remote_text_, ec,
                                          ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  co_return Error();
}

awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(TLSStream stream,
                                                                          http::request<http::string_body> req) {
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
  ws.read_message_max(0);  // no limit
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
