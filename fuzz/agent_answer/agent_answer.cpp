// The body of an agent's HTTP answer, decoded into the common answer record.
#include "report/agent_answer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korva::report::QuibAgentClientRespCommon answer;
  answer.Code = -1;
  answer.Msg = "untouched";
  korva::Error e =
      korva::report::DecodeAgentAnswer(std::string(reinterpret_cast<const char*>(data), size), answer);
  if (e && e.text().empty()) std::abort();
  // A refused answer leaves the record as it was.
  if (e && (answer.Code != -1 || answer.Msg != "untouched")) std::abort();
  return 0;
}
