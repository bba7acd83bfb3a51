// TCPClient: one outgoing TCP link. A connected client runs three tasks on its strand:
// the supervising task (receiving loop, then the disconnect steps), the sending loop that
// drains the send queue, and the heartbeat loop. It never reconnects.
#pragma once

#include <deque>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "net/clock.h"
#include "net/socket_ops.h"

namespace korva::net {

using Bytes = std::vector<uint8_t>;
// Builds one heartbeat message; runs on the heartbeat loop.
using tcpClientCallbackOnCreateHeartbeat = std::function<Result<Bytes>()>;
// Consumes received bytes, a view valid during the call; runs on the supervising task,
// may co_await (for instance a doSend). A returned error ends the link.
using tcpClientCallbackOnReceiveData = std::function<awaitable<Error>(std::span<const uint8_t>)>;
// Told once when the link has ended; runs on the supervising task.
using tcpClientCallbackOnDisconnected = std::function<awaitable<void>()>;

class TCPClient : public std::enable_shared_from_this<TCPClient> {
 public:
  // The send queue holds `send_queue_capacity` buffers (the puller uses 100).
  explicit TCPClient(size_t send_queue_capacity = 100, asio::io_context& ctx = IoContext());
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  // Set by the owner before Connect.
  Duration connectTimeout{};
  Duration readTimeout{};
  Duration writeTimeout{};
  Duration heartbeatInterval{};
  tcpClientCallbackOnCreateHeartbeat callbackOnCreateHeartbeart;  // must be set
  tcpClientCallbackOnReceiveData callbackOnReceiveData;   // must be set
  tcpClientCallbackOnDisconnected callbackOnDisconnected; // optional

  void SetName(std::string name);
  std::string Name() const;
  std::string Address() const;

  // Dials `address` ("host:port") within connectTimeout; on success starts the link's
  // tasks and returns at once.
  awaitable<Error> Connect(std::string address);

  // Queues a buffer for the sending loop, waiting at most 1 s for room (on the clock seam,
  // as the connection's deadlines and its heartbeat).
  awaitable<Error> Send(Bytes data);

  // Writes `data` now from the caller's task, within writeTimeout, serialised with the
  // sending loop's writes. The bytes are not copied; keep them alive until it returns.
  awaitable<Error> doSend(std::span<const uint8_t> data);

  // Closes the socket; the link then ends and callbackOnDisconnected follows. Only for a
  // client whose Connect succeeded.
  void Close();

  // Reads what has already arrived into `into` without waiting: the bytes read, 0 when none
  // are there. Only from callbackOnReceiveData (no read is pending then); an error or the
  // end of the stream is left to the receiving loop's next read, which reports it.
  size_t ReadNow(std::span<uint8_t> into);

  static constexpr Duration kSendQueueWait = std::chrono::seconds(1);
  // One buffer per connection. 64 KiB rather than 4 KiB: a fast playback pull then costs
  // one read (and one wake-up) per 64 KiB instead of sixteen.
  static constexpr size_t kReceiveBufferSize = 65536;

 private:
  awaitable<void> supervise();
  awaitable<void> startReceiving();
  awaitable<void> startSending();
  awaitable<void> startHearbeat();
  // Wakes the sending loop; on the strand.
  void wakeSender() { send_signal_.cancel(); }
  awaitable<error_code> write(std::span<const uint8_t> data, size_t& written);

  mutable std::mutex mu_;
  std::string name_;
  std::string address_;

  tcp::socket conn;
  // The send queue. (Boost 1.81's experimental channels lose their state once a pending
  // operation is cancelled, as a race against a timer or a stop signal does, so the
  // queue is a plain bounded deque with a wake-up timer on the strand.)
  const size_t send_capacity_;
  std::mutex send_mu_;
  std::deque<Bytes> sendChannel;  // guarded by send_mu_
  asio::steady_timer send_signal_;  // the sending loop waits on it; cancel() wakes it
  Timer ticker_;                    // the heartbeat loop's ticker; cancel() with the flag stops it
  bool send_stopped_ = false;       // on the strand
  bool heartbeat_stopped_ = false;  // on the strand
  AsyncMutex write_lock_;
  OpDeadline read_deadline_;
  OpDeadline write_deadline_;
  std::string local_text_;
  std::string remote_text_;
  bool sock_closed_ = false;  // on the strand
};

}  // namespace korva::net
