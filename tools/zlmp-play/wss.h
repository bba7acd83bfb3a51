// The client side of one wss link of zlmp-play, over a non-blocking socket driven by the
// worker's epoll loop: TLS (OpenSSL, non-blocking), the HTTP upgrade, and WebSocket framing
// (every message out one masked binary frame; the server's frames in, their payload handed
// on as one byte stream, as a zlmp:// link's bytes are). Nothing here is shared between
// threads but the TLS context.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zlmpplay {

struct WssTarget {
  std::string host;  // for SNI, the Host header and the certificate check
  int port = 0;
  std::string path;  // "/live/cam1?token=..."
};

// One TLS client context for every link: the CA file (or the system's store) and the
// certificate check, or none with `insecure`. Null, with `error` set, on failure.
SSL_CTX* NewWssContext(const std::string& caFile, bool insecure, std::string& error);

class WssLink {
 public:
  // What the link waits for before it can go on.
  enum class Step { kOpen, kWantRead, kWantWrite, kFailed };

  WssLink(SSL_CTX* ctx, int fd, const WssTarget* target, uint64_t seed, bool verifyHost);
  ~WssLink();
  WssLink(const WssLink&) = delete;
  WssLink& operator=(const WssLink&) = delete;

  // Drives the TLS handshake, the upgrade request and its answer; call on every event
  // until it gives kOpen (or kFailed: see Error()).
  Step Advance();
  bool Open() const { return state_ == State::kOpen; }

  // Appends `payload` as one masked binary message to `out`, the bytes waiting to go.
  void Frame(const std::string& payload, std::string& out);
  void Frame(const uint8_t* payload, size_t n, uint8_t opcode, std::string& out);

  // Writes what TLS takes of `out` (removing it); kWantWrite or kWantRead when some is
  // left, kOpen when all went, kFailed on an error.
  Step Write(std::string& out);

  // One read: TLS records decrypted into `buf`, their frames taken apart; the payload of
  // data frames goes to `onData` (false from it stops the link), control frames are
  // answered into `out` (a pong for a ping). Returns the bytes read (0: nothing now), or
  // -1 when the link has ended (Error() says how).
  using DataFn = std::function<bool(const uint8_t* p, size_t n)>;
  long Read(uint8_t* buf, size_t cap, const DataFn& onData, std::string& out);

  // Decrypted bytes TLS holds already (no socket event will tell of them).
  bool Pending() const { return SSL_pending(ssl_) > 0; }
  const std::string& Error() const { return error_; }
  // TLS records read: a worker caps the records taken per wake-up.
  uint64_t Records() const { return records_; }

 private:
  enum class State { kTLS, kUpgradeOut, kUpgradeIn, kOpen, kFailed };
  Step fail(std::string why);
  Step tlsStep(int r, const char* what);
  bool deframe(const uint8_t* p, size_t n, const DataFn& onData, std::string& out);
  uint32_t nextMask();

  SSL* ssl_ = nullptr;
  const WssTarget* target_;
  State state_ = State::kTLS;
  std::string key_;      // Sec-WebSocket-Key
  std::string upgrade_;  // the request, while it is being written
  std::string answer_;   // the answer's header, while it is being read
  std::string error_;
  uint64_t rng_;
  uint64_t records_ = 0;

  // Frame parser.
  uint8_t hdr_[14] = {};
  size_t hdrHave_ = 0;
  size_t hdrNeed_ = 2;
  uint8_t opcode_ = 0;
  uint64_t remain_ = 0;  // payload bytes of the current frame still to come
  bool inPayload_ = false;
  std::string control_;  // payload of a control frame
};

}  // namespace zlmpplay
