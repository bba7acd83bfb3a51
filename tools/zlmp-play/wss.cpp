/*
 * Carries a client WebSocket link over TLS on a non-blocking socket that the caller polls.
 * NewWssContext makes the shared context; a link is then driven by Advance until it gives kOpen,
 * and only after that do Frame, Write and Read carry messages. Frame merely appends encoded bytes
 * to the caller's buffer and Write drains it, so a pong made while reading goes out with the
 * caller's next Write. TLS calls report trouble through tlsStep, which turns it into a wait or a
 * final failure. The parser's state outlives each Read, so frames may be split anywhere.
 */
#include "wss.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zlmpplay {

namespace {

constexpr size_t kMaxAnswer = 16 * 1024;  // the upgrade answer's header
constexpr size_t kMaxControl = 125;       // the protocol's limit on a control frame

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a NUL that falls on
// the string's own terminator. The 16-byte key becomes 24 characters, the 20-byte SHA-1 digest 28.
std::string Base64(const uint8_t* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The value of header `name` in an HTTP answer's header block, "" when absent.
std::string HeaderValue(const std::string& head, const char* name) {
  size_t pos = head.find("\r\n");
  const size_t nameLen = std::strlen(name);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    // The length test comes first so that the colon lookup stays inside this line; the colon keeps
    // a longer header name with the same beginning from matching.
    if (end - start > nameLen && head[start + nameLen] == ':' &&
        strncasecmp(head.data() + start, name, nameLen) == 0) {
      size_t v = start + nameLen + 1;
      while (v < end && (head[v] == ' ' || head[v] == '\t')) ++v;
      size_t e = end;
      while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t')) --e;
      return head.substr(v, e - v);
    }
    pos = end;
  }
  return "";
}

}  // namespace

SSL_CTX* NewWssContext(const std::string& caFile, bool insecure, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    error = OpenSSLError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The relay ends a WebSocket connection by closing it, without a TLS close_notify.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Write erases sent bytes from a string that may also grow between attempts, so a retried
  // SSL_write can see another address; OpenSSL refuses that without the moving-buffer mode.
  // Partial writes let it return after one record.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  if (ok != 1) {
    error = "cannot load " + (caFile.empty() ? std::string("the system's CA store") : caFile) + ": " +
            OpenSSLError();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The link keeps only the pointer to `target`, which must stay valid while Advance still needs it.
// SSL_set_fd does not hand over the descriptor, so closing it stays with the caller. A zero seed
// is replaced because xorshift would stay at zero for ever.
WssLink::WssLink(SSL_CTX* ctx, int fd, const WssTarget* target, uint64_t seed, bool verifyHost)
    : target_(target), rng_(seed ? seed : 0x9e3779b97f4a7c15ULL) {
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd);
  SSL_set_connect_state(ssl_);
  const bool ip = IsIPLiteral(target_->host);
  // Server name indication carries DNS names only, so an address literal is left out; its
  // certificate check below compares IP entries instead of names.
  if (!ip) SSL_set_tlsext_host_name(ssl_, target_->host.c_str());
  if (verifyHost) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target_->host.c_str());
    } else {
      SSL_set1_host(ssl_, target_->host.c_str());
    }
  }
  uint8_t key[16];
  for (size_t i = 0; i < sizeof key; i += 4) {
    uint32_t m = nextMask();
    std::memcpy(key + i, &m, 4);
  }
  key_ = Base64(key, sizeof key);
}

WssLink::~WssLink() {
  if (ssl_) SSL_free(ssl_);
}

uint32_t WssLink::nextMask() {
  // xorshift64*: masks only have to be unpredictable to proxies, not to an attacker.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return static_cast<uint32_t>((rng_ * 0x2545F4914F6CDD1DULL) >> 32);
}

WssLink::Step WssLink::fail(std::string why) {
  state_ = State::kFailed;
  if (error_.empty()) error_ = std::move(why);
  return Step::kFailed;
}

