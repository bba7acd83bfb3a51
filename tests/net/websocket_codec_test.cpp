/*
 * Checks the codec on plain bytes, with no socket. Client frames are built by hand, fed to a fresh
 * codec, and each event that comes out is turned into a line of text, so a test compares whole
 * lists of lines and an extra or missing event fails it. Frames the codec produces go through a
 * small parser here, which turns a malformed one into a line no test expects. The last test calls
 * the codec's header and close-frame writers directly.
 */
#include "net/websocket_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace korva::net {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = WebsocketCodec::Event::Kind;

// The defaults make a legal frame: final, masked, no reserved bits, shortest length. A case
// therefore names only the one thing it breaks or varies.
struct FrameOpts {
  bool fin = true;
  bool masked = true;
  uint8_t rsv = 0;              // the bits 0x70 of the first byte
  int lenForm = 0;              // 0: the shortest; 16 or 64: that extended length whatever the size
  size_t announced = SIZE_MAX;  // a length other than the payload's (a header alone, say)
};

// A frame as a client sends it.
Bytes Frame(uint8_t opcode, std::string_view payload, FrameOpts o = {}) {
  Bytes f;
  // The flags and the opcode share this byte: a final ping is 0x80 | 0x09 = 0x89, and the same
  // ping with fin off is 0x09.
  f.push_back(static_cast<uint8_t>((o.fin ? 0x80 : 0) | o.rsv | opcode));
  // Only the length in the header changes; the payload's own bytes still follow. An empty payload
  // with announced = 32769 is thus a header whose data never comes.
  const uint64_t n = o.announced == SIZE_MAX ? payload.size() : o.announced;
  const uint8_t m = o.masked ? 0x80 : 0;
  if (o.lenForm == 64 || (o.lenForm == 0 && n > 0xffff)) {
    f.push_back(m | 127);
    // Highest byte first: 65536 goes out as 0 0 0 0 0 1 0 0.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  } else if (o.lenForm == 16 || n > 125) {
    f.push_back(m | 126);
    // For 300 bytes these two are 1 and 44, as 1 * 256 + 44 = 300; the cast drops the higher bits.
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(static_cast<uint8_t>(m | n));
  }
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (o.masked) f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    // The key repeats every four bytes, counted from the start of this payload, so each fragment
    // starts again at key[0].
    f.push_back(static_cast<uint8_t>(payload[i]) ^ (o.masked ? key[i & 3] : 0));
  }
  return f;
}

std::string Close(uint16_t code, std::string_view reason = "") {
  // The braces make a string of these two chars; parentheses would mean a count and a fill char.
  // Code 1000 is 0x03e8, so the bytes are 0x03 and 0xe8.
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p + std::string(reason);
}

Bytes Cat(std::initializer_list<Bytes> frames) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A frame we send, in words: "pong:<payload>", "close:<code>" or "close:-" (no code); a
// frame no peer may receive (masked, fragmented, a close code not to be sent) says so.
std::string Reply(std::span<const uint8_t> f) {
  // The size test must stay first, as the others read f[0] and f[1]. The final bit must be set and
  // the reserved bits clear, and the last test refuses both a cut frame and trailing bytes.
  if (f.size() < 2 || (f[0] & 0xf0) != 0x80 || (f[1] & 0x80) || (f[1] & 0x7f) > 125 ||
      f.size() != 2u + (f[1] & 0x7f)) {
    return "bad frame";
  }
  const std::string payload(f.begin() + 2, f.end());
  switch (f[0] & 0x0f) {
    case WebsocketCodec::kPong:
      return "pong:" + payload;
    case WebsocketCodec::kClose: {
      if (payload.empty()) return "close:-";
      // Two bytes are the code alone, so a reply that repeated the client's reason would end up
      // here and fail the test.
      if (payload.size() != 2) return "bad close";
      const uint16_t code = static_cast<uint16_t>((f[2] << 8) | f[3]);
      if (!WebsocketCodec::ValidCloseCode(code)) return "close code not to send " + std::to_string(code);
      return "close:" + std::to_string(code);
    }
    default:
      return "bad opcode";
  }
}

