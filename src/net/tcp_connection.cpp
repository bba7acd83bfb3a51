#include "net/tcp_connection.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <vector>

#include "logging/logger.h"
#include "logging/plain.h"

namespace korva::net {

namespace {

std::string LocalText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string RemoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

using ContextStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

// The accepted socket, moved onto a strand of its own unless it is on one already (the
// gateway accepts onto a strand: a strand around a strand only doubles every hop).
tcp::socket OnStrand(tcp::socket s) {
  auto ex = s.get_executor();
  if (ex.target<ContextStrand>() || ex.target<AnyStrand>()) return s;
  if (!s.is_open()) return tcp::socket(asio::make_strand(s.get_executor()));
  auto protocol = s.local_endpoint().protocol();
  auto fd = s.release();
  return tcp::socket(asio::make_strand(s.get_executor()), protocol, fd);
}

}  // namespace

TCPConnection::TCPConnection(tcp::socket conn)
    : Conn(OnStrand(std::move(conn))),
      local_text_(LocalText(Conn)),
      remote_text_(RemoteText(Conn)),
      read_deadline_(Conn.get_executor()),
      write_deadline_(Conn.get_executor()) {}

void TCPConnection::SetName(std::string name) {
  std::lock_guard g(name_mu_);
  name_ = std::move(name);
}

std::string TCPConnection::Name() const {
  std::lock_guard g(name_mu_);
  return name_;
}

awaitable<Error> TCPConnection::StartReceiving() {
  // The loop runs on the connection's strand whatever the caller's executor is.
  // (Named, not a temporary: g++ 12 may destroy a temporary of a co_await expression twice.)
  auto loop = [self = shared_from_this()]() { return self->receiveLoop(); };
  co_await asio::co_spawn(Conn.get_executor(), std::move(loop), asio::use_awaitable);
  co_return Error();
}

awaitable<void> TCPConnection::receiveLoop() {
  auto self = shared_from_this();
  klog::Debugf("%s %s", "[TCPConnection] startReceiving", RemoteAddr);
  std::vector<uint8_t> buf(recvBufSize > 0 ? static_cast<size_t>(recvBufSize) : 1024);
  Error err;
  for (;;) {
    auto slot = read_deadline_.Arm(Seconds(ReadTimeout), self);
    auto [ec, n] =
        co_await Conn.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(slot, kNoThrow));
    read_deadline_.Disarm(ec);
    if (ec) {
      err = Error(SocketErrorText("read", local_text_, remote_text_, ec, sock_closed_));
      break;
    }
    if (!handleRead) continue;
    try {
      err = co_await handleRead(std::span<const uint8_t>(buf.data(), n));
    } catch (const std::exception& e) {
      err = Error(std::string("exception in read callback: ") + e.what());
    }
    if (err) break;
  }
  klog::Debugf("%s, %s, %s exit, error: %s", "[TCPConnection] startReceiving", Name(), RemoteAddr, mask(err.text()));
  co_await closeConnection();
}

awaitable<void> TCPConnection::closeConnection() {
  auto guard = co_await closeLock.lock();
  if (closed) co_return;
  if (handleClose) {
    try {
      co_await handleClose();
    } catch (const std::exception& e) {
      klog::Warnf("%s, %s, %s handleClose failed, %s", "[TCPConnection] closeConnection", Name(), RemoteAddr,
                  mask(e.what()));
    }
  }
  closeSocket("[TCPConnection] closeConnection");
  closed = true;
}

void TCPConnection::closeSocket(const char* tag) {
  if (sock_closed_) {
    std::string text = SocketErrorText("close", local_text_, remote_text_, asio::error::bad_descriptor, true);
    klog::Infof("%s, %s, %s exit, error: %s", tag, Name(), RemoteAddr, mask(text));
    return;
  }
  sock_closed_ = true;
  error_code ec;
  Conn.close(ec);
  if (ec) {
    std::string text = SocketErrorText("close", local_text_, remote_text_, ec, false);
    klog::Infof("%s, %s, %s exit, error: %s", tag, Name(), RemoteAddr, mask(text));
  }
}

void TCPConnection::Close() {
  asio::dispatch(Conn.get_executor(), [self = shared_from_this()] { self->closeSocket("[TCPConnection] Close"); });
}

