/*
 * Turns a byte stream cut at arbitrary points into WebSocket events, and builds frame headers and
 * control replies. Feed appends to in_; Next drives parse, whose progress sits in members so that
 * it can stop at any byte and resume after the next Feed. Next then maps the outcome to an Event
 * whose views point into message_, reply_ and error_, so nothing is copied for the caller. One
 * Feed may hold several frames: call Next until it gives kNeedMore. A close or a failure sets
 * done_, which is final.
 */
#include "net/websocket_codec.h"

#include <algorithm>
#include <cstring>

namespace korva::net {

namespace {

// Buffers larger than this are given back once empty rather than kept per connection.
constexpr size_t kKeepBuffer = size_t{64} << 10;

}  // namespace

// Code 1000 with reason "bye" gives "websocket: close 1000 (normal): bye"; a code without a name
// here, such as 3000, gives just the number.
std::string WebsocketCodec::CloseText(uint16_t code, std::string_view reason) {
  const char* name = "";
  switch (code) {
    case 1000:
      name = " (normal)";
      break;
    case 1001:
      name = " (going away)";
      break;
    case 1002:
      name = " (protocol error)";
      break;
    case 1003:
      name = " (unsupported data)";
      break;
    case 1005:
      name = " (no status)";
      break;
    case 1006:
      name = " (abnormal closure)";
      break;
    case 1007:
      name = " (invalid payload data)";
      break;
    case 1008:
      name = " (policy violation)";
      break;
    case 1009:
      name = " (message too big)";
      break;
    case 1011:
      name = " (internal server error)";
      break;
    default:
      break;
  }
  std::string out = "websocket: close " + std::to_string(code) + name;
  if (!reason.empty()) out += ": " + std::string(reason);
  return out;
}

// Used in both directions: control() checks the peer's code with it, and CloseFrame checks the
// code about to be sent.
bool WebsocketCodec::ValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

bool WebsocketCodec::ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence is cut off by the end of the text; this check also keeps the loop below inside
    // it.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      // Each continuation byte adds 6 bits: c3 a9 starts with 0x03 and becomes 0xe9.
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode's last.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    i += len;
  }
  return true;
}

// The FIN bit is set on every header. Lengths are big-endian: 125 fits the second byte, 300
// becomes 126, 0x01, 0x2c, and 65536 takes the 127 marker with 8 bytes.
size_t WebsocketCodec::Header(uint8_t (&h)[kMaxHeader], uint8_t opcode, size_t n) {
  size_t hl = 0;
  h[hl++] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[hl++] = static_cast<uint8_t>(n);
  } else if (n < 65536) {
    h[hl++] = 126;
    h[hl++] = static_cast<uint8_t>(n >> 8);
    h[hl++] = static_cast<uint8_t>(n);
  } else {
    h[hl++] = 127;
    for (int i = 7; i >= 0; --i) h[hl++] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
  }
  return hl;
}

// 1002 is sent as 0x03, 0xea. The 1005 that stands for a close without a code fails the check and
// so goes out with an empty payload.
size_t WebsocketCodec::CloseFrame(uint8_t (&out)[kMaxControlFrame], uint16_t code) {
  out[0] = 0x80 | kClose;
  if (!ValidCloseCode(code)) {
    out[1] = 0;
    return 2;
  }
  out[1] = 2;
  out[2] = static_cast<uint8_t>(code >> 8);
  out[3] = static_cast<uint8_t>(code & 0xff);
  return 4;
}

void WebsocketCodec::Feed(std::span<const uint8_t> bytes) {
  if (done_) return;
  // What was parsed goes; a client sends little, and what it sent is kept only until it is
  // parsed.
  if (inOff_ == in_.size()) {
    // clear() would keep the capacity, so a large buffer is swapped away to release its memory.
    if (in_.capacity() > kKeepBuffer) {
      std::vector<uint8_t>().swap(in_);
    } else {
      in_.clear();
    }
    inOff_ = 0;
  }
  in_.insert(in_.end(), bytes.begin(), bytes.end());
}

