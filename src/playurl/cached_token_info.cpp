/*
 * Converts a cached play request to a JSON value and back; ParseCachedTokenInfo turns stored text
 * into such a value and hands it to FromJSON, which reads the fields through the jsonfield
 * helpers.
 */
#include "playurl/cached_token_info.h"

namespace korva::playurl {

nlohmann::ordered_json ToJSON(const cachedTokenInfo& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url_params"] = c.URLParams ? ToJSON(*c.URLParams) : nlohmann::ordered_json(nullptr);
  j["url_expire_timestamp"] = c.URLExpireTimestamp;
  j["add_time"] = c.AddTime;
  j["used"] = c.Used;
  return j;
}

Error FromJSON(const nlohmann::json& j, cachedTokenInfo& out) {
  if (Error e = jsonfield::Object(j, "cachedTokenInfo")) return e;
  // A missing or null url_params still yields a non-null, empty request, so a null pointer written
  // by ToJSON does not come back as null.
  auto params = std::make_shared<URLRequestParams>();
  if (auto it = j.find("url_params"); it != j.end() && !it->is_null()) {
    if (Error e = FromJSON(*it, *params)) return e;
  }
  out.URLParams = std::move(params);
  // From here on a failure leaves out partly overwritten, with URLParams already replaced.
  if (Error e = jsonfield::Int(j, "url_expire_timestamp", out.URLExpireTimestamp)) return e;
  if (Error e = jsonfield::String(j, "add_time", out.AddTime)) return e;
  return jsonfield::Bool(j, "used", out.Used);
}

Error ParseCachedTokenInfo(std::string_view text, cachedTokenInfo& out) {
  // The parser's own message may quote the text, and the text holds the token.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("json: invalid cached token info");
  return FromJSON(j, out);
}

}  // namespace korva::playurl
