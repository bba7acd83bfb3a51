#include "net/websocket_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>

#include "logging/logger.h"

namespace korva::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

constexpr size_t kRecord = 16384;  // the largest TLS record's plaintext
constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxControl = 125;
// Buffers larger than this are given back once empty rather than kept per connection.
constexpr size_t kKeepBuffer = size_t{64} << 10;
// On the steady clock: the courtesy of a close, not one of the connection's time limits.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t{8} << 20;

std::string CloseText(uint16_t code, std::string_view reason) {
  const char* name = "";
  switch (code) {
    case 1000: name = " (normal)"; break;
    case 1001: name = " (going away)"; break;
    case 1002: name = " (protocol error)"; break;
    case 1003: name = " (unsupported data)"; break;
    case 1005: name = " (no status)"; break;
    case 1006: name = " (abnormal closure)"; break;
    case 1007: name = " (invalid payload data)"; break;
    case 1008: name = " (policy violation)"; break;
    case 1009: name = " (message too big)"; break;
    case 1011: name = " (internal server error)"; break;
    default: break;
  }
  std::string out = "websocket: close " + std::to_string(code) + name;
  if (!reason.empty()) out += ": " + std::string(reason);
  return out;
}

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

// The frame header a server writes (never masked).
size_t FrameHeader(uint8_t* h, uint8_t opcode, size_t n) {
  size_t hl = 0;
  h[hl++] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[hl++] = static_cast<uint8_t>(n);
  } else if (n < 65536) {
    h[hl++] = 126;
    h[hl++] = static_cast<uint8_t>(n >> 8);
    h[hl++] = static_cast<uint8_t>(n);
  } else {
    h[hl++] = 127;
    for (int i = 7; i >= 0; --i) h[hl++] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
  }
  return hl;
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