// SSL_get_error also looks at the thread's error queue, so callers clear it before each TLS call
// and come here straight after. A read can want a write and the reverse, so either wait may follow
// either operation.
WssLink::Step WssLink::tlsStep(int r, const char* what) {
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return fail("closed by server");
    case SSL_ERROR_SYSCALL:
      if (errno == 0 || errno == ECONNRESET) return fail("closed by server");
      return fail(std::string(what) + ": " + std::strerror(errno));
    default:
      return fail(std::string("TLS ") + what + ": " + OpenSSLError());
  }
}

// Runs through as many states as it can in one call and returns only to wait, on failure or when
// open. State and buffers are members, so the next call resumes where the last one stopped.
WssLink::Step WssLink::Advance() {
  for (;;) {
    switch (state_) {
      case State::kTLS: {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r != 1) return tlsStep(r, "handshake");
        upgrade_ = "GET " + target_->path + " HTTP/1.1\r\nHost: " + target_->host + ":" +
                   std::to_string(target_->port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                   "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        state_ = State::kUpgradeOut;
        break;
      }
      case State::kUpgradeOut: {
        Step s = Write(upgrade_);
        if (s != Step::kOpen) return s;
        state_ = State::kUpgradeIn;
        break;
      }
      case State::kUpgradeIn: {
        // Byte by byte up to the end of the header, so nothing of the frames behind it is
        // taken here: the answer is small and comes once.
        char c;
        ERR_clear_error();
        int r = SSL_read(ssl_, &c, 1);
        if (r <= 0) {
          Step s = tlsStep(r, "read");
          // Assigned directly, since fail() would keep the text that tlsStep has already stored.
          if (s == Step::kFailed && error_ == "closed by server") error_ = "closed during the upgrade";
          return s;
        }
        answer_.push_back(c);
        if (answer_.size() > kMaxAnswer) return fail("upgrade answer too long");
        // This break leaves the switch, not the loop, so the next byte is read at once.
        if (answer_.size() < 4 || answer_.compare(answer_.size() - 4, 4, "\r\n\r\n") != 0) break;
        const std::string status = answer_.substr(0, answer_.find("\r\n"));
        if (status.compare(0, 12, "HTTP/1.1 101") != 0) return fail("upgrade refused: " + status);
        // RFC 6455 fixes this suffix: the server shows that it understood the upgrade by returning
        // Base64(SHA1(key + suffix)).
        const std::string accept = key_ + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const uint8_t*>(accept.data()), accept.size(), digest);
        if (HeaderValue(answer_, "Sec-WebSocket-Accept") != Base64(digest, sizeof digest)) {
          return fail("upgrade answer without the right Sec-WebSocket-Accept");
        }
        answer_.clear();
        answer_.shrink_to_fit();
        state_ = State::kOpen;
        return Step::kOpen;
      }
      case State::kOpen:
        return Step::kOpen;
      case State::kFailed:
        return Step::kFailed;
    }
  }
}

void WssLink::Frame(const std::string& payload, std::string& out) {
  Frame(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), 0x2, out);
}

// The largest header is 2 + 8 + 4 = 14 bytes. With opcode 2, 5 payload bytes give 0x82 0x85, the
// mask and 5 masked bytes, 11 in all; 300 bytes give 0x82 0xFE 0x01 0x2C before the mask.
void WssLink::Frame(const uint8_t* payload, size_t n, uint8_t opcode, std::string& out) {
  uint8_t h[14];
  size_t hl = 0;
  h[hl++] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[hl++] = static_cast<uint8_t>(0x80 | n);
  } else if (n < 65536) {
    h[hl++] = 0x80 | 126;
    h[hl++] = static_cast<uint8_t>(n >> 8);
    h[hl++] = static_cast<uint8_t>(n);
  } else {
    h[hl++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) h[hl++] = static_cast<uint8_t>(uint64_t{n} >> (8 * i));
  }
  const uint32_t m = nextMask();
  uint8_t mask[4];
  std::memcpy(mask, &m, 4);
  std::memcpy(h + hl, mask, 4);
  hl += 4;
  out.append(reinterpret_cast<const char*>(h), hl);
  const size_t at = out.size();
  out.append(reinterpret_cast<const char*>(payload), n);
  for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i & 3]);
}

