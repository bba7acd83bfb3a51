// TCPGateway accepts TCP connections on one address; TCPConnection is one accepted client,
// the TCP transport of the client-connection core (net/client_connection.h): reads of up
// to recvBufSize bytes, each within its deadline, and whole messages written with one
// gather send when the socket takes them (the timed way otherwise).
//
// A read waits for the socket to become readable without a buffer, and only then takes
// one (the thread's spare, or a new one) for its bytes, until the next read: a viewer that
// sends a ping now and then holds no receive buffer while it waits.
//
// Every connection lives on a strand of its own (its socket's executor).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "net/client_connection.h"
#include "net/socket_ops.h"

namespace korva::net {

// The transport callbacks, under their TCP names.
using tcpConnectionCallbackOnReceiveData = clientConnectionCallbackOnReceiveData;
using tcpConnectionCallbackOnClose = clientConnectionCallbackOnClose;

class TCPConnection final : public ClientConnection {
 public:
  // Takes the accepted socket and moves it onto a strand of its own.
  explicit TCPConnection(tcp::socket conn);

  // The accepted socket: on the strand, and only for what the core does not do.
  tcp::socket Conn;
  int64_t recvBufSize = 0;  // 0 or less: 1024; set before StartReceiving

 private:
  TCPConnection(tcp::socket onStrand, int);
  awaitable<ReadResult> readSome() override;
  awaitable<Error> writeMessage(ConstBuffers pieces, size_t size) override;
  error_code closeTransport() override;
  std::optional<size_t> sendNow(ConstBuffers pieces) override;

  // The last read's bytes, from that read until the next one starts (then the buffer
  // becomes its thread's spare, or is freed).
  std::unique_ptr<uint8_t[]> buf_;
  size_t bufSize_ = 0;
  std::vector<asio::const_buffer> rest_;  // what a partial write left; under the write lock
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

  // Resolves and binds the address here and now, then starts the accept task. An address
  // that cannot be resolved or bound is the error ("listen tcp <address>: bind: ..."), and
  // nothing is started: the caller decides what a failed listener means.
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
  std::unique_ptr<tcp::acceptor> acceptor_;  // bound by Start; then on the strand
  bool stopped_ = false;                     // on the strand
};

}  // namespace korva::net
