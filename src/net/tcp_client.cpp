#include "net/tcp_client.h"

#include <boost/asio/connect.hpp>
#include <optional>

#include "logging/logger.h"

namespace korva::net {

TCPClient::TCPClient(size_t send_queue_capacity, asio::io_context& ctx)
    : conn(asio::make_strand(ctx)),
      send_capacity_(send_queue_capacity),
      send_signal_(conn.get_executor()),
      ticker_(conn.get_executor()),
      read_deadline_(conn.get_executor()),
      write_deadline_(conn.get_executor()) {}

void TCPClient::SetName(std::string name) {
  std::lock_guard g(mu_);
  name_ = std::move(name);
}

std::string TCPClient::Name() const {
  std::lock_guard g(mu_);
  return name_;
}

std::string TCPClient::Address() const {
  std::lock_guard g(mu_);
  return address_;
}

awaitable<Error> TCPClient::Connect(std::string address) {
  {
    std::lock_guard g(mu_);
    address_ = address;
  }
  std::string name = Name();
  klog::Infof("%s %s try to connect %s", "[TCPClient]Connect", name, address);

  auto fail = [&](const std::string& reason) {
    Error err(Sprintf("dial tcp %s: %s", address, reason));
    klog::Warnf("%s %s failed, %s, %s", "[TCPClient]Connect", name, address, err);
    return err;
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return fail("missing port in address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);

  // Resolving and connecting share the one time limit.
  auto deadline = Clock::now() + connectTimeout;
  auto left = [&] {
    if (connectTimeout <= Duration::zero()) return Duration::zero();
    auto d = deadline - Clock::now();
    return d > Duration::zero() ? d : Duration(1);
  };
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // Operations are named before the co_await: g++ 12 mishandles some temporaries there.
  auto resolve_op = resolver.async_resolve(host, port, kNoThrow);
  auto resolved = co_await WithTimeout<Timer>(std::move(resolve_op), left());
  if (!resolved) co_return fail("i/o timeout");
  auto [rec, results] = *resolved;
  if (rec) co_return fail("lookup " + host + ": " + rec.message());
  auto connect_op = asio::async_connect(conn, results, kNoThrow);
  auto connected = co_await WithTimeout<Timer>(std::move(connect_op), left());
  if (!connected) {
    error_code ignored;
    conn.close(ignored);
    co_return fail("i/o timeout");
  }
  auto [cec, ep] = *connected;
  if (cec) co_return fail("connect: " + cec.message());

  error_code ec;
  local_text_ = EndpointText(conn.local_endpoint(ec));
  remote_text_ = EndpointText(ep);
  klog::Infof("%s %s connect %s successfully", "[TCPClient]Connect", name, address);
  Spawn(conn.get_executor(), [self = shared_from_this()]() { return self->supervise(); }, "[TCPClient]supervise");
  co_return Error();
}

awaitable<void> TCPClient::supervise() {
  auto self = shared_from_this();
  auto ex = conn.get_executor();
  Spawn(ex, [self]() { return self->startSending(); }, "[TCPClient]startSending");
  Spawn(ex, [self]() { return self->startHearbeat(); }, "[TCPClient]startHearbeat");

  // The link lasts as long as this call: a read error, a callback error or an exception makes it
  // return, and the shutdown below follows.
  co_await startReceiving();

  // Stop signals: all three tasks share the strand, so a flag and a wake-up suffice.
  send_stopped_ = true;
  // The flag is set before the cancel, so the woken loop sees it and leaves. Buffers still queued
  // at that moment are not written.
  send_signal_.cancel();
  heartbeat_stopped_ = true;
  ticker_.cancel();
  if (callbackOnDisconnected) {
    // An exception derived from std::exception is logged here, so that the socket is still closed
    // below. Unless Close() ran earlier, the socket is still open during the callback.
    try {
      co_await callbackOnDisconnected();
    } catch (const std::exception& e) {
      klog::Warnf("%s %s failed, %s, catch exception from recover: %s", "[TCPClient]handleDisconnected", Name(),
                  Address(), e.what());
    }
  }
  // True when Close() got there first; the second close is then only logged as one on a closed
  // descriptor.
  if (sock_closed_) {
    klog::Warnf("%s %s failed, %s, %s", "[TCPClient]Connect", Name(), Address(),
                SocketErrorText("close", local_text_, remote_text_, asio::error::bad_descriptor, true));
  } else {
    // Set before closing, so a Close() that arrives later takes its already-closed branch.
    sock_closed_ = true;
    error_code ec;
    conn.close(ec);
    if (ec) {
      klog::Warnf("%s %s failed, %s, %s", "[TCPClient]Connect", Name(), Address(),
                  SocketErrorText("close", local_text_, remote_text_, ec, false));
    }
  }
}

awaitable<void> TCPClient::startReceiving() {
  auto self = shared_from_this();
  const char* tag = "[TCPClient]startReceiving";
  klog::Infof("%s %s from %s", tag, Name(), Address());
  std::vector<uint8_t> buf(kReceiveBufferSize);
  for (;;) {
    // The deadline is armed anew for each read, so readTimeout limits the silence between two
    // reads and not the life of the link.
    auto slot = read_deadline_.Arm(readTimeout, self);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(slot, kNoThrow));
    read_deadline_.Disarm(ec);
    if (ec) {
      klog::Warnf("%s %s failed, %s, %s", tag, Name(), Address(),
                  SocketErrorText("read", local_text_, remote_text_, ec, sock_closed_));
      break;
    }
    Error err;
    try {
      // The callback is awaited before the next read starts, which is why one buffer can be reused
      // and why the span must not be kept after the callback ends.
      err = co_await callbackOnReceiveData(std::span<const uint8_t>(buf.data(), n));
    } catch (const std::exception& e) {
      klog::Warnf("%s %s failed, %s, catch exception from recover: %s", tag, Name(), Address(), e.what());
      co_return;
    } catch (...) {
      klog::Warnf("%s %s failed, %s, catch exception from recover: %s", tag, Name(), Address(), "unknown exception");
      co_return;
    }
    if (err) {
      klog::Warnf("%s %s failed, %s, %s", tag, Name(), Address(), err);
      break;
    }
  }
  klog::Warnf("%s %s failed, %s exit", tag, Name(), Address());
}

awaitable<error_code> TCPClient::write(std::span<const uint8_t> data, size_t& written) {
  // The lock is held until the coroutine returns, so a buffer from the queue and one from doSend
  // cannot mix their bytes on the wire.
  auto guard = co_await write_lock_.lock();
  std::shared_ptr<void> keep = shared_from_this();
  auto [ec, n] = co_await TimedWrite(conn, write_deadline_, std::move(keep), data, writeTimeout);
  written = n;
  co_return ec;
}

awaitable<void> TCPClient::startSending() {
  auto self = shared_from_this();
  const char* tag = "[TCPClient]startSending";
  klog::Infof("%s %s to %s", tag, Name(), Address());
  for (;;) {
    std::optional<Bytes> buf;
    {
      // The lock covers only the queue access and is released before any co_await, so Send is
      // never held up by a slow socket.
      std::lock_guard g(send_mu_);
      if (!send_stopped_ && !sendChannel.empty()) {
        buf.emplace(std::move(sendChannel.front()));
        sendChannel.pop_front();
      }
    }
    if (send_stopped_) break;
    if (!buf) {
      // A push posts wakeSender() to this strand, so none is missed between the check
      // above and this wait.
      send_signal_.expires_at(asio::steady_timer::time_point::max());
      // The timer has no real expiry; it ends when wakeSender or supervise cancels it. The loop
      // then checks the flag and the queue again, so a spare wake-up does no harm.
      co_await send_signal_.async_wait(kNoThrow);
      continue;
    }
    if (buf->empty()) continue;
    size_t written = 0;
    error_code ec = co_await write(*buf, written);
    if (ec) {
      klog::Warnf("%s %s failed, %s, %s", tag, Name(), Address(),
                  SocketErrorText("write", local_text_, remote_text_, ec,
                                  ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
      // Only this loop ends here; supervise goes on until the receiving loop returns.
      break;
    }
    if (written != buf->size()) {
      klog::Warnf("%s %s failed, %s, %s", tag, Name(), Address(), Sprintf("bytesWritten %d != %d", written, buf->size()));
      break;
    }
  }
  klog::Warnf("%s %s failed, %s exit", tag, Name(), Address());
}

awaitable<void> TCPClient::startHearbeat() {
  auto self = shared_from_this();
  const char* tag = "[TCPClient]startHearbeat";
  klog::Infof("%s %s to %s", tag, Name(), Address());
  auto next = Clock::now() + heartbeatInterval;
  for (;;) {
    if (heartbeat_stopped_) break;
    ticker_.expires_at(next);
    co_await ticker_.async_wait(kNoThrow);
    if (heartbeat_stopped_) break;
    // A ticker: the next tick keeps the period, skipping ticks that were missed.
    auto now = Clock::now();
    do next += heartbeatInterval;
    while (heartbeatInterval > Duration::zero() && next <= now);
    Error err;
    if (callbackOnCreateHeartbeart) {
      Result<Bytes> hb = callbackOnCreateHeartbeart();
      if (!hb.ok()) {
        err = hb.error();
      } else if (!hb->empty()) {
        err = co_await Send(std::move(*hb));
      }
    }
    if (err) klog::Warnf("%s %s failed, %s, %s", tag, Name(), Address(), err);
  }
  klog::Warnf("%s %s failed, %s exit", tag, Name(), Address());
}

awaitable<Error> TCPClient::Send(Bytes data) {
  // Room is looked for every 10 ms while the queue is full, which happens only when the
  // sending loop is stuck or gone.
  auto deadline = Clock::now() + kSendQueueWait;
  std::optional<Timer> pause;
  for (;;) {
    {
      std::lock_guard g(send_mu_);
      if (sendChannel.size() < send_capacity_) {
        sendChannel.push_back(std::move(data));
        break;
      }
    }
    auto now = Clock::now();
    if (now >= deadline) co_return Error("timeout when add data to send queue of tcp client");
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(std::min<Duration>(std::chrono::milliseconds(10), deadline - now));
    co_await pause->async_wait(kNoThrow);
  }
  asio::post(conn.get_executor(), [self = shared_from_this()] { self->wakeSender(); });
  co_return Error();
}

awaitable<Error> TCPClient::doSend(std::span<const uint8_t> data) {
  if (data.empty()) co_return Error();
  size_t written = 0;
  // This bypasses the queue, so the data can overtake buffers that Send queued earlier.
  error_code ec = co_await write(data, written);
  if (ec) {
    // Whether the socket was closed on this side is judged from the error code, since sock_closed_
    // belongs to the strand and the caller may run elsewhere.
    co_return Error(SocketErrorText("write", local_text_, remote_text_, ec,
                                    ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  }
  if (written != data.size()) co_return Error("write error");
  co_return Error();
}

size_t TCPClient::ReadNow(std::span<uint8_t> into) {
  // Close() may have run while the receive callback was suspended, and the native handle must not
  // be used after that.
  if (sock_closed_ || !conn.is_open()) return 0;
  return ReceiveNow(conn.native_handle(), into);
}

void TCPClient::Close() {
  // Runs at once when the caller is already on the strand and is queued otherwise, so the close
  // may still be pending when Close() returns.
  asio::dispatch(conn.get_executor(), [self = shared_from_this()] {
    if (self->sock_closed_) {
      klog::Warnf("%s %s failed, %s, %s", "[TCPClient]Close", self->Name(), self->Address(),
                  SocketErrorText("close", self->local_text_, self->remote_text_, asio::error::bad_descriptor, true));
      return;
    }
    // Set before the close, so that the receiving loop, whose pending read the close aborts,
    // already sees it when it words its error.
    self->sock_closed_ = true;
    error_code ec;
    self->conn.close(ec);
    if (ec) {
      klog::Warnf("%s %s failed, %s, %s", "[TCPClient]Close", self->Name(), self->Address(),
                  SocketErrorText("close", self->local_text_, self->remote_text_, ec, false));
      return;
    }
    klog::Warnf("%s %s success, %s", "[TCPClient]Close", self->Name(), self->Address());
  });
}

}  // namespace korva::net
