// TCPGateway accepts TCP connections on one address; TCPConnection is one accepted
// client: a receive loop with a read deadline per read, whole-message sends with a
// write deadline, a forced Close and a once-only close callback.
//
// Every connection lives on a strand of its own (its socket's executor); the receive
// loop, the close callback and every socket operation run there, whichever task calls.
// Error texts that reach a log line or a caller have the real peer "ip:port" replaced by
// the owner's masked RemoteAddr.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "net/socket_ops.h"

namespace korva::net {

// Called in the receive task with a view of the bytes just read, valid during the call
// (the buffer is reused for the next read: copy what you keep). May co_await, for
// instance a SyncSend of an answer. A returned error ends the receive loop.
using tcpConnectionCallbackOnReceiveData = std::function<awaitable<Error>(std::span<const uint8_t>)>;
// Called once, in the receive task, when the connection closes; may co_await.
using tcpConnectionCallbackOnClose = std::function<awaitable<void>()>;

class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
 public:
  // Takes the accepted socket and moves it onto a strand of its own.
  explicit TCPConnection(tcp::socket conn);
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  // Set by the owner before StartReceiving; not changed afterwards.
  tcp::socket Conn;
  std::string RemoteAddr;   // masked peer address, used in every log line and error text
  int64_t ReadTimeout = 0;  // seconds per read; 0 or less: no deadline
  int64_t WriteTimeout = 0; // seconds per write; 0 or less: no deadline
  int64_t recvBufSize = 0;  // 0 or less: 1024
  tcpConnectionCallbackOnReceiveData handleRead;  // may be empty: bytes are discarded
  tcpConnectionCallbackOnClose handleClose;       // may be empty

  // The owner's name for the connection, used in log lines; may be set at any time.
  void SetName(std::string name);
  std::string Name() const;

  // The connection's strand.
  asio::any_io_executor Executor() { return Conn.get_executor(); }
  // True when the caller runs on the connection's strand now.
  bool RunningOnStrand();
  // The socket's real peer address text ("ip:port"), for the owner's own masking.
  const std::string& RealRemoteAddr() const { return remote_text_; }

  // Runs the receive loop until it ends, then the once-only close; always succeeds.
  // Call it in a task of its own (from any executor; the loop runs on the strand):
  //   Spawn(conn->Executor(), [conn]() -> awaitable<void> { co_await conn->StartReceiving(); }, tag);
  awaitable<Error> StartReceiving();

  // Writes all of `data` before returning, within WriteTimeout. Safe from several tasks
  // at once: each call's bytes reach the socket as one run, never interleaved with
  // another call's. The bytes are not copied; keep them alive until the call returns.
  // A zero-byte send succeeds without touching the socket.
  awaitable<Error> SyncSend(std::span<const uint8_t> data);

  // Closes the socket now, from any task, waking a blocked read; the receive loop then
  // runs the once-only close. Does not call handleClose itself. Closing a closed socket
  // logs the failure at Info level.
  void Close();

 private:
  awaitable<void> receiveLoop();
  awaitable<void> closeConnection();
  awaitable<Error> doSend(std::span<const uint8_t> data);
  // On the strand: closes the socket, logging a failure with `tag`.
  void closeSocket(const char* tag);
  std::string mask(std::string_view text) const { return MaskAddr(text, remote_text_, RemoteAddr); }

  std::string local_text_;
  std::string remote_text_;

  mutable std::mutex name_mu_;
  std::string name_;

  AsyncMutex closeLock;
  bool closed = false;      // guarded by closeLock
  bool sock_closed_ = false;  // on the strand

  AsyncMutex writeLock_;
  OpDeadline read_deadline_;
  OpDeadline write_deadline_;
};

// Called in the accept task for every accepted connection; the socket is on a strand
// of its own. Set the connection up, start its tasks and return.
using tcpGatewayCallbackOnNewConnection = std::function<void(tcp::socket)>;

class TCPGateway {
 public:
  TCPGateway(std::string listeningIP, int64_t listeningPort, tcpGatewayCallbackOnNewConnection cb,
             asio::io_context& ctx = IoContext());

  // Starts the accept task and returns at once; always succeeds. An address that cannot
  // be resolved or bound ends the process (plain logger, status 1).
  Error Start();
  // Closes the listener (at shutdown): no connection is accepted after it has run; the
  // accept task ends. Returns at once.
  void Stop();

  // First and longest wait after a failed accept (descriptors exhausted, ...); the wait
  // doubles from the first to the longest and starts over after a successful accept.
  static constexpr Duration kAcceptRetryFirst = std::chrono::milliseconds(5);
  static constexpr Duration kAcceptRetryMax = std::chrono::seconds(1);

 private:
  awaitable<void> acceptLoop();

  std::string listeningIP;
  int64_t listeningPort;
  tcpGatewayCallbackOnNewConnection cb;
  asio::io_context& ctx_;
  // The accept task and Stop run here; the listener is the accept task's own.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor* acceptor_ = nullptr;  // on the strand, while the accept task runs
  bool stopped_ = false;               // on the strand
};

}  // namespace korva::net
