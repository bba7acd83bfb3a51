// The decoded token of one client connection: made once by the stream servers, then
// only read by the session, the connection tables and the bandwidth collector.
#pragma once

#include <cstdint>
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

}  // namespace korva::playurl
