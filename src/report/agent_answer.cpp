/*
 * Works on a local answer and hands it to the caller only once every field has passed its check.
 * An error therefore leaves the caller's object untouched, and so does a null body, which counts
 * as success.
 */
#include "report/agent_answer.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "logging/format.h"

namespace korva::report {

Error DecodeAgentAnswer(const std::string& body, QuibAgentClientRespCommon& answer) {
  if (body.empty()) return Error("unexpected end of JSON input");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("invalid JSON answer: %s", WithoutJSONInputQuote(e.what()));
  }
  // A null answer is an empty one: it sets nothing.
  if (j.is_null()) return Error();
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into the answer", j.type_name());
  QuibAgentClientRespCommon out;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    // A number written as 1.0 is a float to the parser and is refused here.
    if (!it->is_number_integer())
      return Errorf("json: cannot unmarshal %s into answer field code", it->type_name());
    // The parser stores non-negative integers as unsigned; from 9223372036854775808 on, the
    // conversion below would turn them negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error("json: answer field code out of range");
    }
    out.Code = it->get<int64_t>();
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Errorf("json: cannot unmarshal %s into answer field msg", it->type_name());
    out.Msg = it->get<std::string>();
  }
  answer = std::move(out);
  return Error();
}

}  // namespace korva::report
