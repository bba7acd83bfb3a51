// What a client sends after its upgrade, decrypted, as the WebSocket transport feeds it to
// the codec: in pieces whose sizes the first byte picks. Every event must be one the
// transport can act on: messages within the cap, replies that are well-formed server
// control frames, closes with codes a peer may receive, and nothing after the end.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/websocket_codec.h"

namespace {

using korva::net::WebsocketCodec;
using Kind = WebsocketCodec::Event::Kind;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A control frame as we send it: final, unmasked, pong or close, its length as announced;
// a close without a payload or with a code a peer may receive.
void CheckReply(std::span<const uint8_t> f, bool close) {
  Check(f.size() >= 2 && f.size() <= WebsocketCodec::kMaxControlFrame);
  Check((f[0] & 0xf0) == 0x80 && (f[1] & 0x80) == 0);
  Check(f.size() == 2u + (f[1] & 0x7f));
  const uint8_t opcode = f[0] & 0x0f;
  Check(opcode == (close ? WebsocketCodec::kClose : WebsocketCodec::kPong));
  if (close) {
    Check(f.size() == 2 || f.size() == 4);
    if (f.size() == 4) Check(WebsocketCodec::ValidCloseCode(static_cast<uint16_t>((f[2] << 8) | f[3])));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 0: everything at once; else pieces of 1 to 16 bytes and of up to 16 KiB in turn.
  const uint8_t cut = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t small = (cut & 0x0f) + 1;
  const size_t large = (size_t{cut} >> 4) * 1024 + 1;
  WebsocketCodec codec;
  bool ended = false;
  size_t piece = 0;
  while (!in.empty()) {
    const size_t n = cut == 0 ? in.size() : std::min(in.size(), piece++ % 2 ? large : small);
    codec.Feed(in.first(n));
    in = in.subspan(n);
    for (;;) {
      const WebsocketCodec::Event e = codec.Next();
      if (e.kind == Kind::kNeedMore) break;
      Check(!ended);
      switch (e.kind) {
        case Kind::kMessage: {
          Check(e.message.size() <= korva::net::kWebsocketReadMessageMax);
          volatile uint8_t sink = 0;
          for (uint8_t b : e.message) sink = sink ^ b;
          uint8_t h[WebsocketCodec::kMaxHeader];
          const size_t hl = WebsocketCodec::Header(h, WebsocketCodec::kBinary, e.message.size());
          Check(hl == 2 || hl == 4 || hl == 10);
          break;
        }
        case Kind::kReply: CheckReply(e.reply, false); break;
        case Kind::kClosed:
          CheckReply(e.reply, true);
          Check(e.code == 1005 || WebsocketCodec::ValidCloseCode(e.code));
          Check(!e.error.empty());
          ended = true;
          break;
        case Kind::kFailed:
          CheckReply(e.reply, true);
          Check(e.code == 1002 || e.code == 1007 || e.code == 1009);
          Check(!e.error.empty());
          ended = true;
          break;
        case Kind::kNeedMore: break;
      }
    }
  }
  return 0;
}
