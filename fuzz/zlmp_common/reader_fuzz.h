// The ZLMP receive path as a fuzz target: a reader of the given buffer length, its
// packager with every handler set, and ZAV unpacking of frames, as the session and the
// puller wire them. Oracle: the stream cut into pieces, and the stream taken message by
// message with Next, must give exactly what the stream in one Read gives (same
// messages, same decoded fields, same final error).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logging/format.h"
#include "logging/logger.h"
#include "zlmp/zav_frame.h"
#include "zlmp/zlmp_message_reader.h"

namespace korva::fuzz {

class ReaderFuzz {
 public:
  explicit ReaderFuzz(size_t bufferSize) : reader_(bufferSize) {
    // Refused frames are logged; keep the target fast and its output readable.
    logging::Default().SetLevel(logging::kFatal);
    reader_.cbOnHandleMessage = [this](int64_t type, std::span<const uint8_t> m) { return Handle(type, m); };
    auto& p = reader_.zlmpMessagePackager;
    // Handlers refuse some inputs so that both error paths of the table run.
    p.HandleHandshakeReq = [this](zlmp::ZLMPMessageHandshakeReq& r) {
      Note("hs " + r.Mode + "|" + r.StreamName + "|" + r.Token + "|" + std::to_string(r.Role) + "|" +
           r.PublicKey);
      return r.Role == 7 ? Error("role 7 refused") : Error();
    };
    p.HandleHandshakeResp = [this](zlmp::ZLMPMessageHandshakeResp& r) {
      Note("hsr " + std::to_string(r.Result) + "|" + r.PublicKey);
      return Error("ignored");
    };
    p.HandleHeartbeatPing = [this](zlmp::ZLMPMessageHeartbeatPing& r) {
      Note("ping " + std::to_string(r.Timeout));
      return r.Timeout < 0 ? Error("negative timeout") : Error();
    };
    p.HandleHeartbeatPong = [this](zlmp::ZLMPMessageHeartbeatPong& r) {
      Note("pong " + std::to_string(r.Timeout));
      return Error("ignored");
    };
    p.HandleChangePlaySpeed = [this](zlmp::ZLMPMessageChangePlaySpeedReq& r) {
      Note("speed " + r.Speed);
      return Error();
    };
    p.HandleSkipTime = [this](zlmp::ZLMPMessageSkipTimeReq& r) {
      Note("skip " + r.StartTime);
      return Error("ignored");
    };
    p.HandlePlaybackStartReq = [this](zlmp::ZLMPMessagePlaybackStartReq&) {
      Note("playback");
      return Error();
    };
    p.HandleFrameData = [this](zlmp::ZLMPMessageFrameData& r) {
      zlmp::ZAVFrame f;
      zlmp::ZAVMediaInfo info;
      const int32_t n = zlmp::ZAVCodec::UnpackFrame(r.Frame, &f, &info);
      if (n >= 0) {
        const uint8_t* end = r.Frame.data() + r.Frame.size();
        if (static_cast<uint32_t>(n) != f.Length || f.Length == 0 || f.Data.empty() ||
            f.Data.data() < r.Frame.data() + zlmp::kZAVHeaderSize || f.Data.data() + f.Data.size() != end ||
            zlmp::kZAVHeaderSize + static_cast<uint64_t>(f.Length) > r.Frame.size()) {
          std::abort();
        }
      } else if (n != -1) {
        std::abort();
      }
      Note("frame " + std::to_string(n) + " " + std::to_string(f.FrameType));
      return Error();
    };
    p.HandleMediaPassword = [this](zlmp::ZLMPMessageMediaPassword& r) {
      Note("password " + Digest(r.Password));
      return Error("ignored");
    };
  }

  void Run(const uint8_t* data, size_t size) {
    // Whole.
    reader_.Reset();
    log_.clear();
    Error whole = reader_.Read(data, size);
    Note("end " + whole.text());
    const std::string wholeLog = log_;

    // In pieces whose lengths follow from the input, header cuts included.
    reader_.Reset();
    log_.clear();
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size && i < 64; ++i) seed = (seed ^ data[i]) * 16777619u;
    Error cut;
    for (size_t pos = 0; pos < size;) {
      seed = seed * 1103515245u + 12345u;
      size_t n = 1 + (seed >> 16) % 13;
      if ((seed & 0x30000000u) == 0) n = 1 + (seed >> 8) % 600;
      n = std::min(n, size - pos);
      cut = reader_.Read(data + pos, n);
      if (cut) break;
      pos += n;
    }
    Note("end " + cut.text());
    if (log_ != wholeLog) std::abort();

    // The step-wise form, as an owner that awaits each message drives it.
    reader_.Reset();
    log_.clear();
    Error stepped;
    std::span<const uint8_t> in(data, size);
    while (!in.empty()) {
      int64_t type = 0;
      std::span<const uint8_t> m;
      bool complete = false;
      if ((stepped = reader_.Next(in, type, m, complete))) break;
      if (!complete) {
        if (!in.empty()) std::abort();
        break;
      }
      if (Error e = Handle(type, m)) {
        stepped = Errorf("readMessage error %s", e);
        break;
      }
    }
    Note("end " + stepped.text());
    if (log_ != wholeLog) std::abort();
    // A failed reader stays failed until Reset.
    if (whole && reader_.Read(data, size) != whole) std::abort();
  }

 private:
  Error Handle(int64_t type, std::span<const uint8_t> m) {
    if (m.size() < zlmp::kZLMPHeaderSize || m.size() > reader_.BufferSize()) std::abort();
    const zlmp::ZLMPMessageHeader h = zlmp::ParseMessageHeader(m.data());
    if (h.type != type || h.bodyLength + zlmp::kZLMPHeaderSize != m.size()) std::abort();
    Note("msg " + std::to_string(type) + " " + std::to_string(m.size()) + " " + Digest(m));
    return reader_.zlmpMessagePackager.ParseMessageBody(type, m.subspan(zlmp::kZLMPHeaderSize));
  }
  void Note(const std::string& s) {
    log_ += s;
    log_ += '\n';
  }
  // libstdc++'s hash runs uninstrumented: a byte loop here would cost more than the
  // reader on a 1 MiB message.
  static std::string Digest(std::span<const uint8_t> b) {
    return std::to_string(
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }

  zlmp::ZLMPMessageReader reader_;
  std::string log_;
};

}  // namespace korva::fuzz
