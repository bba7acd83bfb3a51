// WebsocketCodec: the server side of the WebSocket protocol (RFC 6455) with no I/O. The
// transport (net/websocket_connection.h) feeds it the bytes the client sent, already
// decrypted, and acts on what it makes of them; the frames we send are framed here too.
//
//   in      client frames must be masked; fragments are joined into one message; a message
//           over kWebsocketReadMessageMax fails (1009) before it is buffered whole
//   control a ping is a pong to send back, a pong is dropped, a close is a close to answer
//           with (its code, when the code is one a peer may send) and the end of the reading
//   breach  reserved bits, unknown opcodes, long or fragmented control frames, a stray
//           continuation, a close with a 1-byte payload or a code no peer may send (1002), a
//           close reason that is not UTF-8 (1007): a close frame to send, and the end
//   out     one frame per message, never masked; the header goes into the caller's buffer
//           so that a gather write puts it before the message's own blocks
//
// Text messages are passed on like binary ones, unchecked, on purpose: every message of
// ours carries binary ZLMP, and clients that send it in text frames are served alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva::net {

// The largest message a client may send: a client's ZLMP message is at most 2048 bytes, so
// anything near this is no client of ours. A longer one closes the connection (1009,
// message too big) before it is buffered whole.
inline constexpr size_t kWebsocketReadMessageMax = size_t{64} << 10;

class WebsocketCodec {
 public:
  enum Opcode : uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA
  };
  static constexpr size_t kMaxHeader = 10;    // a server frame's header: no mask
  static constexpr size_t kMaxControl = 125;  // a control frame's payload
  static constexpr size_t kMaxControlFrame = 2 + kMaxControl;

  // What the bytes fed so far come to, in order.
  struct Event {
    enum class Kind {
      kNeedMore,  // everything fed is used: feed more
      kMessage,   // a whole data message in `message`
      kReply,     // a control frame to send back now (a pong), then go on
      kClosed,    // the peer's close: send `reply` (the answer), then stop reading
      kFailed,    // a breach of the protocol: send `reply` (our close), then stop reading
    };
    Kind kind = Kind::kNeedMore;
    // Valid until the next Feed or Next.
    std::span<const uint8_t> message;  // kMessage
    std::span<const uint8_t> reply;    // kReply, kClosed, kFailed: a whole frame
    uint16_t code = 0;                 // kClosed: the peer's (1005 when it gave none); kFailed: ours
    std::string_view error;            // kClosed, kFailed: "websocket: close <code> (<name>)[: <why>]"
  };

  // Takes bytes as they arrive, in pieces of any size.
  void Feed(std::span<const uint8_t> bytes);
  // The next event. After kClosed or kFailed there is nothing more: kNeedMore, and what is
  // fed is dropped.
  Event Next();

  // Writes the header of a frame of `size` payload bytes into `h` and returns its length
  // (2, 4 or 10).
  static size_t Header(uint8_t (&h)[kMaxHeader], uint8_t opcode, size_t size);
  // A close frame with `code` (and no reason) into `out`; its length. A code that may not
  // be sent (0, 1005, 1006, 1015, or any other no peer may use) gives a close without a
  // code.
  static size_t CloseFrame(uint8_t (&out)[kMaxControlFrame], uint16_t code);
  // A code a peer may put in a close frame: 1000-1014 but the reserved 1004, 1005 and 1006,
  // and 3000-4999.
  static bool ValidCloseCode(uint16_t code);
  static bool ValidUtf8(std::string_view s);
  // The error text of a close with `code`.
  static std::string CloseText(uint16_t code, std::string_view reason);

 private:
  enum class Parsed { kNeedMore, kMessage, kControl, kFailed };
  Parsed parse();
  // The last event: a close to send, the error text made of `code` and `why`.
  Event end(Event::Kind kind, uint16_t code, std::string_view why);
  Event fail(uint16_t code, std::string_view why);
  Event control();

  // Received bytes, from inOff_ on not yet parsed.
  std::vector<uint8_t> in_;
  size_t inOff_ = 0;
  // The current frame.
  uint8_t hdr_[14] = {};
  size_t hdrHave_ = 0;
  uint8_t frameOpcode_ = 0;
  bool frameFin_ = false;
  uint64_t frameRemain_ = 0;
  uint8_t frameMask_[4] = {};
  uint64_t frameDone_ = 0;  // payload bytes of this frame taken so far (for the mask)
  bool inFrame_ = false;
  // The message being joined, and the control frame just read.
  uint8_t messageOpcode_ = 0;  // of the message being joined; 0: none
  std::vector<uint8_t> message_;
  bool delivered_ = false;  // message_ went out: cleared at the next call
  std::string control_;
  uint8_t controlOpcode_ = 0;
  // The outcome of a failed parse, and the frame that answers a control frame.
  uint16_t failCode_ = 0;
  std::string failWhy_;
  std::string error_;
  uint8_t reply_[kMaxControlFrame] = {};
  bool done_ = false;
};

}  // namespace korva::net
