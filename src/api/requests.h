// The request and answer records of the API routes, their decoding from a request body,
// the validation of the play-URL requests and the play URLs made for them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "logging/error.h"
#include "playurl/play_request.h"

namespace korva::api {

struct handleDisconnectReqChannel {
  std::string DeviceID;
  int64_t ChannelID = 0;
  std::string UserID;  // empty: every user
};

struct handleDisconnectReq {
  std::vector<handleDisconnectReqChannel> Channels;  // null entries are skipped
};

// The data of a play-URL answer: the URL with the public address and with the LAN one.
struct handleGetURLResp {
  std::string URL;
  std::string InnerURL;
};
nlohmann::ordered_json ToJSON(const handleGetURLResp& r);

// Decodes a request body into a record: members the record does not know are ignored,
// null is as absent, a member of the wrong JSON type fails. The error texts never quote
// the body (it may hold tokens).
Error decodeBody(std::string_view body, playurl::LiveURLRequestParams& out);
Error decodeBody(std::string_view body, playurl::VodURLRequestParams& out);
Error decodeBody(std::string_view body, playurl::DownloadURLRequestParams& out);
Error decodeBody(std::string_view body, playurl::TalkURLRequestParams& out);
Error decodeBody(std::string_view body, handleDisconnectReq& out);

// Validation, the first failing rule's error.
Error checkURLRequestBasicParamsValid(const playurl::URLRequestBasicParams& p);
Error checkLiveParamsValid(const playurl::LiveURLRequestParams& p);
Error checkVodParamsValid(const playurl::VodURLRequestParams& p);
Error checkDownloadParamsValid(const playurl::DownloadURLRequestParams& p);
// The common rules, then the record's own.
Error checkValid(const playurl::LiveURLRequestParams& p);
Error checkValid(const playurl::VodURLRequestParams& p);
Error checkValid(const playurl::DownloadURLRequestParams& p);
Error checkValid(const playurl::TalkURLRequestParams& p);

// "scheme://address/mode/device?token=..." with the public and the LAN address of the
// ZLMP section for "zlmp", of the WebSocket section for any other protocol type.
handleGetURLResp createPlayURL(const config::zlmpServiceConfig& zlmp, const config::wsServerConfig& ws,
                               std::string_view protocolType, std::string_view playMode,
                               std::string_view deviceID, std::string_view token);

}  // namespace korva::api
