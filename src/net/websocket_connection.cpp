#include "net/websocket_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace korva::net {

namespace {

constexpr size_t kRecord = 16384;  // the largest TLS record's plaintext
constexpr size_t kReadChunk = 16384;
// Buffers larger than this are given back once empty rather than kept per connection.
constexpr size_t kKeepBuffer = size_t{64} << 10;
// On the steady clock: the courtesy of a close, not one of the connection's time limits.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t{8} << 20;

std::string LocalText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string TLSErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tls: ") + buf;
}

}  // namespace

// ---- the TLS session's transport ----------------------------------------------------

BIO_METHOD* WebsocketConnection::bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korva websocket");
    BIO_meth_set_write_ex(b, &WebsocketConnection::bioWrite);
    BIO_meth_set_read_ex(b, &WebsocketConnection::bioRead);
    BIO_meth_set_ctrl(b, &WebsocketConnection::bioCtrl);
    return b;
  }();
  return m;
}

int WebsocketConnection::bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* self = static_cast<WebsocketConnection*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *written = n;
  auto p = reinterpret_cast<const uint8_t*>(data);
  // Each record goes to the socket as soon as it is sealed; only what the kernel does not
  // take now is kept, and anything after it queues behind it so the order stays.
  if (self->outSent_ == self->out_.size() && self->sendErr_ == 0) {
    while (n > 0) {
      if (self->closedByUs()) {
        self->sendErr_ = EBADF;
        return 1;
      }
      const int more = self->more_ ? MSG_MORE : 0;
      const ssize_t r = ::send(self->sock_.native_handle(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL | more);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Reported by the write in progress (or the next one): the stream is broken.
        self->sendErr_ = errno;
        return 1;
      }
      break;
    }
    if (n == 0) return 1;
    self->out_.clear();
    self->outSent_ = 0;
  }
  if (self->sendErr_ == 0) self->out_.insert(self->out_.end(), p, p + n);
  return 1;
}

int WebsocketConnection::bioRead(BIO* b, char* data, size_t n, size_t* read) {
  auto* self = static_cast<WebsocketConnection*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!self->earlyCipher_.empty()) {
    const size_t take = std::min(n, self->earlyCipher_.size());
    std::memcpy(data, self->earlyCipher_.data(), take);
    self->earlyCipher_.erase(0, take);
    *read = take;
    return 1;
  }
  const ssize_t r = ::recv(self->sock_.native_handle(), data, n, MSG_DONTWAIT);
  if (r > 0) {
    *read = static_cast<size_t>(r);
    return 1;
  }
  *read = 0;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return 0;  // end of stream, or an error left in errno
}

long WebsocketConnection::bioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// ---------------------------------------------------------------------------------------

WebsocketConnection::WebsocketConnection(tcp::socket sock, SSLPtr ssl, std::string real_remote_addr,
                                         std::string earlyPlain, std::string earlyCipher)
    : ClientConnection(sock.get_executor(), "[WebsocketConnection]", true, LocalText(sock),
                       std::move(real_remote_addr)),
      sock_(std::move(sock)),
      ssl_(std::move(ssl)),
      earlyCipher_(std::move(earlyCipher)),
      read_deadline_(sock_.get_executor()),
      write_deadline_(sock_.get_executor()) {
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);  // the session's old transport goes
  // A peer that just closes the TCP connection (no close_notify) has ended the stream.
  SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The session's record buffers only while a record is in them: an idle viewer's read
  // side holds none.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  codec_.Feed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(earlyPlain.data()), earlyPlain.size()));
}

error_code WebsocketConnection::closeTransport() {
  error_code ec;
  sock_.close(ec);
  return ec;
}

// ---- reading --------------------------------------------------------------------------