// Returns after each complete message or control frame, leaving later bytes in in_ for the next
// call. A header or payload may be split anywhere between Feeds.
WebsocketCodec::Parsed WebsocketCodec::parse() {
  while (inOff_ < in_.size()) {
    if (!inFrame_) {
      // The header: 2 bytes, then the extended length and the mask they announce.
      while (hdrHave_ < 2 && inOff_ < in_.size()) hdr_[hdrHave_++] = in_[inOff_++];
      if (hdrHave_ < 2) return Parsed::kNeedMore;
      const uint8_t len7Bits = hdr_[1] & 0x7f;
      // At most 2 + 8 + 4 = 14 bytes, the size of hdr_. A masked frame of 300 bytes needs 2 + 2 +
      // 4 = 8.
      const size_t need = 2 + (len7Bits == 126 ? 2 : len7Bits == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      while (hdrHave_ < need && inOff_ < in_.size()) hdr_[hdrHave_++] = in_[inOff_++];
      if (hdrHave_ < need) return Parsed::kNeedMore;
      const uint8_t opcode = hdr_[0] & 0x0f;
      const bool fin = (hdr_[0] & 0x80) != 0;
      const uint8_t len7 = hdr_[1] & 0x7f;
      uint64_t len = len7;
      size_t at = 2;
      if (len7 == 126) {
        len = (uint64_t{hdr_[2]} << 8) | hdr_[3];
        at = 4;
      } else if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | hdr_[i];
        at = 10;
      }
      hdrHave_ = 0;
      auto fail = [this](uint16_t code, std::string why) {
        failCode_ = code;
        failWhy_ = std::move(why);
        return Parsed::kFailed;
      };
      if (hdr_[0] & 0x70) return fail(1002, "reserved bits set");
      if (!(hdr_[1] & 0x80)) return fail(1002, "an unmasked frame from the client");
      // Must follow the mask-bit check: without that bit the 4 bytes at `at` were not collected
      // for this frame.
      std::memcpy(frameMask_, hdr_ + at, 4);
      if (opcode >= 0x8) {
        if (opcode != kClose && opcode != kPing && opcode != kPong) return fail(1002, "unknown opcode");
        if (!fin || len > kMaxControl) return fail(1002, "a fragmented or long control frame");
        // Control frames may arrive between the fragments of a message, so they get a buffer of
        // their own and leave message_ alone.
        control_.clear();
      } else if (opcode == kContinuation) {
        if (messageOpcode_ == 0) return fail(1002, "a continuation without a message");
      } else if (opcode == kText || opcode == kBinary) {
        // Text is joined and passed on like binary, unchecked (see the head of the header).
        if (messageOpcode_ != 0) return fail(1002, "a new message inside a fragmented one");
        messageOpcode_ = opcode;
      } else {
        return fail(1002, "unknown opcode");
      }
      // Written as a subtraction because adding could overflow for a huge `len`; message_ stays
      // within the limit, so it cannot wrap. With 60000 bytes joined, 5536 remain, and a frame of
      // 6000 fails before its payload is stored.
      if (opcode < 0x8 && len > kWebsocketReadMessageMax - message_.size()) {
        return fail(1009, "a message over " + std::to_string(kWebsocketReadMessageMax) + " bytes");
      }
      frameOpcode_ = opcode;
      frameFin_ = fin;
      frameRemain_ = len;
      frameDone_ = 0;
      inFrame_ = true;
    }
    // An empty payload gives 0 here and completes the frame at once, even with no bytes left in
    // in_.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(frameRemain_, in_.size() - inOff_));
    const uint8_t* p = in_.data() + inOff_;
    if (frameOpcode_ >= 0x8) {
      for (size_t i = 0; i < take; ++i)
        control_.push_back(static_cast<char>(p[i] ^ frameMask_[(frameDone_ + i) & 3]));
    } else {
      const size_t at = message_.size();
      message_.resize(at + take);
      // The mask position counts from the start of the frame, not of this piece: after 5 bytes the
      // next one uses mask byte 5 & 3 = 1.
      for (size_t i = 0; i < take; ++i) message_[at + i] = p[i] ^ frameMask_[(frameDone_ + i) & 3];
    }
    inOff_ += take;
    frameDone_ += take;
    frameRemain_ -= take;
    if (frameRemain_ > 0) return Parsed::kNeedMore;
    inFrame_ = false;
    if (frameOpcode_ >= 0x8) {
      controlOpcode_ = frameOpcode_;
      return Parsed::kControl;
    }
    if (frameFin_) {
      // Allows the next data frame to start a message; message_ itself stays until the caller has
      // used it.
      messageOpcode_ = 0;
      return Parsed::kMessage;
    }
  }
  return Parsed::kNeedMore;
}

