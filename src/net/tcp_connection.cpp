#include "net/tcp_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <tuple>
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

// One spare receive buffer per thread: a read takes it once the socket has bytes, the next
// read of that connection gives it back to the thread it runs on (or frees it).
struct SpareRecvBuf {
  std::unique_ptr<uint8_t[]> buf;
  size_t size = 0;
};
thread_local SpareRecvBuf tSpare;

std::unique_ptr<uint8_t[]> TakeRecvBuf(size_t size) {
  if (tSpare.buf && tSpare.size == size) {
    tSpare.size = 0;
    return std::move(tSpare.buf);
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

void GiveBackRecvBuf(std::unique_ptr<uint8_t[]>& buf, size_t& size) {
  if (!buf) return;
  if (!tSpare.buf) {
    tSpare.buf = std::move(buf);
    tSpare.size = size;
  }
  buf.reset();
  size = 0;
}

}  // namespace

TCPConnection::TCPConnection(tcp::socket conn) : TCPConnection(OnStrand(std::move(conn)), 0) {}

TCPConnection::TCPConnection(tcp::socket s, int)
    : ClientConnection(s.get_executor(), "[TCPConnection]", false, LocalText(s), RemoteText(s)),
      Conn(std::move(s)),
      read_deadline_(Conn.get_executor()),
      write_deadline_(Conn.get_executor()) {}

awaitable<ClientConnection::ReadResult> TCPConnection::readSome() {
  // The bytes of the last read have been handled.
  GiveBackRecvBuf(buf_, bufSize_);
  const size_t want = recvBufSize > 0 ? static_cast<size_t>(recvBufSize) : 1024;
  auto slot = read_deadline_.Arm(ReadTimeout, shared_from_this());
  error_code ec;
  size_t n = 0;
  for (;;) {
    auto [wec] =
        co_await Conn.async_wait(tcp::socket::wait_read, asio::bind_cancellation_slot(slot, kNoThrow));
    if (wec) {
      ec = wec;
      break;
    }
    buf_ = TakeRecvBuf(want);
    bufSize_ = want;
    const ssize_t got = ::recv(Conn.native_handle(), buf_.get(), want, MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<size_t>(got);
      break;
    }
    if (got == 0) {
      ec = asio::error::eof;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = error_code(errno, asio::error::get_system_category());
      break;
    }
    GiveBackRecvBuf(buf_, bufSize_);  // woken with nothing to read after all
  }
  read_deadline_.Disarm(ec);
  if (ec) co_return ReadResult{{}, Error(socketError("read", ec, closedByUs()))};
  co_return ReadResult{std::span<const uint8_t>(buf_.get(), n), Error()};
}

error_code TCPConnection::closeTransport() {
  error_code ec;
  Conn.close(ec);
  return ec;
}

std::optional<size_t> TCPConnection::sendNow(ConstBuffers pieces) {
  // On the shard, as the close: the descriptor cannot be closed (and reused) meanwhile.
  if (closedByUs()) return 0;
  return GatherSendNow(Conn.native_handle(), pieces);
}

awaitable<Error> TCPConnection::writeMessage(ConstBuffers pieces, size_t size) {
  // On the shard, the pieces go straight to the socket with one non-blocking gather send;
  // the usual case of a socket with room costs no hop, timer or completion post. What the
  // socket does not take, or a failure, goes the timed way, which also words the error.
  size_t sent = 0;
  if (RunningOnShard() && !closedByUs()) {
    sent = GatherSendNow(Conn.native_handle(), pieces);
    if (sent == size) co_return Error();
  }
  std::shared_ptr<void> keep = shared_from_this();
  error_code ec;
  size_t n = 0;
  if (sent == 0) {
    std::tie(ec, n) = co_await TimedWrite(Conn, write_deadline_, std::move(keep), pieces, WriteTimeout);
  } else {
    // What is left of the message after the bytes the socket took.
    rest_.clear();
    size_t skip = sent;
    for (const auto& b : pieces) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest_.push_back(b + skip);
      skip = 0;
    }
    std::tie(ec, n) =
        co_await TimedWrite(Conn, write_deadline_, std::move(keep), ConstBuffers(rest_), WriteTimeout);
    // A write the socket did not take at once is the exception: its pieces are not kept.
    std::vector<asio::const_buffer>().swap(rest_);
  }
  if (ec) {
    // closedByUs() is read off the strand only to pick the text; the write itself ran there.
    co_return Error(
        socketError("write", ec, ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  }
  if (sent + n != size) co_return Error("write error");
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
  const std::string address = Sprintf("%s:%d", listeningIP, listeningPort);
  // Bound before Start returns, so the service never reports itself started (nor tells
  // systemd it is ready) with a listener missing.
  tcp::resolver resolver(ctx_);
  error_code ec;
  auto results = resolver.resolve(listeningIP, std::to_string(listeningPort), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error(Sprintf("listen tcp %s: lookup %s: %s", address, listeningIP,
                         ec ? ec.message() : std::string("no such host")));
  }
  auto acceptor = std::make_unique<tcp::acceptor>(strand_);
  tcp::endpoint ep = results.begin()->endpoint();
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(Sprintf("listen tcp %s: bind: %s", address, ec.message()));
  klog::Infof("TCPGateway started on %s successfully", address);
  acceptor_ = std::move(acceptor);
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
  if (stopped_) co_return;  // stopped before the task began
  tcp::acceptor& acceptor = *acceptor_;

  // A failed accept (typically no descriptor left) is retried after a pause that doubles
  // up to a second: retrying at once would spin a core while the condition lasts.
  Duration backoff = Duration::zero();
  int64_t failures = 0;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [aec, sock] = co_await acceptor.async_accept(ConnectionStrand(ctx_), kNoThrow);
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
