// The far end of a real loopback TCP connection, scripted by a test: what it reads and
// when it stops reading, what it writes, and how it ends (a close after part of a message,
// a reset). The code under test keeps its own sockets and its own I/O; faults and timing
// come from this end.
//
//   reading   a thread of the peer reads whatever arrives, up to a limit the test sets:
//             ReadUpTo(n) takes n bytes in all and then reads no more, so the kernel's
//             buffers fill and the writer's next writes wait; WaitStalled() is the event
//             "n bytes received, now blocked". Stall() stops at what has come so far,
//             Resume() reads on.
//   writing   Write() from the test thread, whole, in order; Close() after a part of a
//             message is the close in the middle of it.
//   ending    ShutdownWrite() (FIN, still reading), Close() (FIN, no more reading: what
//             comes afterwards is answered with a reset), Reset() (RST at once).
//
// Every wait has a guard (kPeerWait) that fails the test instead of hanging it; it is not
// a time limit of the code under test. Small kernel buffers (PeerOptions) make a stalled
// peer hold up its writer after a few KiB.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korva::test_support {

using PeerBytes = std::vector<uint8_t>;

// How long a peer waits for an event before the test fails: a guard against a hang.
inline constexpr std::chrono::seconds kPeerWait{30};

struct PeerOptions {
  int receiveBuffer = 0;  // SO_RCVBUF of the peer's socket; 0: the system's
  int sendBuffer = 0;     // SO_SNDBUF of the peer's socket; 0: the system's
  bool reading = true;    // starts reading at once; false: stalled at 0 bytes
};

inline void SetBuffers(int fd, const PeerOptions& o) {
  if (o.receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
  if (o.sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sendBuffer, sizeof o.sendBuffer);
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

class ScriptedPeer {
 public:
  // How the code under test ended the connection, as this end saw it.
  enum class End { kOpen, kEof, kReset };

  // Takes a connected socket.
  ScriptedPeer(int fd, PeerOptions o) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (!o.reading) limit_ = 0;
    reader_ = std::thread([this] { readLoop(); });
    // Running before the test goes on: a test may use up the descriptors next, and a
    // thread start checked by the sanitizers then would need one.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_; });
  }
  ~ScriptedPeer() {
    stopReader();
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // A peer connected to a listener of the code under test on loopback `port`. A listener
  // bound in a task of its own may not be there yet: refused connects are tried again.
  static std::unique_ptr<ScriptedPeer> Connect(uint16_t port, PeerOptions o = {},
                                               const char* from = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kPeerWait;
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      SetBuffers(fd, o);  // before the connect: the window is agreed on then
      if (from) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &b.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) throw std::runtime_error("bind");
      }
      const sockaddr_in a = Loopback(port);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        return std::make_unique<ScriptedPeer>(fd, o);
      }
      const int err = errno;
      ::close(fd);
      if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= end) {
        throw std::runtime_error("connect to port " + std::to_string(port) + ": " + std::strerror(err));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // --- reading ----------------------------------------------------------------------

  // Reads until `total` bytes have been received in all (those read already included),
  // then no more.
  void ReadUpTo(uint64_t total) {
    {
      std::lock_guard g(mu_);
      limit_ = total;
    }
    cv_.notify_all();
  }
  // Reads nothing more from now on (never in the middle of a read: reads happen under the
  // lock this takes).
  void Stall() {
    std::lock_guard g(mu_);
    limit_ = total_;
  }
  void Resume() { ReadUpTo(std::numeric_limits<uint64_t>::max()); }
  // The reader has stopped at its limit: everything up to it has been received.
  bool WaitStalled() {
    return WaitUntil([&] { return total_ >= limit_; });
  }

  // Bytes received in all.
  uint64_t Received() {
    std::lock_guard g(mu_);
    return total_;
  }
  bool WaitForBytes(uint64_t total) {
    return WaitUntil([&] { return total_ >= total; });
  }
  // What has been received and not taken yet, in order.
  PeerBytes Data() {
    std::lock_guard g(mu_);
    return PeerBytes(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return std::string(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
  }
  // Waits until `pred` holds for what has been received and not taken (a view, valid
  // during the call).
  bool WaitForData(const std::function<bool(std::span<const uint8_t>)>& pred) {
    return WaitUntil([&] { return pred(std::span<const uint8_t>(data_).subspan(head_)); });
  }
  // Takes the first `n` bytes not taken yet, waiting for them; empty when the connection
  // ends (or the guard passes) first. Reading goes on as set.
  PeerBytes Take(size_t n) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kPeerWait, [&] { return data_.size() - head_ >= n || end_ != End::kOpen; }) ||
        data_.size() - head_ < n) {
      return {};
    }
    const auto from = data_.begin() + static_cast<std::ptrdiff_t>(head_);
    PeerBytes out(from, from + static_cast<std::ptrdiff_t>(n));
    head_ += n;
    if (head_ > (1u << 20) && head_ * 2 > data_.size()) {  // taken bytes go now and then
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }

  // Bytes that have arrived and wait unread in the kernel (none are read while stalled).
  size_t Unread() const {
    int n = 0;
    if (fd_ >= 0) ::ioctl(fd_, FIONREAD, &n);
    return static_cast<size_t>(n);
  }

  // The code under test has ended the connection and everything it sent before has been
  // read (only while reading: a stalled peer does not see the end).
  bool WaitForEnd() {
    return WaitUntil([&] { return end_ != End::kOpen; });
  }
  End Ended() {
    std::lock_guard g(mu_);
    return end_;
  }

  // This end's address, "ip:port": the peer address the code under test sees.
  std::string LocalAddr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }

  // --- writing and ending -----------------------------------------------------------

  // Writes all of `bytes`; false when the connection fails first (or the guard passes).
  bool Write(std::span<const uint8_t> bytes) {
    std::lock_guard g(writeMu_);
    const auto end = std::chrono::steady_clock::now() + kPeerWait;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }
  bool Write(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // FIN: the code reads the end of the stream; this end still reads.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes this end and reads no more: a FIN, or a reset when bytes the code sent wait
  // unread; what the code sends afterwards is answered with a reset.
  void Close() {
    stopReader();
    ::close(fd_);
    fd_ = -1;
  }
  // RST now: the code's pending read fails with "connection reset", and so do its writes.
  void Reset() {
    stopReader();
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPeerWait, pred);
  }

  void stopReader() {
    {
      std::lock_guard g(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    reader_.join();
  }

  void readLoop() {
    std::vector<uint8_t> buf;  // taken at the first read: a peer that never reads holds none
    {
      std::lock_guard g(mu_);
      running_ = true;
    }
    cv_.notify_all();
    for (;;) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || total_ < limit_; });
        if (stop_) return;
      }
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, -1);
      std::lock_guard g(mu_);
      if (stop_) return;
      if (total_ >= limit_) continue;
      if (buf.empty()) buf.resize(1 << 16);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit_ - total_));
      const ssize_t n = ::recv(fd_, buf.data(), want, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n > 0) {
        data_.insert(data_.end(), buf.begin(), buf.begin() + n);
        total_ += static_cast<uint64_t>(n);
      } else {
        end_ = n == 0 ? End::kEof : End::kReset;
      }
      cv_.notify_all();
      if (n <= 0) return;
    }
  }

  int fd_;
  const int wake_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  PeerBytes data_;                                         // under mu_: from head_ on, not taken yet
  size_t head_ = 0;                                        // under mu_
  uint64_t total_ = 0;                                     // under mu_: received in all
  uint64_t limit_ = std::numeric_limits<uint64_t>::max();  // under mu_
  End end_ = End::kOpen;                                   // under mu_
  bool stop_ = false;                                      // under mu_
  bool running_ = false;                                   // under mu_
  std::thread reader_;
};

