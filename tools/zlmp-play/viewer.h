// One viewer of zlmp-play: its connection state, its incremental ZLMP parser and its
// counters. A viewer belongs to one worker thread; nothing here is shared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "histogram.h"
#include "wss.h"
#include "zlmp/zlmp_message_packager.h"

namespace korva::crypto {
class RSAHelper;
}

namespace zlmpplay {

// How missing frames are found. The stream carries no sequence number, so gaps come
// from the frames' own timing or from the group-of-pictures structure.
enum class GapMode {
  kOff,
  // Paced streams (live): consecutive video frames are one frame interval apart in
  // their send timestamps; a step of k intervals means k-1 frames missing.
  kTiming,
  // Unpaced streams (vod as fast as possible): every group holds gop-1 P frames
  // between two I frames; fewer means frames missing.
  kGop,
};

struct GapConfig {
  GapMode mode = GapMode::kTiming;
  int64_t intervalUs = 0;  // 0: learned from the first deltas
  int64_t gop = 0;         // 0: learned as the longest group seen
};

// Counts of one measurement window.
struct Counters {
  uint64_t messages = 0;
  uint64_t bytes = 0;  // on the wire, headers included
  uint64_t frames = 0;
  uint64_t iframes = 0;
  uint64_t pframes = 0;
  uint64_t audio = 0;
  uint64_t otherFrames = 0;
  uint64_t badFrames = 0;
  uint64_t gaps = 0;

  void Add(const Counters& o) {
    messages += o.messages;
    bytes += o.bytes;
    frames += o.frames;
    iframes += o.iframes;
    pframes += o.pframes;
    audio += o.audio;
    otherFrames += o.otherFrames;
    badFrames += o.badFrames;
    gaps += o.gaps;
  }
};

// Per-second figures shared by the viewers of one worker.
struct IntervalStats {
  Counters c;
  Histogram latency;
};

// kUpgrade: wss only, from the TCP connection to the open WebSocket (TLS and upgrade).
enum class ViewerState { kIdle, kConnecting, kUpgrade, kHandshake, kPlaying, kDone };

enum class PasswordState { kNone, kDecrypted, kFailed, kPlain };

struct ViewerConfig {
  std::string host;
  int port = 0;
  std::string handshake;  // the whole handshake request message
  // wss:// only: where to upgrade, the TLS context, whether the certificate's name is
  // checked. Every ZLMP message then travels in binary WebSocket messages.
  const WssTarget* wss = nullptr;
  SSL_CTX* tls = nullptr;
  bool verifyHost = false;
  bool sentKey = true;
  const korva::crypto::RSAHelper* rsa = nullptr;
  GapConfig gaps;
  int64_t tsScaleNs = 1000;  // nanoseconds per timestamp unit
  bool keepPassword = false;
  bool firstFrameOnly = false;  // a viewer leaves at its first frame (set-up rate)
  bool handshakeOnly = false;   // a viewer leaves at its handshake answer (set-up rate)
  // --out: the first viewer writes the data of its video frames here, from its first I frame.
  FILE* out = nullptr;
};

// What the media-info record of the I frames says (0 until one came).
struct VideoInfo {
  uint32_t codec = 0;
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class Viewer {
 public:
  Viewer(int id, const ViewerConfig* cfg);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Feeds bytes just read; `nowRealNs` is the wall clock when they arrived, `nowMonoUs`
  // the monotonic one. Returns false when the stream cannot be read any further.
  bool Feed(const uint8_t* p, size_t n, int64_t nowRealNs, int64_t nowMonoUs, IntervalStats* iv);

  // Starts a new measurement window: counters and latency restart, parser and gap
  // state carry on so that no frame is counted twice or lost at the boundary.
  void ResetWindow();

  int id;
  const ViewerConfig* cfg;
  int fd = -1;
  ViewerState state = ViewerState::kIdle;
  std::unique_ptr<WssLink> link;  // wss:// only, from the TCP connection on
  bool wantWrite = false;         // the link waits for room to write (TLS)

  // Monotonic microseconds; 0 until the event happened.
  int64_t tStart = 0;
  int64_t tConnected = 0;
  int64_t tHandshake = 0;
  int64_t tFirstFrame = 0;
  int64_t tFirstPicture = 0;  // the first I frame: where a decoder can start
  // The wall clock (microseconds since the epoch) at the handshake answer, and the send
  // stamp of the first frame: a frame sent before the viewer was answered was kept for it.
  int64_t handshakeWallUs = 0;
  int64_t firstFrameStampUs = 0;
  int64_t tEnd = 0;
  int64_t nextPing = 0;

  // Slow viewer: reading stops at stallAt for stallFor microseconds.
  bool stalls = false;
  bool stalled = false;
  int64_t stallAt = 0;
  int64_t stallUntil = 0;
  int64_t stallUs = 0;  // time actually spent stalled

  // Bytes still to write (handshake, pings) when the socket was full.
  std::string outPending;

  bool handshakeOk = false;
  int64_t handshakeResult = -1;
  bool serverKey = false;
  PasswordState password = PasswordState::kNone;
  size_t passwordLen = 0;
  std::string passwordText;
  std::string passwordError;
  uint64_t pongs = 0;
  uint64_t traces = 0;
  std::string lastTrace;
  std::map<uint16_t, uint64_t> otherTypes;  // message types beyond frames and replies
  bool connectFailed = false;
  std::string endReason;

  VideoInfo video;
  uint64_t outBytes = 0;  // written with --out

  Counters total;         // the current measurement window
  Histogram latency;      // send stamp to the frame's last byte
  Histogram headLatency;  // send stamp to the frame's first bytes (its ZAV header)

 private:
  void onMessageStart();
  bool onMessageEnd(int64_t nowRealNs, int64_t nowMonoUs, IntervalStats* iv);
  void onFrame(int64_t nowRealNs, int64_t nowMonoUs, IntervalStats* iv);
  void countGaps(uint8_t frameType, uint64_t ts, IntervalStats* iv);
  bool onControl();
  // --out: the part of the frame's data in [p, p + n), read from the body's byte `at` on.
  void writeOut(const uint8_t* p, size_t n, uint32_t at);

  // Parser.
  uint8_t hdr_[6] = {};
  int hdrHave_ = 0;
  uint16_t type_ = 0;
  uint32_t bodyLen_ = 0;
  uint32_t bodyHave_ = 0;
  static constexpr size_t kZavPrefix = 17 + 255;  // header and the largest extension area
  uint8_t zav_[kZavPrefix] = {};
  std::string ctrl_;  // body of a control message; capacity kept across messages
  bool ctrlTruncated_ = false;
  int64_t headNs_ = 0;  // wall clock when the current frame's timestamp arrived
  int outFrame_ = -1;   // --out: whether this frame is written; -1 undecided
  bool outStarted_ = false;

  // Gap state: one timing track for video, one for audio.
  struct TimingTrack {
    uint64_t lastTs = 0;  // in microseconds
    bool have = false;
    int64_t intervalUs = 0;
    std::vector<int64_t> learn;
    uint64_t Step(uint64_t tsUs);
  };
  TimingTrack video_;
  TimingTrack audio_;
  int64_t pSinceI_ = -1;  // -1 until the first I frame
  int64_t gop_ = 0;

  korva::zlmp::ZLMPMessagePackager pkg_;
};

}  // namespace zlmpplay
