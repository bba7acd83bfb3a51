/*
 * Takes a play-URL or disconnect request from raw body to usable record, and builds the URLs for
 * the answer. Decoding parses the text and checks JSON types; validation is a separate later step
 * that looks at the values, common rules first. An empty Error means success throughout, so each
 * step can return the first failure directly. createPlayURL does no checking of its own and relies
 * on the protocol type having been validated.
 */
#include "api/requests.h"

#include <algorithm>
#include <cctype>

#include "logging/format.h"

namespace korva::api {

using json = nlohmann::json;
namespace jsonfield = playurl::jsonfield;

namespace {

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char above 127 can have.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The parser's own text up to the bytes it last read, which may be part of a token.
std::string ParseErrorText(const std::exception& e) {
  // The exception text can quote input, so it is cut before it reaches a log or an answer.
  return "invalid JSON: " + WithoutJSONInputQuote(e.what());
}

// The body as JSON; a top-level null is an empty record.
Result<json> Parse(std::string_view body) {
  try {
    json j = json::parse(body.begin(), body.end());
    // A body of "null" therefore decodes like "{}", and missing values are left to the validation
    // to report.
    if (j.is_null()) return json::object();
    return j;
  } catch (const json::exception& e) {
    return Error(ParseErrorText(e));
  }
}

// Shared by the play-URL records: a syntax error returns before `out` is touched, and the field
// rules come from the FromJSON overload for the record type.
template <class Rec>
Error DecodeRecord(std::string_view body, Rec& out) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  return playurl::FromJSON(*j, out);
}

// Only the exact lower-case text "time" selects the time range; any other type, "Time" included,
// is treated as a file request and needs a path. The times are tested for presence, not for format
// or order.
template <class Rec>
Error CheckTimesOrFile(const Rec& p, const std::string& type) {
  if (type == "time") {
    if (p.StartTime.empty()) return Error("invaild request: start_time is empty");
    if (p.EndTime.empty()) return Error("invaild request: end_time is empty");
    return {};
  }
  if (p.FilePath.empty()) return Error("invaild request: file is empty");
  if (p.StartPos < 0) return Error("invaild request: start_pos < 0");
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const handleGetURLResp& r) {
  // The ordered JSON type keeps insertion order, so "url" is written before "inner_url".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = r.URL;
  j["inner_url"] = r.InnerURL;
  return j;
}

Error decodeBody(std::string_view body, playurl::LiveURLRequestParams& out) {
  return DecodeRecord(body, out);
}
Error decodeBody(std::string_view body, playurl::VodURLRequestParams& out) {
  return DecodeRecord(body, out);
}
Error decodeBody(std::string_view body, playurl::DownloadURLRequestParams& out) {
  return DecodeRecord(body, out);
}
Error decodeBody(std::string_view body, playurl::TalkURLRequestParams& out) {
  return DecodeRecord(body, out);
}

Error decodeBody(std::string_view body, handleDisconnectReq& out) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  if (Error e = jsonfield::Object(*j, "handleDisconnectReq")) return e;
  // Cleared so that a reused record does not keep channels of an earlier request. If a later entry
  // fails, those decoded before it stay in `out`, so the caller must not use it after an error.
  out.Channels.clear();
  auto it = j->find("channels");
  // A missing or null list is a valid request with no channels.
  if (it == j->end() || it->is_null()) return {};
  if (!it->is_array()) return Error("json: cannot unmarshal value into field channels of type list");
  for (const json& entry : *it) {
    if (entry.is_null()) continue;  // an empty entry asks for nothing
    if (Error e = jsonfield::Object(entry, "handleDisconnectReqChannel")) return e;
    // A fresh record for each entry, so an absent field keeps its default instead of the previous
    // channel's value.
    handleDisconnectReqChannel ch;
    if (Error e = jsonfield::String(entry, "device_id", ch.DeviceID)) return e;
    if (Error e = jsonfield::Int(entry, "channel_id", ch.ChannelID)) return e;
    if (Error e = jsonfield::String(entry, "user_id", ch.UserID)) return e;
    out.Channels.push_back(std::move(ch));
  }
  return {};
}