awaitable<ClientConnection::ReadResult> WebsocketConnection::readSome() {
  auto self = shared_from_this();
  const bool timedRead = ReadTimeout > Duration::zero();
  const auto deadline = Clock::now() + ReadTimeout;
  using Kind = WebsocketCodec::Event::Kind;
  for (;;) {
    const WebsocketCodec::Event ev = codec_.Next();
    switch (ev.kind) {
      case Kind::kMessage:
        co_return ReadResult{ev.message, Error()};
      case Kind::kReply:
        co_await sendControl(ev.reply);
        continue;
      case Kind::kClosed: {
        // The peer's close: answered, then reported. Going away and an abnormal closure are
        // the receive loop's line alone.
        Error err{std::string(ev.error)};
        if (ev.code != 1001 && ev.code != 1006) {
          klog::client::Warnf("%s, %s, %s exit, error: %s", "[WebsocketConnection] startReceiving", Name(),
                              RemoteAddr, mask(err.text()));
        }
        co_await sendControl(ev.reply);
        co_return ReadResult{{}, std::move(err)};
      }
      case Kind::kFailed: {
        Error err{std::string(ev.error)};
        co_await sendControl(ev.reply);
        co_await linger();
        co_return ReadResult{{}, std::move(err)};
      }
      case Kind::kNeedMore:
        break;
    }
    // More decrypted bytes, read through the thread's buffer.
    thread_local std::vector<uint8_t> chunk(kReadChunk);
    size_t n = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(ssl_.get(), chunk.data(), chunk.size(), &n);
    if (r == 1) {
      codec_.Feed(std::span<const uint8_t>(chunk.data(), n));
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (closedByUs())
        co_return ReadResult{{}, Error(socketError("read", asio::error::bad_descriptor, true))};
      const auto left = deadline - Clock::now();
      if (timedRead && left <= Duration::zero()) {
        co_return ReadResult{{}, Error(socketError("read", asio::error::timed_out, false))};
      }
      auto slot = read_deadline_.Arm(timedRead ? left : Duration::zero(), self);
      const auto what = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
      auto [ec] = co_await sock_.async_wait(what, asio::bind_cancellation_slot(slot, kNoThrow));
      read_deadline_.Disarm(ec);
      if (ec) co_return ReadResult{{}, Error(socketError("read", ec, closedByUs()))};
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)) {
      co_return ReadResult{{}, Error("EOF")};
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      const error_code ec(errno, boost::system::system_category());
      co_return ReadResult{{}, Error(socketError("read", ec, closedByUs()))};
    }
    co_return ReadResult{{}, Error(TLSErrorText())};
  }
}

awaitable<void> WebsocketConnection::sendControl(std::span<const uint8_t> frame) {
  auto guard = co_await writeMutex().lock();
  const asio::const_buffer b(frame.data(), frame.size());
  (void)co_await writeFrame({}, ConstBuffers(&b, 1), frame.size());
}

