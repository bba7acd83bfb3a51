/*
 * Writes play requests as JSON, reads them back, and picks the common fields of the record that
 * the play mode selects. The readers in jsonfield check one member each; getBasic and
 * getRecordTimes chain them, and the FromJSON overloads add the object check and the members of
 * one mode. Reading stops at the first error, so a failed call can leave its output partly filled.
 * Writing follows the same layering through putBasic and putRecordTimes, with an ordered JSON type
 * that keeps members as inserted.
 */
#include "playurl/play_request.h"

#include <limits>

#include "logging/format.h"

namespace korva::playurl {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace jsonfield {

namespace {
// Used for error texts only. The default case covers null, which reaches it through Object, since
// member filters nulls out before the field readers look at the type.
const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Names the types and the key but not the value: channel_id given as "7" yields "json: cannot
// unmarshal string into field channel_id of type int64".
Error mismatch(const json& v, const char* key, const char* want) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", typeName(v), key, want);
}

// The member, or null when it is missing or null (both leave the field as it is).
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so it is valid only while obj lives unchanged.
  return &*it;
}
}  // namespace

// An absent member counts as success and leaves out untouched, so a default has to be in place
// before the call.
Error String(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return mismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Error Int(const json& obj, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  // is_number_integer() is also true for unsigned values: test unsigned first.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // 9223372036854775808 is one above the int64 maximum; it is refused here, as the cast below
    // would turn it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return mismatch(*v, key, "int64");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  // Floats end up here too: 5.0 is stored as a floating-point number and is refused although its
  // value is whole.
  return mismatch(*v, key, "int64");
}

Error Bool(const json& obj, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

// Has to run before the field readers: find on an array or a string reports every key as absent,
// so without this check [] would pass as a record full of defaults. A null is refused as well.
Error Object(const json& j, const char* what) {
  if (j.is_object()) return {};
  return Errorf("json: cannot unmarshal %s into %s", typeName(j), what);
}

}  // namespace jsonfield

namespace {

// The order of these statements is the order of the members in the output. The result includes
// url_token and link_key, which matters wherever it is printed.
void putBasic(ojson& j, const URLRequestBasicParams& p) {
  j["device_id"] = p.DeviceID;
  j["channel_id"] = p.ChannelID;
  j["access_mode"] = p.AccessProtocol;
  j["protocol_type"] = p.ProtocolType;
  j["link_key"] = p.LinkKey;
  j["inner_addr"] = p.InnerAddr;
  j["inner_url"] = p.InnerUrl;
  j["user_id"] = p.UserID;
  j["tenant_id"] = p.TenantID;
  j["url_expire_seconds"] = p.URLExpireSeconds;
  j["url_once"] = p.URLOnce;
  j["url_token"] = p.URLToken;
  j["need_create_url"] = p.NeedCreateURL;
  j["max_play_duration"] = p.MaxPlayDuration;
}

// Each assignment inside a condition keeps the error, which tests true on failure. Fields before
// the bad member are already set by then.
Error getBasic(const json& j, URLRequestBasicParams& p) {
  using namespace jsonfield;
  Error e;
  if ((e = String(j, "device_id", p.DeviceID))) return e;
  if ((e = Int(j, "channel_id", p.ChannelID))) return e;
  if ((e = String(j, "access_mode", p.AccessProtocol))) return e;
  if ((e = String(j, "protocol_type", p.ProtocolType))) return e;
  if ((e = String(j, "link_key", p.LinkKey))) return e;
  if ((e = String(j, "inner_addr", p.InnerAddr))) return e;
  if ((e = String(j, "inner_url", p.InnerUrl))) return e;
  if ((e = String(j, "user_id", p.UserID))) return e;
  if ((e = String(j, "tenant_id", p.TenantID))) return e;
  if ((e = Int(j, "url_expire_seconds", p.URLExpireSeconds))) return e;
  if ((e = Bool(j, "url_once", p.URLOnce))) return e;
  if ((e = String(j, "url_token", p.URLToken))) return e;
  if ((e = Bool(j, "need_create_url", p.NeedCreateURL))) return e;
  return Int(j, "max_play_duration", p.MaxPlayDuration);
}

// A template because the vod and download records declare these four members separately, with no
// shared base beyond the basic parameters.
template <class Rec>
Error getRecordTimes(const json& j, Rec& p) {
  using namespace jsonfield;
  Error e;
  if ((e = String(j, "start_time", p.StartTime))) return e;
  if ((e = String(j, "end_time", p.EndTime))) return e;
  if ((e = String(j, "file", p.FilePath))) return e;
  return Int(j, "start_pos", p.StartPos);
}

template <class Rec>
void putRecordTimes(ojson& j, const Rec& p) {
  j["start_time"] = p.StartTime;
  j["end_time"] = p.EndTime;
  j["file"] = p.FilePath;
  j["start_pos"] = p.StartPos;
}

template <class Rec>
ojson optionalJSON(const std::optional<Rec>& r) {
  return r ? ToJSON(*r) : ojson(nullptr);
}

// Unlike the field readers, this clears out when the member is missing or null. An empty object is
// not the same as null: "vod": {} gives a present record holding only defaults.
template <class Rec>
Error optionalFromJSON(const json& obj, const char* key, std::optional<Rec>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so that a failure leaves the previous content of out alone.
  Rec r;
  if (Error e = FromJSON(*it, r)) return e;
  out = std::move(r);
  return {};
}

}  // namespace

// The comparison is exact, so "Live" selects nothing. The pointer refers to a record inside this
// object and must not be used after that record is reset or the object is gone.
const URLRequestBasicParams* URLRequestParams::Basic() const {
  if (PlayMode == kPlayModeLive) return LiveParams ? &*LiveParams : nullptr;
  if (PlayMode == kPlayModeVod) return VodParams ? &*VodParams : nullptr;
  if (PlayMode == kPlayModeDownload) return DownloadParams ? &*DownloadParams : nullptr;
  if (PlayMode == kPlayModeTalk) return TalkParams ? &*TalkParams : nullptr;
  return nullptr;
}

std::string URLRequestParams::GetDeviceID() const {
  const auto* b = Basic();
  return b ? b->DeviceID : std::string();
}
std::string URLRequestParams::GetInnerUrl() const {
  const auto* b = Basic();
  return b ? b->InnerUrl : std::string();
}
// A 0 can mean an absent record as well as a stored zero; callers that must tell them apart need
// Basic().
int64_t URLRequestParams::GetURLExpireSeconds() const {
  const auto* b = Basic();
  return b ? b->URLExpireSeconds : 0;
}
bool URLRequestParams::GetURLOnce() const {
  const auto* b = Basic();
  return b ? b->URLOnce : false;
}
std::string URLRequestParams::GetURLToken() const {
  const auto* b = Basic();
  return b ? b->URLToken : std::string();
}

ojson ToJSON(const LiveURLRequestParams& p) {
  ojson j = ojson::object();
  putBasic(j, p);
  j["stream_type"] = p.StreamType;
  return j;
}

ojson ToJSON(const VodURLRequestParams& p) {
  ojson j = ojson::object();
  putBasic(j, p);
  putRecordTimes(j, p);
  j["vod_type"] = p.VodType;
  return j;
}

ojson ToJSON(const DownloadURLRequestParams& p) {
  ojson j = ojson::object();
  putBasic(j, p);
  putRecordTimes(j, p);
  j["download_type"] = p.DownloadType;
  return j;
}

ojson ToJSON(const TalkURLRequestParams& p) {
  ojson j = ojson::object();
  putBasic(j, p);
  return j;
}

// Writes whichever records are present without comparing them to play_mode.
ojson ToJSON(const URLRequestParams& p) {
  ojson j = ojson::object();
  j["play_mode"] = p.PlayMode;
  j["live"] = optionalJSON(p.LiveParams);
  j["vod"] = optionalJSON(p.VodParams);
  j["download"] = optionalJSON(p.DownloadParams);
  j["talk"] = optionalJSON(p.TalkParams);
  return j;
}

Error FromJSON(const json& j, LiveURLRequestParams& out) {
  if (Error e = jsonfield::Object(j, "LiveURLRequestParams")) return e;
  if (Error e = getBasic(j, out)) return e;
  return jsonfield::Int(j, "stream_type", out.StreamType);
}

Error FromJSON(const json& j, VodURLRequestParams& out) {
  if (Error e = jsonfield::Object(j, "VodURLRequestParams")) return e;
  if (Error e = getBasic(j, out)) return e;
  if (Error e = getRecordTimes(j, out)) return e;
  return jsonfield::String(j, "vod_type", out.VodType);
}

Error FromJSON(const json& j, DownloadURLRequestParams& out) {
  if (Error e = jsonfield::Object(j, "DownloadURLRequestParams")) return e;
  if (Error e = getBasic(j, out)) return e;
  if (Error e = getRecordTimes(j, out)) return e;
  return jsonfield::String(j, "download_type", out.DownloadType);
}

Error FromJSON(const json& j, TalkURLRequestParams& out) {
  if (Error e = jsonfield::Object(j, "TalkURLRequestParams")) return e;
  return getBasic(j, out);
}

// Does not check that play_mode is known or that its record is there. Such a request loads without
// error, Basic() then returns null, and JWTPlayTokenCreator::Create is where it gets refused.
Error FromJSON(const json& j, URLRequestParams& out) {
  if (Error e = jsonfield::Object(j, "URLRequestParams")) return e;
  Error e;
  if ((e = jsonfield::String(j, "play_mode", out.PlayMode))) return e;
  if ((e = optionalFromJSON(j, "live", out.LiveParams))) return e;
  if ((e = optionalFromJSON(j, "vod", out.VodParams))) return e;
  if ((e = optionalFromJSON(j, "download", out.DownloadParams))) return e;
  return optionalFromJSON(j, "talk", out.TalkParams);
}

}  // namespace korva::playurl
