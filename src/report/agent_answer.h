// The agent's answer to every API call, and its decoding.
#pragma once

#include <cstdint>
#include <string>

#include "logging/error.h"

namespace korva::report {

// The common answer of the agent. Decoded, but no caller acts on it.
struct QuibAgentClientRespCommon {
  int64_t Code = 0;
  std::string Msg;
};
struct MediaReportDataUsageResp : QuibAgentClientRespCommon {};
struct RegisterServiceResp : QuibAgentClientRespCommon {};

// Decodes an answer body: a JSON object whose "code" (integer) and "msg" (string) are
// read when present. Anything else, the empty body included, is an error.
Error DecodeAgentAnswer(const std::string& body, QuibAgentClientRespCommon& answer);

}  // namespace korva::report
