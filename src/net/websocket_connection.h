// WebsocketConnection: the server side of one WebSocket client over TLS, the WebSocket
// transport of the client-connection core (net/client_connection.h).
//
// The upgrade itself (checking the request, answering 101) is Beast's, in a unit of its
// own (net/websocket_upgrade.h). From then on the connection drives the protocol (RFC
// 6455), whose frames in and out are the codec's (net/websocket_codec.h), over the TLS
// session it takes over, on the socket's own strand and without a hop: a sent message is
// framed and encrypted in place, each record handed to the kernel by a non-blocking send
// as soon as it is sealed (corked until the message's last), and only what the socket does
// not take is copied and waits for it to drain. (Through Beast and Asio's TLS stream every
// record of every message was a chain of posted completions and timer waits, several
// thread wake-ups each: several times the CPU of the TCP path.)
//
//   read    one data message per read, text or binary alike, within the read deadline;
//           pings answered with pongs; a close answered, then reported; a breach of the
//           protocol (or a message over kWebsocketReadMessageMax) is answered with the
//           codec's close and ends the connection
//   write   every message one binary message in a single frame, within the write deadline;
//           on its shard also without a wait (sendNow): framed and sealed at once, and what
//           the socket does not take drains in the background under the write lock
//   close   the TCP connection just ends: no close message, no TLS close_notify
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/error.h"
#include "net/async.h"
#include "net/client_connection.h"
#include "net/clock.h"
#include "net/socket_ops.h"
#include "net/websocket_codec.h"

namespace korva::net {

// The transport callbacks, under their WebSocket names: a view of one received data
// message (text or binary alike).
using websocketConnectionCallbackOnReceiveData = clientConnectionCallbackOnReceiveData;
using websocketConnectionCallbackOnClose = clientConnectionCallbackOnClose;

// The TLS session a connection owns.
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

class WebsocketConnection final : public ClientConnection {
 public:
  // Takes over an upgraded connection: its socket (on a strand), its TLS session, and what
  // the client sent past its upgrade request, if anything: bytes already decrypted, then
  // TLS records not yet opened.
  WebsocketConnection(tcp::socket sock, SSLPtr ssl, std::string real_remote_addr, std::string earlyPlain,
                      std::string earlyCipher);

 private:
  awaitable<ReadResult> readSome() override;
  awaitable<Error> writeMessage(ConstBuffers pieces, size_t size) override;
  error_code closeTransport() override;
  // On the connection's shard only (one thread: the TLS session is its alone): the whole message framed and
  // sealed now, its records sent as far as the socket takes them; the rest drains by itself.
  std::optional<size_t> sendNow(ConstBuffers pieces) override;

  // On the shard, with the write lock held: `header` then `pieces` (`size` bytes in all),
  // encrypted and sent within the write deadline.
  awaitable<error_code> writeFrame(std::span<const uint8_t> header, ConstBuffers pieces, size_t size);
  // On the shard, with the write lock held: the same sealed at once, each record handed to
  // the socket as it is made; false when the stream broke.
  bool sealFrame(std::span<const uint8_t> header, ConstBuffers pieces, size_t size);
  // A whole control frame from the codec (pong, close), from the receive task, under the
  // write lock.
  awaitable<void> sendControl(std::span<const uint8_t> frame);
  // What a sendNow left in out_, sent under the write lock within the write deadline.
  awaitable<void> drain();
  // After a close of ours: the sending side is shut down and what still arrives is read and
  // dropped for a moment, so that the close reaches the peer before the connection goes
  // (closing with unread bytes would reset it and could destroy the close on the way).
  awaitable<void> linger();
  // Encrypts `n` bytes in records as large as TLS allows, each sent as it is made.
  bool seal(const uint8_t* p, size_t n);
  // Sends out_ from outSent_ on; waits for room within `deadline` when needed.
  awaitable<error_code> flush(Clock::time_point deadline, bool timed);

  // The TLS session's transport: reads from the socket (after the early bytes), writes to
  // the socket, keeping in out_ what it does not take. OpenSSL calls these from SSL_read
  // and SSL_write on the strand.
  static int bioWrite(BIO* b, const char* data, size_t n, size_t* written);
  static int bioRead(BIO* b, char* data, size_t n, size_t* read);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  tcp::socket sock_;
  SSLPtr ssl_;
  std::string earlyCipher_;  // TLS bytes that came before the hand-over, read first

  WebsocketCodec codec_;      // what the client sent, decrypted
  bool writeBroken_ = false;  // a write failed midway: the TLS stream cannot go on
  error_code drainErr_;       // why a drain failed, for the next write to report

  // Sent: ciphertext the socket did not take when it was sealed, from outSent_ on still to
  // go; and the error of a send made while sealing (errno), which breaks the stream.
  std::vector<uint8_t> out_;
  size_t outSent_ = 0;
  int sendErr_ = 0;
  bool more_ = false;  // records of this message still to come: sent corked (MSG_MORE)

  OpDeadline read_deadline_;
  OpDeadline write_deadline_;
};

}  // namespace korva::net