awaitable<void> WebsocketConnection::linger() {
  if (closedByUs()) co_return;
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  const auto end = std::chrono::steady_clock::now() + kLingerTime;
  asio::steady_timer timer(sock_.get_executor());
  std::vector<char> sink(kReadChunk);
  size_t drained = 0;
  while (drained < kLingerBytes && !closedByUs()) {
    const ssize_t r = ::recv(sock_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (r > 0) {
      drained += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= end) break;
    using namespace asio::experimental::awaitable_operators;
    timer.expires_at(end);
    auto done = co_await (sock_.async_wait(tcp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
    if (done.index() == 1) break;
    if (std::get<0>(done) != std::tuple<error_code>{}) break;
  }
}

// ---- writing --------------------------------------------------------------------------

bool WebsocketConnection::seal(const uint8_t* p, size_t n) {
  // The session's transport takes every byte, so each call seals what it was given (in
  // partial-write mode one record at a time).
  while (n > 0) {
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), p, n, &written) != 1 || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

awaitable<error_code> WebsocketConnection::flush(Clock::time_point deadline, bool timed) {
  auto self = shared_from_this();
  while (outSent_ < out_.size() && sendErr_ == 0) {
    if (closedByUs()) co_return asio::error::bad_descriptor;
    const ssize_t n = ::send(sock_.native_handle(), out_.data() + outSent_, out_.size() - outSent_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      co_return error_code(errno, boost::system::system_category());
    const auto left = deadline - Clock::now();
    if (timed && left <= Duration::zero()) co_return asio::error::timed_out;
    auto slot = write_deadline_.Arm(timed ? left : Duration::zero(), self);
    auto [ec] =
        co_await sock_.async_wait(tcp::socket::wait_write, asio::bind_cancellation_slot(slot, kNoThrow));
    write_deadline_.Disarm(ec);
    if (ec) co_return ec;
  }
  if (sendErr_ != 0) {
    if (sendErr_ == EBADF && closedByUs()) co_return asio::error::bad_descriptor;
    co_return error_code(sendErr_, boost::system::system_category());
  }
  // A viewer that fell behind on a large frame leaves a large buffer: not kept for the
  // next message, which the socket most likely takes whole.
  if (out_.capacity() > kKeepBuffer) {
    std::vector<uint8_t>().swap(out_);
  } else {
    out_.clear();
  }
  outSent_ = 0;
  co_return error_code();
}

bool WebsocketConnection::sealFrame(std::span<const uint8_t> header, ConstBuffers pieces, size_t size) {
  // The frame (header, then the pieces) in records: all of them full but the first, which
  // takes the header and the odd bytes, so that every later record lying inside one piece
  // is sealed from it in place. Only records across pieces are gathered, and the gathering
  // buffer is the thread's: nothing here waits until the records are sealed.
  thread_local std::vector<uint8_t> gather(kRecord);
  const size_t hl = header.size();
  size_t record = (hl + size) % kRecord;
  if (record == 0) record = kRecord;
  const asio::const_buffer headerBuf(header.data(), hl);
  size_t left = hl + size;  // not yet sealed
  more_ = true;
  size_t next = 0;  // the piece after the current one; the header comes first
  auto segment = headerBuf;
  bool ok = true;
  for (;;) {
    while (segment.size() == 0 && next < pieces.size()) segment = pieces[next++];
    if (segment.size() == 0) break;
    auto p = static_cast<const uint8_t*>(segment.data());
    if (segment.size() >= record) {
      const size_t take = record + (segment.size() - record) / kRecord * kRecord;
      if (take == left) {
        // The message's last record goes alone, uncorked: the kernel sends the message in
        // as few segments as it can, waking the peer once.
        const size_t last = take == record ? record : kRecord;
        ok = take == last || seal(p, take - last);
        more_ = false;
        ok = ok && seal(p + take - last, last);
      } else {
        ok = seal(p, take);
      }
      segment += take;
      left -= take;
    } else {
      size_t have = 0;
      while (have < record) {
        while (segment.size() == 0 && next < pieces.size()) segment = pieces[next++];
        if (segment.size() == 0) break;  // fewer bytes than `size` said
        const size_t take = std::min(record - have, segment.size());
        std::memcpy(gather.data() + have, segment.data(), take);
        have += take;
        segment += take;
      }
      left -= have;
      if (left == 0) more_ = false;
      ok = seal(gather.data(), have);
    }
    if (!ok) break;
    record = kRecord;
  }
  more_ = false;
  if (!ok || sendErr_ != 0) writeBroken_ = true;
  return ok;
}

awaitable<error_code> WebsocketConnection::writeFrame(std::span<const uint8_t> header, ConstBuffers pieces,
                                                      size_t size) {
  if (closedByUs()) co_return asio::error::bad_descriptor;
  if (writeBroken_) {
    // The first failure is the one to tell: a drain's, a send's while sealing, or none known.
    if (drainErr_) co_return drainErr_;
    if (sendErr_ != 0 && sendErr_ != EBADF) co_return error_code(sendErr_, boost::system::system_category());
    co_return asio::error::broken_pipe;
  }
  const auto deadline = Clock::now() + WriteTimeout;
  if (!sealFrame(header, pieces, size)) co_return asio::error::fault;
  error_code ec = co_await flush(deadline, WriteTimeout > Duration::zero());
  if (ec) writeBroken_ = true;  // part of a record may be out: nothing can follow it
  co_return ec;
}

awaitable<Error> WebsocketConnection::writeMessage(ConstBuffers pieces, size_t size) {
  // The write runs on the connection's shard, where the TLS session lives: a shard is one
  // thread, so a caller there (the session's tasks, the shard's burst hand-off) starts it
  // without a hop, inside the strand or not.
  uint8_t h[WebsocketCodec::kMaxHeader];
  const size_t hl = WebsocketCodec::Header(h, WebsocketCodec::kBinary, size);
  const std::span<const uint8_t> header(h, hl);
  error_code ec;
  if (RunningOnShard()) {
    ec = co_await writeFrame(header, pieces, size);
  } else {
    auto self = std::static_pointer_cast<WebsocketConnection>(shared_from_this());
    auto write = [self, header, pieces, size]() { return self->writeFrame(header, pieces, size); };
    ec = co_await asio::co_spawn(Executor(), std::move(write), asio::use_awaitable);
  }
  if (ec) {
    co_return Error(
        socketError("write", ec, ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  }
  co_return Error();
}

std::optional<size_t> WebsocketConnection::sendNow(ConstBuffers pieces) {
  if (!RunningOnShard()) return std::nullopt;
  // Ciphertext still waiting, a broken stream, a closed socket: none taken, and the timed
  // write that follows waits behind it or says why. So at most one message's records are
  // ever kept here.
  if (closedByUs() || writeBroken_ || outSent_ < out_.size()) return 0;
  size_t size = 0;
  for (const auto& b : pieces) size += b.size();
  uint8_t h[WebsocketCodec::kMaxHeader];
  const size_t hl = WebsocketCodec::Header(h, WebsocketCodec::kBinary, size);
  if (!sealFrame(std::span<const uint8_t>(h, hl), pieces, size)) return 0;
  if (writeBroken_) return 0;
  if (outSent_ < out_.size()) {
    // Sealed, so the message is taken whole; its last records go once the socket has room.
    auto run = [self = std::static_pointer_cast<WebsocketConnection>(shared_from_this())]() {
      return self->drain();
    };
    Spawn(Executor(), std::move(run), "[WebsocketConnection] drain");
  }
  return size;
}

awaitable<void> WebsocketConnection::drain() {
  auto guard = co_await writeMutex().lock();
  if (outSent_ == out_.size() || writeBroken_) co_return;  // a write in between sent it, or failed
  const error_code ec = co_await flush(Clock::now() + WriteTimeout, WriteTimeout > Duration::zero());
  if (ec) {
    writeBroken_ = true;
    drainErr_ = ec;
  }
}

}  // namespace korva::net