awaitable<Error> TCPConnection::SyncSend(std::span<const uint8_t> data) {
  Error err = co_await doSend(data);
  if (err) co_return Error(mask(err.text()));
  co_return Error();
}

bool TCPConnection::RunningOnStrand() {
  auto ex = Conn.get_executor();
  if (const auto* s = ex.target<ContextStrand>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<AnyStrand>()) return s->running_in_this_thread();
  return false;
}

awaitable<Error> TCPConnection::doSend(std::span<const uint8_t> data) {
  if (data.empty()) co_return Error();
  auto guard = writeLock_.try_lock();
  if (!guard.owns_lock()) guard = co_await writeLock_.lock();
  // On the strand, the bytes go straight to the socket with one non-blocking send; the
  // usual case of a socket with room costs no hop, timer or completion post. What the
  // socket does not take, or a failure, goes the timed way, which also words the error.
  if (RunningOnStrand() && !sock_closed_) {
    ssize_t n = ::send(Conn.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) data = data.subspan(static_cast<size_t>(n));
    if (data.empty()) co_return Error();
  }
  std::shared_ptr<void> keep = shared_from_this();
  auto [ec, n] = co_await TimedWrite(Conn, write_deadline_, std::move(keep), data, Seconds(WriteTimeout));
  if (ec) {
    // sock_closed_ is read off the strand only to pick the text; the write itself ran there.
    co_return Error(SocketErrorText("write", local_text_, remote_text_, ec,
                                    ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  }
  if (n != data.size()) co_return Error("write error");
  co_return Error();
}

// ---------------------------------------------------------------------------------------

TCPGateway::TCPGateway(std::string ip, int64_t port, tcpGatewayCallbackOnNewConnection callback,
                       asio::io_context& ctx)
    : listeningIP(std::move(ip)),
      listeningPort(port),
      cb(std::move(callback)),
      ctx_(ctx),
      strand_(asio::make_strand(ctx)) {}

Error TCPGateway::Start() {
  Spawn(
      strand_, [this]() { return acceptLoop(); }, "[TCPGateway]accept");
  return Error();
}

void TCPGateway::Stop() {
  asio::post(strand_, [this] {
    stopped_ = true;
    if (acceptor_) {
      error_code ec;
      acceptor_->close(ec);
    }
  });
}

awaitable<void> TCPGateway::acceptLoop() {
  std::string address = Sprintf("%s:%d", listeningIP, listeningPort);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(listeningIP, std::to_string(listeningPort),
                                                       tcp::resolver::passive, kNoThrow);
  if (rec || results.empty()) {
    plog::Fatal(Sprintf("listen tcp %s: lookup %s: %s", address, listeningIP,
                        rec ? rec.message() : std::string("no such host")));
  }
  tcp::acceptor acceptor(ex);
  error_code ec;
  tcp::endpoint ep = results.begin()->endpoint();
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) plog::Fatal(Sprintf("listen tcp %s: bind: %s", address, ec.message()));
  klog::Infof("TCPGateway started on %s successfully", address);
  if (stopped_) co_return;  // stopped while it was being set up
  acceptor_ = &acceptor;
  struct forget {
    TCPGateway* g;
    ~forget() { g->acceptor_ = nullptr; }
  } forgetOnExit{this};

  // A failed accept (typically no descriptor left) is retried after a pause that doubles
  // up to a second: retrying at once would spin a core while the condition lasts.
  Duration backoff = Duration::zero();
  int64_t failures = 0;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(asio::make_strand(ctx_), kNoThrow);
    if (stopped_) {
      klog::Infof("%s %s stopped", "[TCPGateway]accept", address);
      co_return;
    }
    if (aec) {
      if (failures++ == 0) {
        klog::Warnf("%s %s failed, %s, retrying with back-off", "[TCPGateway]accept", address, aec.message());
      }
      backoff = backoff == Duration::zero() ? kAcceptRetryFirst : std::min(backoff * 2, kAcceptRetryMax);
      pause.expires_after(backoff);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (failures > 0) {
      klog::Infof("%s %s accepting again after %d failures", "[TCPGateway]accept", address, failures);
      failures = 0;
      backoff = Duration::zero();
    }
    try {
      cb(std::move(sock));
    } catch (const std::exception& e) {
      klog::Errorf("%s %s callback failed, %s", "[TCPGateway]accept", address, e.what());
    }
  }
}

}  // namespace korva::net
