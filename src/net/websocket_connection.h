// WebsocketConnection: the server side of one WebSocket client over TLS, the WebSocket
// transport of the client-connection core (net/client_connection.h).
//
// The upgrade itself (checking the request, answering 101) is Beast's. From then on the
// connection speaks the protocol (RFC 6455) itself over the TLS session it takes over,
// on the socket's own strand and without a hop: a sent message is framed and encrypted in
// place, each record handed to the kernel by a non-blocking send as soon as it is sealed
// (corked until the message's last), and only what the socket does not take is copied and
// waits for it to drain. (Through Beast and
// Asio's TLS stream every record of every message was a chain of posted completions and
// timer waits, several thread wake-ups each: several times the CPU of the TCP path.)
//
//   read    one data message per read, text or binary alike, within the read deadline;
//           fragments joined; pings answered with pongs, pongs ignored; a close answered
//           with a close of the same code before the read reports it; a message over
//           kWebsocketReadMessageMax, or a breach of the protocol, is answered with a close
//           (1009, 1002) and ends the connection
//   write   every message one binary message in a single frame, within the write deadline
//   close   the TCP connection just ends: no close message, no TLS close_notify
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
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

namespace korva::net {

// The TLS stream the WebSocket server hands over; its executor must be a strand.
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The transport callbacks, under their WebSocket names: a view of one received data
// message (text or binary alike).
using websocketConnectionCallbackOnReceiveData = clientConnectionCallbackOnReceiveData;
using websocketConnectionCallbackOnClose = clientConnectionCallbackOnClose;

// The largest message a client may send: a client's ZLMP message is at most 2048 bytes, so
// anything near this is no client of ours. A longer one closes the connection (1009,
// message too big) before it is buffered whole.
inline constexpr size_t kWebsocketReadMessageMax = size_t{64} << 10;

class WebsocketConnection final : public ClientConnection {
 public:
  // Takes over an upgraded connection: its socket (on a strand), its TLS session (owned
  // from now on), and what the client sent past its upgrade request, if anything: bytes
  // already decrypted, then TLS records not yet opened.
  WebsocketConnection(tcp::socket sock, SSL* ssl, std::string real_remote_addr, std::string earlyPlain,
                      std::string earlyCipher);
  ~WebsocketConnection() override;

 private:
  enum : uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

  awaitable<ReadResult> readSome() override;
  awaitable<Error> writeMessage(ConstBuffers pieces, size_t size) override;
  error_code closeTransport() override;

  // On the strand, with the write lock held: one frame of `opcode` made of `pieces`,
  // encrypted and sent within the write deadline.
  awaitable<error_code> writeFrame(uint8_t opcode, ConstBuffers pieces, size_t size);
  // A control frame (pong, close) from the receive task, under the write lock.
  awaitable<void> sendControl(uint8_t opcode, std::string_view payload);
  awaitable<void> sendClose(uint16_t code);
  // After a close of ours: the sending side is shut down and what still arrives is read and
  // dropped for a moment, so that the close reaches the peer before the connection goes
  // (closing with unread bytes would reset it and could destroy the close on the way).
  awaitable<void> linger();
  // Encrypts `n` bytes in records as large as TLS allows, each sent as it is made.
  bool seal(const uint8_t* p, size_t n);
  // Sends out_ from outSent_ on; waits for room within `deadline` when needed.
  awaitable<error_code> flush(Clock::time_point deadline, bool timed);

  // What the frame parser made of the decrypted bytes so far: a data message in message_,
  // a control frame in control_ (its opcode in controlOpcode_), or a failure with the code
  // of the close that answers it.
  enum class Parsed { kNeedMore, kMessage, kControl, kFailed };
  Parsed parse();

  // The TLS session's transport: reads from the socket (after the early bytes), writes to
  // the socket, keeping in out_ what it does not take. OpenSSL calls these from SSL_read
  // and SSL_write on the strand.
  static int bioWrite(BIO* b, const char* data, size_t n, size_t* written);
  static int bioRead(BIO* b, char* data, size_t n, size_t* read);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  tcp::socket sock_;
  SSL* ssl_;
  std::string earlyCipher_;  // TLS bytes that came before the hand-over, read first

  // Received: decrypted bytes, the current frame, the message being joined.
  std::vector<uint8_t> in_;
  size_t inOff_ = 0;
  uint8_t hdr_[14] = {};
  size_t hdrHave_ = 0;
  uint8_t frameOpcode_ = 0;
  bool frameFin_ = false;
  uint64_t frameRemain_ = 0;
  uint8_t frameMask_[4] = {};
  uint64_t frameDone_ = 0;  // payload bytes of this frame taken so far (for the mask)
  bool inFrame_ = false;
  uint8_t messageOpcode_ = 0;  // of the message being joined; 0: none
  std::vector<uint8_t> message_;
  std::string control_;
  uint8_t controlOpcode_ = 0;
  uint16_t failCode_ = 0;
  std::string failText_;
  bool delivered_ = false;  // message_ went to the owner: cleared at the next read
  bool writeBroken_ = false;  // a write failed midway: the TLS stream cannot go on

  // Sent: ciphertext the socket did not take when it was sealed, from outSent_ on still to
  // go; and the error of a send made while sealing (errno), which breaks the stream.
  std::vector<uint8_t> out_;
  size_t outSent_ = 0;
  int sendErr_ = 0;
  bool more_ = false;  // records of this message still to come: sent corked (MSG_MORE)

  OpDeadline read_deadline_;
  OpDeadline write_deadline_;
};

// Upgrades `req`, read from `stream`, with the process's settings (10 s for the upgrade,
// every origin, no subprotocol, no compression) and hands the connection to a
// WebsocketConnection. `early` is what the client sent past the request (the HTTP
// server's leftover). A failed upgrade has already answered the request with an error.
awaitable<Result<std::shared_ptr<WebsocketConnection>>> UpgradeWebsocket(
    TLSStream stream, boost::beast::http::request<boost::beast::http::string_body> req, std::string_view early = {});

}  // namespace korva::net
