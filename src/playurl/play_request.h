// The play request as the HTTP API receives it and the short-token cache stores it,
// with its JSON form (members in the wire order).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "logging/error.h"

namespace korva::playurl {

inline constexpr std::string_view kPlayModeLive = "live";
inline constexpr std::string_view kPlayModeVod = "vod";
inline constexpr std::string_view kPlayModeDownload = "download";
inline constexpr std::string_view kPlayModeTalk = "talk";

struct URLRequestBasicParams {
  std::string DeviceID;
  int64_t ChannelID = 0;
  std::string AccessProtocol;
  std::string ProtocolType;
  std::string LinkKey;
  std::string InnerAddr;
  std::string InnerUrl;
  std::string UserID;
  std::string TenantID;
  int64_t URLExpireSeconds = 0;
  bool URLOnce = false;
  std::string URLToken;
  bool NeedCreateURL = false;
  int64_t MaxPlayDuration = 0;
};

struct LiveURLRequestParams : URLRequestBasicParams {
  int64_t StreamType = 0;
};

struct VodURLRequestParams : URLRequestBasicParams {
  std::string StartTime;
  std::string EndTime;
  std::string FilePath;
  int64_t StartPos = 0;
  std::string VodType;  // exactly "time": a time range; otherwise a file and a start position
};

struct DownloadURLRequestParams : URLRequestBasicParams {
  std::string StartTime;
  std::string EndTime;
  std::string FilePath;
  int64_t StartPos = 0;
  std::string DownloadType;  // as VodType
};

struct TalkURLRequestParams : URLRequestBasicParams {};

// A stored play request: the record of PlayMode is present, the three others absent.
struct URLRequestParams {
  std::string PlayMode;
  std::optional<LiveURLRequestParams> LiveParams;
  std::optional<VodURLRequestParams> VodParams;
  std::optional<DownloadURLRequestParams> DownloadParams;
  std::optional<TalkURLRequestParams> TalkParams;

  // The common members of the record PlayMode selects; null for any other mode or when
  // that record is absent.
  const URLRequestBasicParams* Basic() const;

  // That field of the selected record; empty text, 0 or false without one.
  std::string GetDeviceID() const;
  std::string GetInnerUrl() const;
  int64_t GetURLExpireSeconds() const;
  bool GetURLOnce() const;
  std::string GetURLToken() const;
};

// JSON forms. ToJSON writes every member in order (absent records as null); FromJSON
// ignores members it does not know, leaves missing ones at their zero value, treats
// null as missing, and refuses a member of the wrong JSON type (integers must be whole
// numbers that fit).
nlohmann::ordered_json ToJSON(const LiveURLRequestParams& p);
nlohmann::ordered_json ToJSON(const VodURLRequestParams& p);
nlohmann::ordered_json ToJSON(const DownloadURLRequestParams& p);
nlohmann::ordered_json ToJSON(const TalkURLRequestParams& p);
nlohmann::ordered_json ToJSON(const URLRequestParams& p);

Error FromJSON(const nlohmann::json& j, LiveURLRequestParams& out);
Error FromJSON(const nlohmann::json& j, VodURLRequestParams& out);
Error FromJSON(const nlohmann::json& j, DownloadURLRequestParams& out);
Error FromJSON(const nlohmann::json& j, TalkURLRequestParams& out);
Error FromJSON(const nlohmann::json& j, URLRequestParams& out);

// Member readers shared with the other records of this folder.
namespace jsonfield {
Error String(const nlohmann::json& obj, const char* key, std::string& out);
Error Int(const nlohmann::json& obj, const char* key, int64_t& out);
Error Bool(const nlohmann::json& obj, const char* key, bool& out);
Error Object(const nlohmann::json& j, const char* what);
}  // namespace jsonfield

}  // namespace korva::playurl
