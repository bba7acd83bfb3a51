// The play-URL HTTP API of the platform's back end: five POST routes, each checked with
// a bearer token signed with the interface key. Plain HTTP on a "127." address or
// without a certificate, HTTPS otherwise.
//
//   /v1/paas/korva/disconnect                 closes the clients of device channels
//   /v1/paas/media/device/get_live_url        registers a short token for a live play,
//   /v1/paas/media/device/get_vod_url         a vod, a download or a talk request, and
//   /v1/paas/media/device/get_download_url    answers its play URLs when asked
//   /v1/paas/media/device/get_talk_url
#pragma once

#include <memory>
#include <string_view>

#include "api/disconnect.h"
#include "api/error_code.h"
#include "config/service_config.h"
#include "net/http_server.h"
#include "playurl/url_token_cache.h"

namespace korva::api {

inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;

class ApiService : public std::enable_shared_from_this<ApiService> {
 public:
  ApiService(const config::ServiceConfig& cfg, playurl::urlTokenCache& cache,
             mqMsgHandlerVodDisconect disconnect)
      : cfg_(cfg), cache_(cache), disconnect_(std::move(disconnect)) {}

  // The five routes; the router's own answers for other paths and methods.
  net::HTTPRouter Router();

  net::awaitable<void> handleDisconnect(net::HTTPContext& ctx);
  net::awaitable<void> handleGetLiveURL(net::HTTPContext& ctx);
  net::awaitable<void> handleGetVodURL(net::HTTPContext& ctx);
  net::awaitable<void> handleGetDownloadURL(net::HTTPContext& ctx);
  net::awaitable<void> handleGetTalkURL(net::HTTPContext& ctx);

 private:
  // Bearer check, body and JSON decoding; on failure the answer is written (code 2000,
  // or 422 without a body) and the error returned.
  template <class Rec>
  Error populateModelFromRequest(net::HTTPContext& ctx, Rec& out);
  Error getBodyFromRequest(net::HTTPContext& ctx, std::string_view& body);
  template <class Rec>
  net::awaitable<void> handleGetURL(net::HTTPContext& ctx, std::string_view playMode, const char* tag);
  net::awaitable<Error> saveToken(const std::string& deviceID, int64_t channelID,
                                  playurl::URLRequestParams req);

  const config::ServiceConfig& cfg_;
  playurl::urlTokenCache& cache_;
  mqMsgHandlerVodDisconect disconnect_;
};

// The JSON answer: {"code":...,"msg":...,"data":...} and a line feed.
void writeJSONResponse(net::HTTPContext& ctx, const errorCode& code, const nlohmann::ordered_json& data);

// Starts the process's API on http.lan_addr:http.listening_port, its listener bound when it
// returns. A listener or a certificate that fails is the error, naming its keys.
Error startApiService();
// Stops the API's threads (at shutdown, after the stream servers): no request is served
// after it returns.
void stopApiService();

}  // namespace korva::api