// What the codec makes of `in`, fed whole or a byte at a time: one line per event.
std::vector<std::string> Events(const Bytes& in, bool byteByByte) {
  // A codec of its own for each call, so a closed or failed state cannot leak into the next case.
  WebsocketCodec c;
  std::vector<std::string> out;
  auto drain = [&] {
    // Only kNeedMore ends this loop, even after kClosed or kFailed. The codec must therefore
    // report those once and then ask for more, or the test would never finish.
    for (;;) {
      const WebsocketCodec::Event e = c.Next();
      switch (e.kind) {
        case Kind::kNeedMore:
          return;
        case Kind::kMessage:
          // Long messages are compared by size only; up to 16 bytes the content itself is in the
          // line.
          out.push_back(e.message.size() > 16 ? "message of " + std::to_string(e.message.size())
                                              : "message " + std::string(e.message.begin(), e.message.end()));
          break;
        case Kind::kReply:
          out.push_back(Reply(e.reply));
          break;
        case Kind::kClosed:
          out.push_back("closed " + std::to_string(e.code) + ", " + Reply(e.reply) + ", " +
                        std::string(e.error));
          break;
        case Kind::kFailed:
          out.push_back("failed " + std::to_string(e.code) + ", " + Reply(e.reply) + ", " +
                        std::string(e.error));
          break;
      }
    }
  };
  if (byteByByte) {
    for (uint8_t b : in) {
      // The span covers the loop's own copy of one byte, which is gone after this turn, so the
      // codec cannot rely on it later.
      c.Feed(std::span<const uint8_t>(&b, 1));
      drain();
    }
  } else {
    c.Feed(in);
    drain();
  }
  return out;
}

struct Case {
  const char* name;
  Bytes in;
  std::vector<std::string> want;
};

// The code stands here three times, for three separate sources: the event, the close frame sent to
// the peer and the error text. A codec that reports 1009 but sends 1002 fails the comparison.
std::string Fail(uint16_t code, const char* name, const char* why) {
  return "failed " + std::to_string(code) + ", close:" + std::to_string(code) + ", websocket: close " +
         std::to_string(code) + " (" + name + "): " + why;
}
std::string Protocol(const char* why) {
  return Fail(1002, "protocol error", why);
}

TEST(WebsocketCodecTest, FramesOfTheClient) {
  // One byte above 0xffff, so Frame picks the 64-bit length for it. The fragment case over the cap
  // announces 32768 + 32769 = 65537, one too many.
  const std::string k64(65536, 'x');
  const std::vector<Case> table = {
      {"binary", Frame(0x2, "hello"), {"message hello"}},
      {"text passed on like binary", Frame(0x1, "\xff\xfe not utf-8"), {"message \xff\xfe not utf-8"}},
      {"two in one read", Cat({Frame(0x2, "a"), Frame(0x2, "b")}), {"message a", "message b"}},
      {"empty message", Frame(0x2, ""), {"message "}},
      {"fragments joined",
       Cat({Frame(0x2, "ab", {.fin = false}), Frame(0x0, "cd", {.fin = false}), Frame(0x0, "ef")}),
       {"message abcdef"}},
      {"ping between fragments answered first",
       Cat({Frame(0x2, "12", {.fin = false}), Frame(0x9, "p"), Frame(0x0, "34")}),
       {"pong:p", "message 1234"}},
      {"pong between fragments dropped",
       Cat({Frame(0x1, "12", {.fin = false}), Frame(0xA, "q"), Frame(0x0, "34")}),
       {"message 1234"}},
      {"close between fragments",
       Cat({Frame(0x2, "12", {.fin = false}), Frame(0x8, Close(1000))}),
       {"closed 1000, close:1000, websocket: close 1000 (normal)"}},
      {"16-bit length", Frame(0x2, std::string(300, 'y')), {"message of 300"}},
      {"64-bit length of a short payload", Frame(0x2, "long form", {.lenForm = 64}), {"message long form"}},
      {"the cap exactly", Frame(0x2, k64), {"message of 65536"}},
      {"the cap joined exactly",
       Cat({Frame(0x2, std::string(32768, 'x'), {.fin = false}), Frame(0x0, std::string(32768, 'y'))}),
       {"message of 65536"}},
      // The header alone fails: the payload is never waited for, let alone buffered.
      {"over the cap in fragments",
       Cat({Frame(0x2, std::string(32768, 'x'), {.fin = false}), Frame(0x0, "", {.announced = 32769})}),
       {Fail(1009, "message too big", "a message over 65536 bytes")}},
      {"a 2^63 length",
       Frame(0x2, "", {.announced = size_t{1} << 63}),
       {Fail(1009, "message too big", "a message over 65536 bytes")}},
      {"unmasked", Frame(0x2, "hello", {.masked = false}), {Protocol("an unmasked frame from the client")}},
      {"rsv1", Frame(0x2, "x", {.rsv = 0x40}), {Protocol("reserved bits set")}},
      {"rsv2", Frame(0x2, "x", {.rsv = 0x20}), {Protocol("reserved bits set")}},
      {"rsv3 on a ping", Frame(0x9, "x", {.rsv = 0x10}), {Protocol("reserved bits set")}},
      {"ping of 126", Frame(0x9, std::string(126, 'p')), {Protocol("a fragmented or long control frame")}},
      {"ping of 125", Frame(0x9, std::string(125, 'p')), {"pong:" + std::string(125, 'p')}},
      {"fragmented ping", Frame(0x9, "p", {.fin = false}), {Protocol("a fragmented or long control frame")}},
      {"fragmented close",
       Frame(0x8, Close(1000), {.fin = false}),
       {Protocol("a fragmented or long control frame")}},
      {"stray continuation", Frame(0x0, "tail"), {Protocol("a continuation without a message")}},
      {"a message inside a fragmented one",
       Cat({Frame(0x2, "a", {.fin = false}), Frame(0x1, "b")}),
       {Protocol("a new message inside a fragmented one")}},
      {"nothing after the close",
       Cat({Frame(0x8, ""), Frame(0x2, "late"), Frame(0x0, "x")}),
       {"closed 1005, close:-, websocket: close 1005 (no status)"}},
      {"nothing after a failure",
       Cat({Frame(0x0, "x"), Frame(0x2, "late")}),
       {Protocol("a continuation without a message")}},
  };
  for (const auto& c : table) {
    // The expected lines are the same both ways: how the reads cut the stream must not change the
    // events.
    for (bool bytes : {false, true}) {
      EXPECT_EQ(Events(c.in, bytes), c.want) << c.name << (bytes ? ", a byte at a time" : ", whole");
    }
  }
  // These are the opcodes left over beside 0, 1, 2, 8, 9 and 0xA, which the table uses.
  for (uint8_t op : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
    EXPECT_EQ(Events(Frame(op, "x"), false), std::vector<std::string>{Protocol("unknown opcode")}) << int{op};
  }
}

