#include "net/socket_ops.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <climits>

namespace korva::net {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string ip = addr.to_string();
  if (addr.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

std::string MaskAddr(std::string_view text, std::string_view real, std::string_view masked) {
  std::string out;
  if (real.empty()) return std::string(text);
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(real, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(masked);
    pos = hit + real.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string SocketErrorText(std::string_view op, const std::string& local, const std::string& remote,
                            const error_code& ec, bool closed_by_us) {
  if (ec == asio::error::eof) return "EOF";
  std::string reason;
  if (ec == asio::error::timed_out) {
    reason = "i/o timeout";
  } else if (closed_by_us && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
    reason = "use of closed network connection";
  } else {
    reason = ec.message();
  }
  std::string out(op);
  out += " tcp ";
  out += local;
  out += "->";
  out += remote;
  out += ": ";
  out += reason;
  return out;
}

asio::cancellation_slot OpDeadline::Arm(Duration d, const std::shared_ptr<void>& keep) {
  fired_ = false;
  if (d <= Duration::zero()) {
    armed_ = false;
    return {};
  }
  armed_ = true;
  deadline_ = Clock::now() + d;
  keep_ = keep;
  // A wait already pending for an earlier expiry checks this deadline when it expires.
  if (!waiting_ || deadline_ < scheduled_) schedule(deadline_);
  return signal_.slot();
}

void OpDeadline::schedule(Clock::time_point at) {
  scheduled_ = at;
  waiting_ = true;
  timer_.expires_at(at);  // a superseded wait completes with operation_aborted
  timer_.async_wait([this, seq = ++wait_seq_, weak = keep_](const error_code& ec) {
    auto owner = weak.lock();
    if (!owner || ec || seq != wait_seq_) return;
    waiting_ = false;
    if (!armed_) return;  // nothing pending: the next Arm schedules a wait again
    if (Clock::now() < deadline_) {
      schedule(deadline_);
      return;
    }
    fired_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  });
}

void OpDeadline::Disarm(error_code& ec) {
  armed_ = false;
  // An operation that finished just as the deadline passed keeps its own result.
  if (fired_ && ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  fired_ = false;
}

size_t GatherSendNow(int fd, std::span<const asio::const_buffer> pieces) {
  constexpr size_t kRun = IOV_MAX;
  iovec iov[kRun];
  size_t total = 0;
  size_t first = 0;  // the first piece not wholly sent
  size_t skip = 0;   // bytes of it already sent
  while (first < pieces.size()) {
    size_t k = 0;
    size_t want = 0;
    for (size_t i = first; i < pieces.size() && k < kRun; ++i, ++k) {
      const size_t off = i == first ? skip : 0;
      iov[k].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data())) + off;
      iov[k].iov_len = pieces[i].size() - off;
      want += iov[k].iov_len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = k;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    auto left = static_cast<size_t>(n);
    total += left;
    while (first < pieces.size() && left >= pieces[first].size() - skip) {
      left -= pieces[first].size() - skip;
      skip = 0;
      ++first;
    }
    skip += left;
    if (static_cast<size_t>(n) < want) break;  // the socket is full
  }
  return total;
}

size_t ReceiveNow(int fd, std::span<uint8_t> into) {
  // Asked first how much is there: a read finding nothing would take the socket's error
  // (or see its end) in place of the caller's next read.
  int ready = 0;
  if (fd < 0 || into.empty() || ::ioctl(fd, FIONREAD, &ready) != 0 || ready <= 0) return 0;
  const size_t want = std::min(into.size(), static_cast<size_t>(ready));
  const ssize_t n = ::recv(fd, into.data(), want, MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace korva::net
