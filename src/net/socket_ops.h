// Pieces shared by the TCP transports: error texts in the form the logs use, the masking
// of peer addresses, and per-operation deadlines that cancel only the operation they
// guard (a write deadline must not kill a pending read).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "net/async.h"
#include "net/clock.h"

namespace korva::net {

using boost::system::error_code;
using tcp = asio::ip::tcp;

// "1.2.3.4:80", "[::1]:80".
std::string EndpointText(const tcp::endpoint& ep);

// Replaces every occurrence of `real` in `text` by `masked`.
std::string MaskAddr(std::string_view text, std::string_view real, std::string_view masked);

// The text of a failed socket operation: "EOF" for an orderly end of stream, otherwise
// "<op> tcp <local>-><remote>: <reason>" with "i/o timeout" for a passed deadline and
// "use of closed network connection" for a socket closed by us.
std::string SocketErrorText(std::string_view op, const std::string& local, const std::string& remote,
                            const error_code& ec, bool closed_by_us);

// Hands `pieces` to the socket `fd` without waiting, with sendmsg in runs of as many pieces
// as one call takes (IOV_MAX), until all is sent or the socket takes no more; returns the
// bytes sent (0 on a failure: the caller's timed write that follows reports it). From any
// thread; the caller keeps the descriptor open meanwhile.
size_t GatherSendNow(int fd, std::span<const asio::const_buffer> pieces);

// Takes from the socket `fd` the bytes that have already arrived, at most `into.size()`,
// without waiting: the bytes read, 0 when none are there. Never takes a pending error or
// the end of the stream, which the socket's next read then reports as usual.
size_t ReceiveNow(int fd, std::span<uint8_t> into);

// A deadline for one pending operation at a time, on the clock seam (net/clock.h). Arm()
// before starting the operation and bind the returned slot to it; Disarm(ec) in its
// completion turns the error of an operation the deadline cut off into
// asio::error::timed_out. Use on the operation's strand only.
//
// Arming costs no timer operation: it records the deadline, and one timer wait that
// outlives the operations checks it when it expires, cutting off the operation pending
// then if its deadline has passed, or waiting again for the latest deadline. A
// connection that reads or writes thousands of times a second thus touches the
// reactor's timer queue about once per time-out period instead of twice per operation.
// The wait holds the owner only weakly (`keep`), so a closed connection is freed at once.
class OpDeadline {
 public:
  explicit OpDeadline(const asio::any_io_executor& ex) : timer_(ex) {}

  // d <= 0: no deadline (an empty slot).
  asio::cancellation_slot Arm(Duration d, const std::shared_ptr<void>& keep);
  void Disarm(error_code& ec);

 private:
  void schedule(Clock::time_point at);

  Timer timer_;
  asio::cancellation_signal signal_;
  std::weak_ptr<void> keep_;
  Clock::time_point deadline_{};   // of the operation armed now
  Clock::time_point scheduled_{};  // expiry of the pending timer wait
  uint64_t wait_seq_ = 0;          // tells a superseded wait from the current one
  bool waiting_ = false;           // a timer wait is pending
  bool armed_ = false;
  bool fired_ = false;
};

// Writes all of `data` (a span of bytes, or a buffer sequence whose buffers outlive the
// call) to `s` within `timeout`, on the stream's own executor (its strand), from a caller
// on any executor; the caller resumes on its own executor. A passed deadline gives
// asio::error::timed_out. Callers serialise their writes: one at a time per stream.
// Neither the bytes nor the completion are copied to the heap.
template <class Buffers>
auto WriteBuffers(const Buffers& data) {
  if constexpr (std::is_convertible_v<const Buffers&, std::span<const uint8_t>>) {
    std::span<const uint8_t> bytes = data;
    return asio::const_buffer(bytes.data(), bytes.size());
  } else {
    return data;
  }
}

template <class Stream, class Buffers>
auto TimedWrite(Stream& s, OpDeadline& dl, std::shared_ptr<void> keep, const Buffers& data,
                Duration timeout) {
  auto buffers = WriteBuffers(data);
  return asio::async_initiate<decltype(kNoThrow), void(error_code, size_t)>(
      [&s, &dl, buffers, timeout](auto handler, std::shared_ptr<void> keep) {
        asio::dispatch(s.get_executor(), [&s, &dl, buffers, timeout, keep = std::move(keep),
                                          h = std::move(handler)]() mutable {
          auto slot = dl.Arm(timeout, keep);
          asio::async_write(
              s, buffers,
              asio::bind_cancellation_slot(
                  slot, [&dl, keep = std::move(keep), h = std::move(h)](error_code ec, size_t n) mutable {
                    dl.Disarm(ec);
                    auto ex = asio::get_associated_executor(h);
                    asio::dispatch(ex, asio::append(std::move(h), ec, n));
                  }));
        });
      },
      kNoThrow, std::move(keep));
}

}  // namespace korva::net
