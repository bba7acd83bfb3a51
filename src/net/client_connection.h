// The client-connection core: what one server-side client connection is to its owner (a
// stream server's connection, and through it the client's session), whatever carries it.
//
//   receive loop  StartReceiving(): every read has its deadline (ReadTimeout); each chunk
//                 (TCP) or message (WebSocket) goes to handleRead; when the loop ends, the
//                 once-only close runs handleClose and closes the network connection
//   sends         SyncSend(bytes) or SyncSend(pieces): one whole message within
//                 WriteTimeout; calls from several tasks are serialised, never interleaved
//   Close         from any task: the network connection closes now, waking a blocked read;
//                 the receive loop then performs the once-only close
//   names         the owner's name, and the masked peer address (RemoteAddr) that replaces
//                 the real "ip:port" in every log line and error text
//
// Transports: TCPConnection (a byte stream: a message is a run of bytes that reaches the
// socket whole) and WebsocketConnection (over TLS: a message is one binary WebSocket
// message). A transport supplies one read, one write of a whole message and the closing of
// its network connection; the rest is here, once.
//
// Every connection lives on a strand (its stream's executor) of one io shard, from accept to
// close: the receive loop, the close and every socket operation run on that shard's one
// thread, whichever task calls. A caller already there (the session's tasks and the
// puller's hand-off to the shard are) starts its write without a hop.
//
// Gather sends: SyncSend(pieces) takes a message made of several buffers (shared frame
// blocks, say) and hands them to the transport as they are, without joining them first.
//
// Writes without a wait: WriteNow, on the connection's shard, hands a message to the socket
// at once when no other message is being written and the transport can (a WebSocket on its
// strand only: its TLS session lives there). When the socket takes only part, the caller is
// given the write lock, so that nothing else goes between, and finishes the message with
// SendHeld.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/error.h"
#include "net/async.h"
#include "net/socket_ops.h"

namespace korva::net {

// Called in the receive task with a view of what was just read, valid during the call
// (the buffer is reused: copy what you keep). May co_await, for instance a SyncSend of an
// answer. A returned error ends the receive loop.
using clientConnectionCallbackOnReceiveData = std::function<awaitable<Error>(std::span<const uint8_t>)>;
// Called once, in the receive task, when the connection closes; may co_await.
using clientConnectionCallbackOnClose = std::function<awaitable<void>()>;

// One message made of several pieces, in order; each stays valid until SyncSend returns.
using ConstBuffers = std::span<const asio::const_buffer>;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  virtual ~ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Set by the owner before StartReceiving; not changed afterwards.
  std::string RemoteAddr;   // masked peer address, used in every log line and error text
  Duration ReadTimeout{};   // per read; zero or less: no deadline
  Duration WriteTimeout{};  // per message written; zero or less: no deadline
  clientConnectionCallbackOnReceiveData handleRead;  // may be empty: what is read is dropped
  clientConnectionCallbackOnClose handleClose;       // may be empty

  // The owner's name for the connection, used in log lines; may be set at any time.
  void SetName(std::string name);
  std::string Name() const;
  // The real peer address text ("ip:port"), for the owner's own masking; never log it.
  const std::string& RealRemoteAddr() const { return remote_text_; }
  // The connection's strand, and whether the caller runs on it now, or on its shard's
  // thread (a shard is one thread: nothing of the strand runs meanwhile).
  const asio::any_io_executor& Executor() const { return strand_; }
  bool RunningOnStrand() const;
  bool RunningOnShard() const;

  // Runs the receive loop until it ends, then the once-only close; always succeeds. Call
  // it in a task of its own, from any executor (the loop runs on the strand).
  awaitable<Error> StartReceiving();

  // Writes one whole message before returning, within WriteTimeout; safe from several
  // tasks at once. The bytes are not copied: keep them alive until the call returns. A
  // message of zero bytes succeeds without touching the connection. Error texts are masked.
  awaitable<Error> SyncSend(std::span<const uint8_t> data);
  awaitable<Error> SyncSend(ConstBuffers pieces);

  // On the connection's shard, never waits: when no message is being written and the
  // transport allows it, writes as much of the message as the socket takes now and returns
  // that count; nothing (and no write) otherwise, and always off the shard. When the count
  // is short of the message, `hold` keeps the write lock: the rest must go with SendHeld
  // before any other message.
  std::optional<size_t> WriteNow(ConstBuffers pieces, AsyncMutex::Guard& hold);
  // Writes the rest of a message begun by WriteNow, under the lock it handed over,
  // within WriteTimeout; releases the lock when done.
  awaitable<Error> SendHeld(ConstBuffers rest, AsyncMutex::Guard hold);

  // Closes the network connection now, from any task, waking a blocked read; the receive
  // loop then runs the once-only close. Does not call handleClose itself. Closing a closed
  // connection logs the failure at Info level.
  void Close();

 protected:
  // `tag` names the transport in log lines ("[TCPConnection]"); `exitAtWarn`: the receive
  // loop's exit line is a Warn record (else Debug).
  ClientConnection(asio::any_io_executor strand, const char* tag, bool exitAtWarn, std::string localText,
                   std::string remoteText);

  // What one read gave: a view of the bytes (valid until the next read), or the error that
  // ends the receive loop (its text not yet masked).
  struct ReadResult {
    std::span<const uint8_t> data;
    Error err;
  };
  // On the strand: one read with its deadline.
  virtual awaitable<ReadResult> readSome() = 0;
  // From any executor, with the write lock held: writes the whole message of `pieces`
  // (`size` bytes in all, more than zero). The error's text is not yet masked.
  virtual awaitable<Error> writeMessage(ConstBuffers pieces, size_t size) = 0;
  // On the strand: closes the network connection and cancels its pending operations.
  virtual error_code closeTransport() = 0;
  // On the shard, with the write lock held: the bytes of `pieces` the socket takes now
  // without waiting (0 when it takes none, or failed: the timed write that follows says
  // why), or nothing when this transport cannot write from the calling thread. A transport
  // that takes a message whole (it sealed it) sees to its own tail, which goes before the
  // next message.
  virtual std::optional<size_t> sendNow(ConstBuffers) { return std::nullopt; }

  // The failure text of a socket operation, in the logs' form.
  std::string socketError(std::string_view op, const error_code& ec, bool closedByUs) const {
    return SocketErrorText(op, local_text_, remote_text_, ec, closedByUs);
  }
  std::string mask(std::string_view text) const { return MaskAddr(text, remote_text_, RemoteAddr); }
  // On the strand: the network connection has been closed by us.
  bool closedByUs() const { return sock_closed_; }
  // The lock that serialises messages, for a transport's own messages (a pong) between the
  // owner's.
  AsyncMutex& writeMutex() { return writeLock; }

 private:
  awaitable<void> receiveLoop();
  awaitable<void> closeConnection();
  awaitable<Error> send(ConstBuffers pieces);
  // On the strand: closes the network connection, logging a failure with `what`.
  void closeSocket(const char* what);

  asio::any_io_executor strand_;
  const char* tag_;
  bool exitAtWarn_;
  std::string local_text_;
  std::string remote_text_;

  mutable std::mutex name_mu_;
  std::string name_;

  AsyncMutex closeLock;
  bool closed = false;        // guarded by closeLock
  bool sock_closed_ = false;  // on the strand
  AsyncMutex writeLock;
};

}  // namespace korva::net
