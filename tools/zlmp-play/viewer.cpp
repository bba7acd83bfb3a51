/*
 * Cuts a received byte stream into messages and measures one viewer's session: latency, frame
 * counts, gaps and first-picture times. Feed takes chunks of any size and keeps a partly received
 * header or body in members, so a message may span calls. At the last body byte, onMessageEnd
 * sends media frames to onFrame, which checks and times them and calls countGaps, and other
 * messages to onControl, whose parser runs the callbacks set in the constructor. Feed returns
 * false, with endReason set, when the session should stop.
 */
#include "viewer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/rsa_helper.h"
#include "zlmp/byte_order.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message.h"

namespace zlmpplay {

namespace zlmp = korva::zlmp;

namespace {
// Control bodies (handshake answer, password, trace, events) are small; anything larger
// is counted but not kept.
constexpr size_t kCtrlCap = 64 * 1024;
// Deltas looked at before a timing track trusts its learned interval.
constexpr size_t kLearnDeltas = 9;
}  // namespace

Viewer::Viewer(int id_, const ViewerConfig* cfg_) : id(id_), cfg(cfg_) {
  ctrl_.reserve(4096);
  // A non-zero interval skips the learning phase in TimingTrack::Step. audio_ is not seeded from
  // the configuration here.
  video_.intervalUs = cfg->gaps.intervalUs;
  gop_ = cfg->gaps.gop;
  // The callbacks capture this, so the object must stay at the same address while pkg_ can call
  // them.
  pkg_.HandleHandshakeResp = [this](zlmp::ZLMPMessageHandshakeResp& r) -> korva::Error {
    handshakeOk = true;
    handshakeResult = r.Result;
    serverKey = !r.PublicKey.empty();
    return {};
  };
  pkg_.HandleHeartbeatPong = [this](zlmp::ZLMPMessageHeartbeatPong&) -> korva::Error {
    ++pongs;
    return {};
  };
  pkg_.HandleMediaPassword = [this](zlmp::ZLMPMessageMediaPassword& m) -> korva::Error {
    if (!cfg->sentKey) {
      password = PasswordState::kPlain;
      passwordLen = m.Password.size();
      if (cfg->keepPassword) passwordText.assign(m.Password.begin(), m.Password.end());
      return {};
    }
    auto plain = cfg->rsa->Decrypt(m.Password);
    // A failed decryption is recorded but still returns no error, so the session goes on.
    if (!plain.ok()) {
      password = PasswordState::kFailed;
      passwordError = plain.error().text();
      passwordLen = 0;
      return {};
    }
    password = PasswordState::kDecrypted;
    passwordLen = plain->size();
    if (cfg->keepPassword) passwordText.assign(plain->begin(), plain->end());
    return {};
  };
}

Viewer::~Viewer() {
  // The link goes first, while fd is still open; a negative fd means there is nothing to close.
  link.reset();
  if (fd >= 0) ::close(fd);
}

// Starts a new measuring window. First-frame times, learned intervals and a half-received message
// survive, so gap detection carries on across the boundary.
void Viewer::ResetWindow() {
  total = Counters{};
  latency.Reset();
  headLatency.Reset();
}

bool Viewer::Feed(const uint8_t* p, size_t n, int64_t nowRealNs, int64_t nowMonoUs, IntervalStats* iv) {
  const uint8_t* end = p + n;
  while (p < end) {
    if (hdrHave_ < 6) {
      size_t take = std::min<size_t>(6 - hdrHave_, end - p);
      std::memcpy(hdr_ + hdrHave_, p, take);
      hdrHave_ += static_cast<int>(take);
      p += take;
      if (hdrHave_ < 6) break;
      auto h = zlmp::ParseMessageHeader(hdr_);
      type_ = h.type;
      bodyLen_ = h.bodyLength;
      bodyHave_ = 0;
      onMessageStart();
    }
    // An empty body gives zero here, and the completion check below still runs in the same pass.
    size_t take = std::min<size_t>(bodyLen_ - bodyHave_, end - p);
    if (take > 0) {
      if (type_ == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) {
        if (bodyHave_ < kZavPrefix) {
          size_t keep = std::min<size_t>(kZavPrefix - bodyHave_, take);
          std::memcpy(zav_ + bodyHave_, p, keep);
          // The timestamp is in: the frame has started to arrive.
          if (bodyHave_ < 16 && bodyHave_ + take >= 16) headNs_ = nowRealNs;
        }
        // This needs zav_ filled first and bodyHave_ not yet advanced, as it is passed as the
        // offset of p. Only viewer 0 writes, so streams do not mix in one output.
        if (cfg->out && id == 0) writeOut(p, take, bodyHave_);
      } else if (ctrl_.size() + take <= kCtrlCap) {
        ctrl_.append(reinterpret_cast<const char*>(p), take);
      } else {
        ctrlTruncated_ = true;
      }
      // Advances even when control bytes were dropped, or the next header would be read from the
      // wrong place.
      bodyHave_ += static_cast<uint32_t>(take);
      p += take;
    }
    if (bodyHave_ == bodyLen_) {
      hdrHave_ = 0;
      if (!onMessageEnd(nowRealNs, nowMonoUs, iv)) return false;
      if (handshakeOk && handshakeWallUs == 0) handshakeWallUs = nowRealNs / 1000;
      // tFirstFrame is set only by a frame that passed the checks in onFrame, so a bad one does
      // not end the run.
      if (cfg->firstFrameOnly && tFirstFrame) {
        endReason = "first frame";
        return false;
      }
      if (cfg->handshakeOnly && handshakeOk) {
        endReason = "handshake answer";
        return false;
      }
    }
  }
  return true;
}

void Viewer::onMessageStart() {
  ctrl_.clear();
  ctrlTruncated_ = false;
  outFrame_ = -1;
}

void Viewer::writeOut(const uint8_t* p, size_t n, uint32_t at) {
  if (at + n <= zlmp::kZAVHeaderSize) return;  // the header is not in yet
  // outFrame_ is decided once per message: -1 undecided, 0 skip, 1 write. Later chunks of the same
  // frame reuse the answer.
  if (outFrame_ < 0) {
    const uint8_t type = zav_[3];
    const bool video = std::memcmp(zav_, "zav", 3) == 0 &&
                       (type == zlmp::ZAV_FRAME_TYPE_I || type == zlmp::ZAV_FRAME_TYPE_P);
    // A decoder starts at an I frame: what comes before the first is of no use.
    if (video && type == zlmp::ZAV_FRAME_TYPE_I) outStarted_ = true;
    outFrame_ = video && outStarted_ ? 1 : 0;
  }
  if (outFrame_ == 0) return;
  const uint32_t dataStart = zlmp::kZAVHeaderSize + zav_[16];
  if (at + n <= dataStart) return;
  // Drops header and extension bytes at the front of the chunk. With dataStart 40, at 32 and n 20,
  // skip is 8 and 12 bytes are written.
  const uint32_t skip = at < dataStart ? dataStart - at : 0;
  outBytes += std::fwrite(p + skip, 1, n - skip, cfg->out);
}

bool Viewer::onMessageEnd(int64_t nowRealNs, int64_t nowMonoUs, IntervalStats* iv) {
  uint64_t size = uint64_t{bodyLen_} + 6;
  ++total.messages;
  total.bytes += size;
  if (iv) {
    ++iv->c.messages;
    iv->c.bytes += size;
  }
  if (type_ == zlmp::ZLMP_MESSAGE_TYPE_FRAME_DATA) {
    onFrame(nowRealNs, nowMonoUs, iv);
    return true;
  }
  return onControl();
}

void Viewer::onFrame(int64_t nowRealNs, int64_t nowMonoUs, IntervalStats* iv) {
  // The frame checks of the ZAV container, on the prefix kept and the body length: the
  // payload itself is never copied.
  bool bad = bodyLen_ <= zlmp::kZAVHeaderSize || std::memcmp(zav_, "zav", 3) != 0;
  uint32_t length = 0;
  if (!bad) {
    length = zlmp::ReadU32BE(zav_ + 4);
    uint32_t ext = zav_[16];
    // The sum is done in 64 bits, so a length near the 32-bit limit cannot wrap round and pass.
    bad = length == 0 || uint64_t{bodyLen_} < zlmp::kZAVHeaderSize + uint64_t{length} ||
          bodyLen_ <= zlmp::kZAVHeaderSize + ext;
  }
  if (bad) {
    ++total.badFrames;
    if (iv) ++iv->c.badFrames;
    return;
  }
  uint8_t frameType = zav_[3];
  uint64_t ts = zlmp::ReadU64BE(zav_ + 8);
  ++total.frames;
  if (iv) ++iv->c.frames;
  switch (frameType) {
    case zlmp::ZAV_FRAME_TYPE_I: {
      ++total.iframes;
      if (iv) ++iv->c.iframes;
      if (tFirstPicture == 0) tFirstPicture = nowMonoUs;
      // The media-info record: codec, frame rate, width, height.
      const uint32_t ext = zav_[16];
      // The body was checked to be longer than header plus extension, so these bytes belong to
      // this frame. Without a matching record, video keeps its earlier values.
      if (ext >= zlmp::kZAVIFrameExtSize && zav_[17] == 0x10) {
        video.codec = zav_[19];
        video.fps = zlmp::ReadU16BE(zav_ + 20);
        video.width = zlmp::ReadU16BE(zav_ + 22);
        video.height = zlmp::ReadU16BE(zav_ + 24);
      }
      break;
    }
    case zlmp::ZAV_FRAME_TYPE_P:
      ++total.pframes;
      break;
    case zlmp::ZAV_FRAME_TYPE_AUDIO:
      ++total.audio;
      break;
    default:
      ++total.otherFrames;
      break;
  }
  // Zero means not seen yet. The stamp is scaled from sender ticks to microseconds by tsScaleNs,
  // the nanoseconds per tick.
  if (tFirstFrame == 0) {
    tFirstFrame = nowMonoUs;
    firstFrameStampUs = static_cast<int64_t>(ts) * cfg->tsScaleNs / 1000;
  }
  // Same host, same clock: the delay from the source's send stamp to the last byte here.
  int64_t latUs = (nowRealNs - static_cast<int64_t>(ts) * cfg->tsScaleNs) / 1000;
  latency.Record(latUs);
  if (iv) iv->latency.Record(latUs);
  // Measured to the arrival of the timestamp instead of the last byte. A frame delivered within
  // one Feed call gets the same value in both records.
  headLatency.Record((headNs_ - static_cast<int64_t>(ts) * cfg->tsScaleNs) / 1000);
  countGaps(frameType, ts * static_cast<uint64_t>(cfg->tsScaleNs) / 1000, iv);
}

// Returns how many frames seem to be missing before this one. The first timestamp only sets the
// starting point, and nothing is reported while the interval is being learned.
uint64_t Viewer::TimingTrack::Step(uint64_t tsUs) {
  if (!have) {
    have = true;
    lastTs = tsUs;
    return 0;
  }
  // The signed difference turns a backward step negative. lastTs moves anyway, so the next delta
  // starts from the new position, while repeats and backward steps are neither learned nor
  // counted.
  int64_t dt = static_cast<int64_t>(tsUs - lastTs);
  lastTs = tsUs;
  if (dt <= 0) return 0;
  if (intervalUs == 0) {
    learn.push_back(dt);
    if (learn.size() == kLearnDeltas) {
      // Takes the median, so a few odd deltas do not matter: eight of 40000 and one of 120000 give
      // 40000.
      std::nth_element(learn.begin(), learn.begin() + kLearnDeltas / 2, learn.end());
      intervalUs = learn[kLearnDeltas / 2];
      learn.clear();
      learn.shrink_to_fit();
    }
    return 0;
  }
  // A step of k intervals is k-1 frames missing; a late frame up to 3/4 of an interval
  // is jitter, not a gap.
  int64_t k = (dt + intervalUs / 4) / intervalUs;
  return k >= 2 ? static_cast<uint64_t>(k - 1) : 0;
}

void Viewer::countGaps(uint8_t frameType, uint64_t tsUs, IntervalStats* iv) {
  uint64_t missing = 0;
  switch (cfg->gaps.mode) {
    case GapMode::kOff:
      return;
    case GapMode::kTiming:
      if (frameType == zlmp::ZAV_FRAME_TYPE_I || frameType == zlmp::ZAV_FRAME_TYPE_P) {
        missing = video_.Step(tsUs);
      } else if (frameType == zlmp::ZAV_FRAME_TYPE_AUDIO) {
        missing = audio_.Step(tsUs);
      }
      break;
    case GapMode::kGop:
      if (frameType == zlmp::ZAV_FRAME_TYPE_P) {
        if (pSinceI_ >= 0) ++pSinceI_;
      } else if (frameType == zlmp::ZAV_FRAME_TYPE_I) {
        if (pSinceI_ >= 0) {
          int64_t group = pSinceI_ + 1;
          if (cfg->gaps.gop > 0) {
            if (group < gop_) missing = static_cast<uint64_t>(gop_ - group);
          } else if (gop_ == 0 || group > gop_) {
            gop_ = group;  // learned: the longest group seen so far
          } else if (group < gop_) {
            missing = static_cast<uint64_t>(gop_ - group);
          }
        }
        pSinceI_ = 0;
      }
      break;
  }
  if (missing) {
    total.gaps += missing;
    if (iv) iv->c.gaps += missing;
  }
}

bool Viewer::onControl() {
  // A view into ctrl_, not a copy; it holds only until the next message clears the buffer.
  std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(ctrl_.data()), ctrl_.size());
  switch (type_) {
    case zlmp::ZLMP_MESSAGE_TYPE_HANDSHAKE_RES:
    case zlmp::ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG:
    case zlmp::ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD: {
      // These types are parsed, which needs the whole body; the others below tolerate a cut one.
      if (ctrlTruncated_) {
        endReason = "oversized control message";
        return false;
      }
      korva::Error e = pkg_.ParseMessageBody(type_, body);
      if (e) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", type_);
        endReason = std::string("bad message 0x") + hex + ": " + e.text();
        return false;
      }
      return true;
    }
    case zlmp::ZLMP_MESSAGE_TYPE_STREAM_TRACE_INFO:
      ++traces;
      lastTrace = ctrl_;
      return true;
    default:
      // Unknown types are tallied and do not end the session.
      ++otherTypes[type_];
      return true;
  }
}

}  // namespace zlmpplay