// A loopback listener for the code under test to connect to (an inner server for the
// outgoing client): each connection it takes becomes a scripted peer.
class ScriptedListener {
 public:
  // `peer.receiveBuffer` is set on the listener, so that every accepted socket has it
  // from its handshake on.
  explicit ScriptedListener(PeerOptions peer = {}, int backlog = 16) : opts_(peer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetBuffers(fd_, peer);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen on loopback");
    }
    port_ = ntohs(a.sin_port);
  }
  ~ScriptedListener() { ::close(fd_); }
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection, waiting for it (nullptr when none comes within the guard).
  std::unique_ptr<ScriptedPeer> Accept() { return acceptWithin(kPeerWait); }
  // A connection already made, without waiting: on loopback a connect has completed once
  // the connection waits here, so after the code's connect returned this finds it.
  std::unique_ptr<ScriptedPeer> AcceptMade() { return acceptWithin(std::chrono::milliseconds(0)); }

 private:
  std::unique_ptr<ScriptedPeer> acceptWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    SetBuffers(c, opts_);
    return std::make_unique<ScriptedPeer>(c, opts_);
  }

  PeerOptions opts_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback address whose connects are neither accepted nor refused: its listener's
// queue is full, so every later handshake is dropped and a connect waits for its time-out.
class UnansweredAddress {
 public:
  UnansweredAddress() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One connection fills a queue of length 0; its connect has returned, so the queue is
    // full from here.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("filler");
  }
  ~UnansweredAddress() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// A loopback address where nothing listens: a connect is refused at once.
inline std::string RefusedAddress() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound, never listening: the port stays free for the test's connect
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A connected loopback pair: the code's end as an Asio socket on `io`, the test's as a
// scripted peer. `code` sets the code end's buffers.
struct LoopbackPair {
  boost::asio::ip::tcp::socket code;
  std::unique_ptr<ScriptedPeer> peer;
};

inline LoopbackPair MakeLoopbackPair(boost::asio::io_context& io, PeerOptions peer = {},
                                     PeerOptions code = {}) {
  ScriptedListener l(peer);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetBuffers(fd, code);
  const sockaddr_in a = Loopback(l.Port());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  auto p = l.AcceptMade();
  if (!p) throw std::runtime_error("accept");
  return LoopbackPair{boost::asio::ip::tcp::socket(io, boost::asio::ip::tcp::v4(), fd), std::move(p)};
}

}  // namespace korva::test_support
