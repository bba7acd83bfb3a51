// The decoded token of one client connection: made once by the stream servers, then
// only read by the session, the connection tables and the bandwidth collector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korva::playurl {

struct PlayTokenInfo {
  struct LiveInfo {
    int64_t StreamType = 0;
  };
  // Playback selection of a vod or download stream.
  struct RecordInfo {
    std::string PlaybackType;
    std::string StartTime;
    std::string EndTime;
    std::string FilePath;
    int64_t StartPos = 0;
  };

  std::string DeviceID;
  int64_t ChannelID = 0;
  std::string DeviceIP;
  std::string AccessProtocol;
  std::string UserID;
  std::string StreamInnerAddr;
  std::string TenantID;
  int64_t MaxPlayDuration = 0;  // seconds; 0 or less: no limit
  LiveInfo Live;
  RecordInfo Vod;
  RecordInfo Download;
};

// One connection's decoded token, read-only and shared by the connection, its session,
// the session's data side and its pull: one copy for all of them. Empty, it reads as a
// token with every field unset.
class SharedTokenInfo {
 public:
  SharedTokenInfo() = default;
  SharedTokenInfo(PlayTokenInfo info) : info_(std::make_shared<const PlayTokenInfo>(std::move(info))) {}

  explicit operator bool() const { return info_ != nullptr; }
  const PlayTokenInfo& operator*() const { return info_ ? *info_ : Unset(); }
  const PlayTokenInfo* operator->() const { return &**this; }

 private:
  static const PlayTokenInfo& Unset() {
    static const PlayTokenInfo unset;
    return unset;
  }

  std::shared_ptr<const PlayTokenInfo> info_;
};

}  // namespace korva::playurl