WebsocketConnection::WebsocketConnection(tcp::socket sock, SSL* ssl, std::string real_remote_addr,
                                         std::string earlyPlain, std::string earlyCipher)
    : ClientConnection(sock.get_executor(), "[WebsocketConnection]", true, LocalText(sock),
                       std::move(real_remote_addr)),
      sock_(std::move(sock)),
      ssl_(ssl),
      earlyCipher_(std::move(earlyCipher)),
      in_(earlyPlain.begin(), earlyPlain.end()),
      read_deadline_(sock_.get_executor()),
      write_deadline_(sock_.get_executor()) {
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the session's old transport goes
  // A peer that just closes the TCP connection (no close_notify) has ended the stream.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The session's record buffers only while a record is in them: an idle viewer's read
  // side holds none.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

WebsocketConnection::~WebsocketConnection() {
  SSL_free(ssl_);
}

error_code WebsocketConnection::closeTransport() {
  error_code ec;
  sock_.close(ec);
  return ec;
}

// ---- reading --------------------------------------------------------------------------

WebsocketConnection::Parsed WebsocketConnection::parse() {
  while (inOff_ < in_.size()) {
    if (!inFrame_) {
      // The header: 2 bytes, then the extended length and the mask they announce.
      while (hdrHave_ < 2 && inOff_ < in_.size()) hdr_[hdrHave_++] = in_[inOff_++];
      if (hdrHave_ < 2) return Parsed::kNeedMore;
      const uint8_t len7Bits = hdr_[1] & 0x7f;
      const size_t need = 2 + (len7Bits == 126 ? 2 : len7Bits == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      while (hdrHave_ < need && inOff_ < in_.size()) hdr_[hdrHave_++] = in_[inOff_++];
      if (hdrHave_ < need) return Parsed::kNeedMore;
      const uint8_t opcode = hdr_[0] & 0x0f;
      const bool fin = (hdr_[0] & 0x80) != 0;
      const uint8_t len7 = hdr_[1] & 0x7f;
      uint64_t len = len7;
      size_t at = 2;
      if (len7 == 126) {
        len = (uint64_t{hdr_[2]} << 8) | hdr_[3];
        at = 4;
      } else if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | hdr_[i];
        at = 10;
      }
      hdrHave_ = 0;
      auto fail = [this](uint16_t code, std::string text) {
        failCode_ = code;
        failText_ = CloseText(code, text);
        return Parsed::kFailed;
      };
      if (hdr_[0] & 0x70) return fail(1002, "reserved bits set");
      if (!(hdr_[1] & 0x80)) return fail(1002, "an unmasked frame from the client");
      std::memcpy(frameMask_, hdr_ + at, 4);
      if (opcode >= 0x8) {
        if (opcode != kClose && opcode != kPing && opcode != kPong) return fail(1002, "unknown opcode");
        if (!fin || len > kMaxControl) return fail(1002, "a fragmented or long control frame");
        control_.clear();
      } else if (opcode == kContinuation) {
        if (messageOpcode_ == 0) return fail(1002, "a continuation without a message");
      } else if (opcode == kText || opcode == kBinary) {
        if (messageOpcode_ != 0) return fail(1002, "a new message inside a fragmented one");
        messageOpcode_ = opcode;
      } else {
        return fail(1002, "unknown opcode");
      }
      if (opcode < 0x8 && len > kWebsocketReadMessageMax - message_.size()) {
        return fail(1009, "a message over " + std::to_string(kWebsocketReadMessageMax) + " bytes");
      }
      frameOpcode_ = opcode;
      frameFin_ = fin;
      frameRemain_ = len;
      frameDone_ = 0;
      inFrame_ = true;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(frameRemain_, in_.size() - inOff_));
    const uint8_t* p = in_.data() + inOff_;
    if (frameOpcode_ >= 0x8) {
      for (size_t i = 0; i < take; ++i) control_.push_back(static_cast<char>(p[i] ^ frameMask_[(frameDone_ + i) & 3]));
    } else {
      const size_t at = message_.size();
      message_.resize(at + take);
      for (size_t i = 0; i < take; ++i) message_[at + i] = p[i] ^ frameMask_[(frameDone_ + i) & 3];
    }
    inOff_ += take;
    frameDone_ += take;
    frameRemain_ -= take;
    if (frameRemain_ > 0) return Parsed::kNeedMore;
    inFrame_ = false;
    if (frameOpcode_ >= 0x8) {
      controlOpcode_ = frameOpcode_;
      return Parsed::kControl;
    }
    if (frameFin_) {
      messageOpcode_ = 0;
      return Parsed::kMessage;
    }
  }
  return Parsed::kNeedMore;
}

awaitable<ClientConnection::ReadResult> WebsocketConnection::readSome() {
  auto self = shared_from_this();
  if (delivered_) {
    message_.clear();
    delivered_ = false;
  }
  const bool timedRead = ReadTimeout > Duration::zero();
  const auto deadline = Clock::now() + ReadTimeout;
  for (;;) {
    switch (parse()) {
      case Parsed::kMessage:
        delivered_ = true;
        co_return ReadResult{std::span<const uint8_t>(message_.data(), message_.size()), Error()};
      case Parsed::kControl:
        if (controlOpcode_ == kPing) {
          const std::string payload = control_;
          co_await sendControl(kPong, payload);
        } else if (controlOpcode_ == kClose) {
          // The peer's close: answered with the same code, then reported.
          uint16_t code = 1005;
          std::string_view reason;
          if (control_.size() >= 2) {
            code = static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]));
            reason = std::string_view(control_).substr(2);
          }
          Error err(CloseText(code, reason));
          if (code != 1001 && code != 1006) {
            klog::Warnf("%s, %s, %s exit, error: %s", "[WebsocketConnection] startReceiving", Name(), RemoteAddr,
                        mask(err.text()));
          }
          const std::string answer = control_.substr(0, std::min<size_t>(control_.size(), 2));
          co_await sendControl(kClose, answer);
          co_return ReadResult{{}, std::move(err)};
        }
        continue;  // a pong
      case Parsed::kFailed: {
        co_await sendClose(failCode_);
        co_await linger();
        co_return ReadResult{{}, Error(failText_)};
      }
      case Parsed::kNeedMore:
        break;
    }
    // More decrypted bytes, read through the thread's buffer: a client sends little, and
    // what it sent is kept only until it is parsed.
    if (inOff_ == in_.size()) {
      if (in_.capacity() > kKeepBuffer) {
        std::vector<uint8_t>().swap(in_);
      } else {
        in_.clear();
      }
      inOff_ = 0;
    }
    thread_local std::vector<uint8_t> chunk(kReadChunk);
    size_t n = 0;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(ssl_, chunk.data(), chunk.size(), &n);
    if (r == 1) {
      in_.insert(in_.end(), chunk.data(), chunk.data() + n);
      continue;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (closedByUs()) co_return ReadResult{{}, Error(socketError("read", asio::error::bad_descriptor, true))};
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

awaitable<void> WebsocketConnection::sendControl(uint8_t opcode, std::string_view payload) {
  auto guard = co_await writeMutex().lock();
  const asio::const_buffer b(payload.data(), payload.size());
  (void)co_await writeFrame(opcode, ConstBuffers(&b, 1), payload.size());
}

awaitable<void> WebsocketConnection::sendClose(uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  co_await sendControl(kClose, std::string_view(payload, 2));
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
    if (SSL_write_ex(ssl_, p, n, &written) != 1 || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

awaitable<error_code> WebsocketConnection::flush(Clock::time_point deadline, bool timed) {
  auto self = shared_from_this();
  while (outSent_ < out_.size() && sendErr_ == 0) {
    if (closedByUs()) co_return asio::error::bad_descriptor;
    const ssize_t n =
        ::send(sock_.native_handle(), out_.data() + outSent_, out_.size() - outSent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return error_code(errno, boost::system::system_category());
    const auto left = deadline - Clock::now();
    if (timed && left <= Duration::zero()) co_return asio::error::timed_out;
    auto slot = write_deadline_.Arm(timed ? left : Duration::zero(), self);
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, asio::bind_cancellation_slot(slot, kNoThrow));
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

awaitable<error_code> WebsocketConnection::writeFrame(uint8_t opcode, ConstBuffers pieces, size_t size) {
  if (closedByUs()) co_return asio::error::bad_descriptor;
  if (writeBroken_) co_return asio::error::broken_pipe;
  const auto deadline = Clock::now() + WriteTimeout;
  // The message (header, then the pieces) in records: all of them full but the first,
  // which takes the header and the odd bytes, so that every later record lying inside one
  // piece is sealed from it in place. Only records across pieces are gathered, and the
  // gathering buffer is the thread's: nothing here waits until the records are sealed.
  uint8_t h[10];
  const size_t hl = FrameHeader(h, opcode, size);
  thread_local std::vector<uint8_t> gather(kRecord);
  size_t record = (hl + size) % kRecord;
  if (record == 0) record = kRecord;
  const asio::const_buffer headerBuf(h, hl);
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
  if (!ok || sendErr_ != 0) {
    writeBroken_ = true;
    if (!ok) co_return asio::error::fault;
  }
  error_code ec = co_await flush(deadline, WriteTimeout > Duration::zero());
  if (ec) writeBroken_ = true;  // part of a record may be out: nothing can follow it
  co_return ec;
}

awaitable<Error> WebsocketConnection::writeMessage(ConstBuffers pieces, size_t size) {
  // The write runs on the strand, where the TLS session lives; a caller there (the
  // session's tasks) starts it without a hop.
  error_code ec;
  if (RunningOnStrand()) {
    ec = co_await writeFrame(kBinary, pieces, size);
  } else {
    auto self = std::static_pointer_cast<WebsocketConnection>(shared_from_this());
    auto write = [self, pieces, size]() { return self->writeFrame(kBinary, pieces, size); };
    ec = co_await asio::co_spawn(Executor(), std::move(write), asio::use_awaitable);
  }
  if (ec) {
    co_return Error(
        socketError("write", ec, ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted));
  }
  co_return Error();
}

// ---- the upgrade ----------------------------------------------------------------------

awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(TLSStream stream,
                                                                          http::request<http::string_body> req,
                                                                          std::string_view early) {
  error_code ec;
  auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(ep);
  websocket::stream<TLSStream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // No subprotocol is chosen, no extension offered; every origin is accepted.
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  ws.set_option(pmd);
  auto [aec] = co_await ws.async_accept(req, kNoThrow);
  if (aec) co_return Error("websocket: " + aec.message());

  // The TLS session and the socket go to the connection. What the client sent past its
  // request (a client should wait for the answer, but may not) comes along: the HTTP
  // server's leftover, what TLS has decrypted already, and records it has not opened.
  SSL* ssl = ws.next_layer().native_handle();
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
  SSL_up_ref(ssl);  // the stream below gives up its reference when it goes
  tcp::socket sock = std::move(beast::get_lowest_layer(ws).socket());
  co_return std::make_shared<WebsocketConnection>(std::move(sock), ssl, std::move(remote), std::move(plain),
                                                  std::move(cipher));
}

}  // namespace korva::net
