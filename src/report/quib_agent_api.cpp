/*
 * Sends usage reports and registrations to the agent as JSON over HTTP POST. Both public calls
 * convert their request with ToJSON, leave signing, sending and decoding to doHttpRequest, and
 * count the outcome in the metrics. Failures that doHttpRequest detects are logged there with the
 * URL and returned as an Error. Address and key are read from the configuration for each call.
 */
#include "report/quib_agent_api.h"

#include "config/service_config.h"
#include "crypto/jwt.h"
#include "logging/format.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "net/http_client.h"
#include "report/report_time.h"

namespace korva::report {

namespace {

constexpr const char* kTag = "[QuibAgentClientWrapper]doHttpRequest";
// Kept apart from the response limit, so that an unreachable agent is given up after 3 seconds
// while a connected one has longer to answer.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kResponseTimeout = std::chrono::seconds(30);  // until the response headers

std::string AgentURL(const char* path) {
  const config::ServiceConfig& cfg = config::Global();
  return Sprintf("http://%s:%d%s", cfg.Agent.Addr, cfg.Agent.Port, path);
}

// Invalid UTF-8 (from a configuration file, say) becomes U+FFFD instead of failing.
std::string Encode(const nlohmann::ordered_json& j) {
  // The -1 writes everything on one line, and false keeps non-ASCII text as UTF-8 instead of
  // escaping it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json ToJSON(const MediaReportDataUsageReq& r) {
  // An ordered object keeps the keys in the order of the lines below; the plain JSON type would
  // sort them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deviceSn"] = r.DeviceID;
  j["channelId"] = r.ChannelID;
  j["tenantId"] = r.TenantID;
  j["prototypeType"] = r.PrototypeType;
  j["streamType"] = r.StreamType;
  j["playType"] = r.PlayType;
  j["idcId"] = r.IdcID;
  j["serviceId"] = r.ServiceID;
  j["serviceName"] = r.ServiceName;
  j["payload"] = r.Payload;
  j["interval"] = r.Interval;
  j["streamUuid"] = r.StreamUuid;
  j["startTime"] = r.StartTime;
  j["endTime"] = r.EndTime;
  return j;
}

nlohmann::ordered_json ToJSON(const std::map<std::string, std::string>& req) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : req) j[k] = v;
  return j;
}

Result<std::string> MakeAgentToken(std::string_view key, int64_t expire, int64_t now) {
  // Both times come from the same now and are written as local time text: with now at 1000 and
  // expire at 60, the token is issued at 1000 and expires at 1060.
  crypto::JwtClaims claims = crypto::JwtClaims::object();
  claims["zlsExp"] = FormatRFC3339Local(now + expire);
  claims["zlsIat"] = FormatRFC3339Local(now);
  claims["zlsIss"] = "korva";
  return crypto::JwtCreateToken(key, claims);
}

net::awaitable<Error> QuibAgentClientWrapper::ReportDataUsage(const MediaReportDataUsageReq& req,
                                                              MediaReportDataUsageResp& resp) const {
  Error e = co_await doHttpRequest("POST", AgentURL("/v1/media/data_usage/report"), ToJSON(req), resp);
  // Success here means status 200 and a body that decoded, not merely a request that was sent.
  metrics::CountAgentCall(metrics::AgentCall::kUsageReport, e.ok());
  co_return e;
}

net::awaitable<Error> QuibAgentClientWrapper::RegisterService(const std::map<std::string, std::string>& req,
                                                              RegisterServiceResp& resp) const {
  Error e = co_await doHttpRequest("POST", AgentURL("/v1/service/korva/register"), ToJSON(req), resp);
  metrics::CountAgentCall(metrics::AgentCall::kRegistration, e.ok());
  co_return e;
}

// Method, URL and request are taken by value, so the coroutine owns them across its suspension.
// The answer is a reference and must outlive the call.
net::awaitable<Error> QuibAgentClientWrapper::doHttpRequest(std::string method, std::string url,
                                                            nlohmann::ordered_json request,
                                                            QuibAgentClientRespCommon& answer) const {
  const config::JWTKeyConfig& keys = config::Global().JWTKeyInterface;
  Result<std::string> token = MakeAgentToken(keys.Key().view(), keys.Expire.load(), UnixNow());
  if (!token.ok()) {
    klog::Errorf("%s failed, url %s, %s", kTag, url, token.error());
    co_return token.error();
  }
  std::map<std::string, std::string> headers;
  headers["Authorization"] = "Bearer " + token.value();
  std::string body = Encode(request);

  // A client for this call alone, so concurrent calls on the shared const wrapper have no
  // connection settings in common.
  net::HTTPClient client;
  client.SetConnectTimeout(kConnectTimeout);
  client.SetResponseTimeout(kResponseTimeout);
  net::HTTPResponse res = co_await client.Do(method, url, std::move(headers), std::move(body));
  if (res.err) {
    klog::Errorf("%s failed, url %s, %s", kTag, url, res.err);
    co_return res.err;
  }
  // Other success codes, such as 204, count as failures too, and their body is not decoded.
  if (res.status != 200) {
    Error e = Errorf("status %d", res.status);
    klog::Errorf("%s failed, url %s, %s", kTag, url, e);
    co_return e;
  }
  if (Error e = DecodeAgentAnswer(res.body, answer)) {
    klog::Errorf("%s failed, url %s, %s", kTag, url, e);
    co_return e;
  }
  co_return Error();
}

const QuibAgentClientWrapper& DefaultQuibAgentClient() {
  static const QuibAgentClientWrapper client;
  return client;
}

}  // namespace korva::report