Error checkURLRequestBasicParamsValid(const playurl::URLRequestBasicParams& p) {
  if (p.DeviceID.empty()) return Error("invaild request: device_id is empty");
  if (p.ChannelID < 0) return Error("invaild request: channel_id < 0");
  if (p.AccessProtocol.empty()) return Error("invaild request: access_mode is empty");
  if (p.ProtocolType.empty()) return Error("invaild request: protocol_type is empty");
  // Compared in upper case, so "ws" and "Ws" both pass, while the error below shows the caller's
  // own spelling.
  const std::string proto = Upper(p.ProtocolType);
  if (proto != "ZLMP" && proto != "WS" && proto != "WSS") {
    return Errorf("invaild request: protocol_type %s not supported", p.ProtocolType);
  }
  if (p.LinkKey.empty()) return Error("invaild request: link_key is empty");
  if (p.URLToken.empty()) return Error("invaild request: url_token is empty");
  if (p.URLExpireSeconds < 0) return Error("invaild request: url_expire_seconds < 0");
  return {};
}

Error checkLiveParamsValid(const playurl::LiveURLRequestParams& p) {
  if (p.StreamType < 0) return Error("invaild request: stream_type < 0");
  return {};
}

Error checkVodParamsValid(const playurl::VodURLRequestParams& p) {
  if (p.VodType.empty()) return Error("invaild request: vod_type is empty");
  // The type itself must be non-empty before this call, since an empty one would be taken for a
  // file request.
  return CheckTimesOrFile(p, p.VodType);
}

Error checkDownloadParamsValid(const playurl::DownloadURLRequestParams& p) {
  if (p.DownloadType.empty()) return Error("invaild request: download_type is empty");
  return CheckTimesOrFile(p, p.DownloadType);
}

Error checkValid(const playurl::LiveURLRequestParams& p) {
  // The common rules run first, so with both an empty device id and a negative stream type the
  // device id is reported.
  if (Error e = checkURLRequestBasicParamsValid(p)) return e;
  return checkLiveParamsValid(p);
}
Error checkValid(const playurl::VodURLRequestParams& p) {
  if (Error e = checkURLRequestBasicParamsValid(p)) return e;
  return checkVodParamsValid(p);
}
Error checkValid(const playurl::DownloadURLRequestParams& p) {
  if (Error e = checkURLRequestBasicParamsValid(p)) return e;
  return checkDownloadParamsValid(p);
}
Error checkValid(const playurl::TalkURLRequestParams& p) {
  return checkURLRequestBasicParamsValid(p);
}

handleGetURLResp createPlayURL(const config::zlmpServiceConfig& zlmp, const config::wsServerConfig& ws,
                               std::string_view protocolType, std::string_view playMode,
                               std::string_view deviceID, std::string_view token) {
  // Lower-cased once for both the section choice and the URL scheme: "ZLMP" picks the ZLMP section
  // and is written as "zlmp".
  const std::string scheme = Lower(protocolType);
  std::string pub, lan;
  if (scheme == "zlmp") {
    pub = Sprintf("%s:%d", zlmp.ExternaleIP, zlmp.ListeningPort);
    lan = Sprintf("%s:%d", zlmp.LanAddr, zlmp.ListeningPort);
  } else {
    // "ws" and "wss" share this address and port; only the scheme in the URL differs.
    pub = Sprintf("%s:%d", ws.ExternaleIP, ws.ListeningPort);
    lan = Sprintf("%s:%d", ws.LanAddr, ws.ListeningPort);
  }
  handleGetURLResp r;
  r.URL = Sprintf("%s://%s/%s/%s?token=%s", scheme, pub, playMode, deviceID, token);
  r.InnerURL = Sprintf("%s://%s/%s/%s?token=%s", scheme, lan, playMode, deviceID, token);
  return r;
}

}  // namespace korva::api