WssLink::Step WssLink::Write(std::string& out) {
  while (!out.empty()) {
    ERR_clear_error();
    int r = SSL_write(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), INT_MAX)));
    if (r <= 0) return tlsStep(r, "write");
    out.erase(0, static_cast<size_t>(r));
  }
  return Step::kOpen;
}

// A result of 0 covers either TLS wait. A positive one counts decrypted bytes, frame headers
// included, so it can come without any call of `onData`.
long WssLink::Read(uint8_t* buf, size_t cap, const DataFn& onData, std::string& out) {
  ERR_clear_error();
  int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, INT_MAX)));
  if (r <= 0) {
    Step s = tlsStep(r, "read");
    return s == Step::kFailed ? -1 : 0;
  }
  ++records_;
  if (!deframe(buf, static_cast<size_t>(r), onData, out)) return -1;
  return r;
}

// Can stop after any byte and resume with the next read: hdrHave_ and hdrNeed_ track the header,
// remain_ the payload.
bool WssLink::deframe(const uint8_t* p, size_t n, const DataFn& onData, std::string& out) {
  const uint8_t* end = p + n;
  while (p < end) {
    if (!inPayload_) {
      while (hdrHave_ < hdrNeed_ && p < end) hdr_[hdrHave_++] = *p++;
      if (hdrHave_ < hdrNeed_) return true;
      if (hdrNeed_ == 2) {
        if (hdr_[1] & 0x80) {
          fail("a masked frame from the server");
          return false;
        }
        const uint8_t len7 = hdr_[1] & 0x7f;
        // The second byte tells how long the header is. For 300 payload bytes it is 126, so two
        // more bytes are awaited, 0x01 0x2C, and remain_ becomes 256 + 44 = 300.
        hdrNeed_ = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
        if (hdrHave_ < hdrNeed_) continue;
      }
      opcode_ = hdr_[0] & 0x0f;
      const uint8_t len7 = hdr_[1] & 0x7f;
      if (len7 < 126) {
        remain_ = len7;
      } else if (len7 == 126) {
        remain_ = (uint64_t{hdr_[2]} << 8) | hdr_[3];
      } else {
        remain_ = 0;
        for (int i = 2; i < 10; ++i) remain_ = (remain_ << 8) | hdr_[i];
      }
      if (opcode_ >= 0x8 && remain_ > kMaxControl) {
        fail("a control frame over 125 bytes");
        return false;
      }
      hdrHave_ = 0;
      hdrNeed_ = 2;
      inPayload_ = true;
      control_.clear();
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remain_, static_cast<uint64_t>(end - p)));
    if (take > 0) {
      // Opcodes from 0x8 up are control frames and are gathered whole; data goes on piece by
      // piece, before its frame is complete, and message boundaries are not reported.
      if (opcode_ < 0x8) {
        if (!onData(p, take)) return false;
      } else {
        control_.append(reinterpret_cast<const char*>(p), take);
      }
      p += take;
      remain_ -= take;
    }
    // An empty frame passes this at once, so a ping without payload is still answered.
    if (remain_ > 0) return true;
    inPayload_ = false;
    switch (opcode_) {
      case 0x8: {  // close: the relay's code, if any
        std::string why = "closed by server";
        if (control_.size() >= 2) {
          // Big-endian, with casts so that a byte above 0x7f does not turn negative: 0x03 0xE8
          // gives 768 + 232 = 1000.
          const int code = (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
          why += " (close " + std::to_string(code) + ")";
        }
        fail(why);
        return false;
      }
      case 0x9:  // ping: a pong with the same payload
        Frame(reinterpret_cast<const uint8_t*>(control_.data()), control_.size(), 0xA, out);
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace zlmpplay