WebsocketCodec::Event WebsocketCodec::end(Event::Kind kind, uint16_t code, std::string_view why) {
  done_ = true;
  // Kept in a member because the event carries a view of it; `why` may itself point into control_.
  error_ = CloseText(code, why);
  Event e;
  e.kind = kind;
  e.code = code;
  e.reply = std::span<const uint8_t>(reply_, CloseFrame(reply_, code));
  e.error = error_;
  return e;
}

WebsocketCodec::Event WebsocketCodec::fail(uint16_t code, std::string_view why) {
  return end(Event::Kind::kFailed, code, why);
}

WebsocketCodec::Event WebsocketCodec::control() {
  if (controlOpcode_ == kPing) {
    // The pong carries the ping's payload.
    uint8_t h[kMaxHeader];
    // parse() limits control payloads to 125 bytes, so the header is 2 bytes and the pong fits
    // reply_ exactly at most.
    const size_t hl = Header(h, kPong, control_.size());
    std::memcpy(reply_, h, hl);
    std::memcpy(reply_ + hl, control_.data(), control_.size());
    Event e;
    e.kind = Event::Kind::kReply;
    e.reply = std::span<const uint8_t>(reply_, hl + control_.size());
    return e;
  }
  // The peer's close: a payload is empty or a code with an optional reason, and only a code
  // a peer may send is answered in kind; the reason is not echoed.
  if (control_.size() == 1) return fail(1002, "a close frame of 1 byte");
  uint16_t code = 1005;
  std::string_view reason;
  if (control_.size() >= 2) {
    // The casts to uint8_t stop a signed char from extending its sign: 0x03, 0xe8 must give 1000.
    code =
        static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]));
    reason = std::string_view(control_).substr(2);
    if (!ValidCloseCode(code)) return fail(1002, "close code " + std::to_string(code) + " from the client");
    if (!ValidUtf8(reason)) return fail(1007, "a close reason that is not UTF-8");
  }
  return end(Event::Kind::kClosed, code, reason);
}

WebsocketCodec::Event WebsocketCodec::Next() {
  if (done_) return Event();
  // Cleared only now because the previous event's span pointed into message_; left in place, the
  // old bytes would be joined to the next message.
  if (delivered_) {
    message_.clear();
    delivered_ = false;
  }
  for (;;) {
    switch (parse()) {
      case Parsed::kMessage: {
        delivered_ = true;
        Event e;
        e.kind = Event::Kind::kMessage;
        e.message = std::span<const uint8_t>(message_.data(), message_.size());
        return e;
      }
      case Parsed::kControl:
        // Resumes the outer loop, so frames behind a pong are handled in the same call.
        if (controlOpcode_ == kPong) continue;
        return control();
      case Parsed::kFailed:
        return fail(failCode_, failWhy_);
      case Parsed::kNeedMore:
        return Event();
    }
  }
}

}  // namespace korva::net
