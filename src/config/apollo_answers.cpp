/*
 * Decodes the center's answers without exceptions: a body of the wrong overall shape becomes an
 * Error, while smaller oddities are tolerated. DumpJSON also serves the client when it writes
 * JSON.
 */
#include "config/apollo_answers.h"

namespace korva::config::apollo {

std::string DumpJSON(const json& j) {
  // Indent -1 gives the single line; the replace handler avoids the exception that invalid UTF-8
  // would otherwise raise.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Configurations DecodeConfigurations(const json& obj) {
  Configurations out;
  for (const auto& item : obj.items()) {
    const json& v = item.value();
    // A text is taken without its quotes; the number 5 becomes "5" and true becomes "true".
    out.emplace_back(item.key(), v.is_string() ? v.get<std::string>() : DumpJSON(v));
  }
  return out;
}

Result<LoadedNamespace> DecodeConfigAnswer(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("configuration answer is not a JSON object");
  LoadedNamespace out;
  auto c = j.find("configurations");
  // Absent or null means an empty namespace, not a failure.
  if (c != j.end() && !c->is_null()) {
    if (!c->is_object()) return Error("configuration answer: \"configurations\" is not an object");
    out.configurations = DecodeConfigurations(*c);
  }
  auto rk = j.find("releaseKey");
  if (rk != j.end() && rk->is_string()) out.releaseKey = rk->get<std::string>();
  return out;
}

Result<std::vector<std::pair<std::string, int64_t>>> DecodeNotifications(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error("notifications answer is not a JSON array");
  std::vector<std::pair<std::string, int64_t>> out;
  for (const json& n : j) {
    if (!n.is_object()) continue;
    auto name = n.find("namespaceName");
    auto id = n.find("notificationId");
    // A malformed entry is skipped, so the valid ones beside it still count.
    if (name == n.end() || !name->is_string() || id == n.end() || !id->is_number_integer()) continue;
    out.emplace_back(name->get<std::string>(), id->get<int64_t>());
  }
  return out;
}

}  // namespace korva::config::apollo
