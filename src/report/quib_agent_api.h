// Client of the local agent's HTTP API: service registration and data-usage reports.
//
// Every call signs a fresh bearer token with the interface key and posts one JSON
// object over plain HTTP to agent_api_service. The wrapper keeps no state: it reads
// the address, the key and the token lifetime from the configuration at each call, so
// any task may call it at any time.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "logging/error.h"
#include "net/async.h"
#include "report/agent_answer.h"

namespace korva::report {

// One data-usage report of a session.
struct MediaReportDataUsageReq {
  std::string DeviceID;
  int64_t ChannelID = 0;
  std::string TenantID;
  std::string PrototypeType;
  int64_t StreamType = 0;
  std::string PlayType;
  std::string IdcID;
  std::string ServiceID;
  std::string ServiceName;
  int64_t Payload = 0;
  int64_t Interval = 0;
  std::string StreamUuid;
  std::string StartTime;
  std::string EndTime;
};

// The report as the agent reads it, members in their fixed order.
nlohmann::ordered_json ToJSON(const MediaReportDataUsageReq& req);

// The registration as the agent reads it: every member a string, names in ascending
// byte order (std::map's order).
nlohmann::ordered_json ToJSON(const std::map<std::string, std::string>& req);

// The bearer token for a request signed at `now` (Unix seconds): claims "zlsExp"
// (now + expire), "zlsIat" (now), both RFC 3339 in the local zone, and "zlsIss"
// "korva", signed HS256 with the key's bytes.
Result<std::string> MakeAgentToken(std::string_view key, int64_t expire, int64_t now);

class QuibAgentClientWrapper {
 public:
  // POST http://<Agent.Addr>:<Agent.Port>/v1/media/data_usage/report
  net::awaitable<Error> ReportDataUsage(const MediaReportDataUsageReq& req,
                                        MediaReportDataUsageResp& resp) const;
  // POST http://<Agent.Addr>:<Agent.Port>/v1/service/korva/register
  net::awaitable<Error> RegisterService(const std::map<std::string, std::string>& req,
                                        RegisterServiceResp& resp) const;

 private:
  net::awaitable<Error> doHttpRequest(std::string method, std::string url, nlohmann::ordered_json request,
                                      QuibAgentClientRespCommon& answer) const;
};

// The process's one wrapper.
const QuibAgentClientWrapper& DefaultQuibAgentClient();

}  // namespace korva::report