// A close is answered with its code when a peer may send that code, and with a close of
// our own otherwise; its reason is never echoed, and one that is not UTF-8 is refused.
TEST(WebsocketCodecTest, ClosesOfTheClient) {
  for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4999}) {
    const auto got = Events(Frame(0x8, Close(code, "bye")), false);
    ASSERT_EQ(got.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // line begins with this text. It stops before the name in parentheses, which differs from code
    // to code.
    EXPECT_EQ(got[0].rfind("closed " + std::to_string(code) + ", close:" + std::to_string(code) +
                               ", websocket: close " + std::to_string(code),
                           0),
              0u)
        << got[0];
    EXPECT_NE(got[0].find(": bye"), std::string::npos) << got[0];  // in the error text only
  }
  for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    // The answer must carry 1002, not the refused code.
    EXPECT_EQ(Events(Frame(0x8, Close(code)), false),
              std::vector<std::string>{
                  Protocol(("close code " + std::to_string(code) + " from the client").c_str())})
        << code;
  }
  EXPECT_EQ(Events(Frame(0x8, "\x03"), false), std::vector<std::string>{Protocol("a close frame of 1 byte")});
  EXPECT_EQ(Events(Frame(0x8, ""), false),
            std::vector<std::string>{"closed 1005, close:-, websocket: close 1005 (no status)"});

  const std::string badUtf8 = Fail(1007, "invalid payload data", "a close reason that is not UTF-8");
  for (const char* reason :
       {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82", "\x80", "\xfe", "a\xff"}) {
    // Code 1000 is acceptable by itself, so the reason alone causes the failure, and the close
    // sent back says 1007.
    EXPECT_EQ(Events(Frame(0x8, Close(1000, reason)), false), std::vector<std::string>{badUtf8}) << reason;
  }
  for (const char* reason :
       {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    // Fed a byte at a time, so characters of several bytes are split between calls to Feed.
    const auto got = Events(Frame(0x8, Close(1001, reason)), true);
    ASSERT_EQ(got.size(), 1u) << reason;
    EXPECT_EQ(got[0].rfind("closed 1001, close:1001", 0), 0u) << got[0];
  }
}

TEST(WebsocketCodecTest, FramesWeSend) {
  struct {
    size_t size;
    Bytes header;
  } table[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {size_t{8} << 30, {0x82, 127, 0, 0, 0, 2, 0, 0, 0, 0}},
  };
  for (const auto& c : table) {
    uint8_t h[WebsocketCodec::kMaxHeader];
    // Only the size is passed, with no payload, so the 8 GiB row costs no memory. The rows sit on
    // both sides of each change of form: 125 and 126, 65535 and 65536.
    const size_t n = WebsocketCodec::Header(h, WebsocketCodec::kBinary, c.size);
    EXPECT_EQ(Bytes(h, h + n), c.header) << c.size;
  }
  // A close of ours never carries a code a peer may not receive (0, 1005, 1006, 1015...).
  for (uint32_t code = 0; code <= 0xffff; ++code) {
    uint8_t f[WebsocketCodec::kMaxControlFrame];
    // The loop counts in 32 bits because a 16-bit counter would wrap from 65535 to 0 and never
    // end; the cast is exact in this range.
    const size_t n = WebsocketCodec::CloseFrame(f, static_cast<uint16_t>(code));
    const std::string r = Reply(std::span<const uint8_t>(f, n));
    // Reply words a forbidden code differently, so such a code passes only if the frame leaves it
    // out and reads "close:-".
    ASSERT_TRUE(r == "close:-" || r == "close:" + std::to_string(code)) << code << ": " << r;
  }
}

}  // namespace
}  // namespace korva::net
