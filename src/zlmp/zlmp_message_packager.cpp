/*
 * Converts ZLMP message bodies between bytes and records. On the way in, ParseMessageBody picks a
 * Parse method by message type; for the JSON records that method calls a Decode function, which
 * binds the record's members in a small Field table and lets RecordDecoder fill them during one
 * streaming pass. Only a record that decoded without error reaches the owner's handler. On the way
 * out, the Package methods build an ordered JSON object and Dump turns it into bytes. Failures
 * travel as Error or Result values, including the JSON library's exceptions on encoding.
 */
#include "zlmp/zlmp_message_packager.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "logging/format.h"
#include "zlmp/zlmp_message.h"

namespace korva::zlmp {
namespace {

// Returned when a non-empty body holds no closing brace at all; text that has one but is malformed
// gets the decoder's own error instead.
const Error kErrInvalidJSONBody("body error (invalid json)");

// ---- decoding ----------------------------------------------------------------------

enum class FieldKind { kString, kInt64 };

// Ties a JSON key to a member of the record being decoded. The kind must match the real type
// behind target, because Assign casts the pointer without checking, and the record must outlive
// the parse.
struct Field {
  std::string_view key;
  FieldKind kind;
  void* target;        // std::string* or int64_t*
  bool exact = false;  // a value came under the exact key: other spellings no longer count
};

// Folds only A to Z, so "Stream_Name" equals "stream_name", while bytes outside ASCII must match
// exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<unsigned char>(a[i]);
    auto lb = static_cast<unsigned char>(b[i]);
    if (la >= 'A' && la <= 'Z') la = static_cast<unsigned char>(la + 32);
    if (lb >= 'A' && lb <= 'Z') lb = static_cast<unsigned char>(lb + 32);
    if (la != lb) return false;
  }
  return true;
}

// Streams the body once, filling the fields as keys go by. Works without a document
// tree so a large body from an inner server costs no more than one pass; nested values
// under unknown keys are skipped. Type errors are kept and reported only when the text
// is otherwise valid JSON, so a syntax error wins, as a strict reader would have it.
class RecordDecoder {
 public:
  using json = nlohmann::json;

  explicit RecordDecoder(std::span<Field> fields) : fields_(fields) {}

  // Parses strictly, so text after the first JSON value is a syntax error, and so is an empty
  // body. The checks run in order of precedence: syntax first, then the first type error. A
  // decoder serves one body, since depth_ and the stored errors are not reset here.
  Error Run(std::span<const uint8_t> body) {
    bool ok = json::sax_parse(body.begin(), body.end(), this, json::input_format_t::json, true, false);
    if (!ok && syntax_) return syntax_;
    if (type_) return type_;
    if (!ok) return Error("json: invalid input");
    return {};
  }

  // SAX interface.
  bool null() {
    // There is no return here, as there is in the other callbacks: TypeError only records, and
    // parsing goes on either way.
    if (AtTop()) TypeError("null");
    pending_ = nullptr;  // null leaves the field as it was
    return true;
  }
  bool boolean(bool) { return Scalar("bool"); }
  // The parser reports negative integers here and the others through number_unsigned, so the upper
  // range check is needed only there.
  bool number_integer(json::number_integer_t v) {
    if (AtTop()) return TypeError("number");
    if (Field* f = Take()) {
      if (f->kind != FieldKind::kInt64) return TypeErrorFor("number", *f);
      Assign(*f, static_cast<int64_t>(v));
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (AtTop()) return TypeError("number");
    if (Field* f = Take()) {
      if (f->kind != FieldKind::kInt64) return TypeErrorFor("number", *f);
      // The largest accepted value is 9223372036854775807; one more would turn negative in the
      // cast, so it is refused with the number in the error text.
      if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
        return TypeErrorFor("number " + std::to_string(v), *f);
      }
      Assign(*f, static_cast<int64_t>(v));
    }
    return true;
  }
  // An int64 field accepts no fraction or exponent, so 5.0 and 1e3 are refused although they are
  // whole. Integers too long for 64 bits also arrive here, because the parser falls back to
  // floating point for them.
  bool number_float(json::number_float_t, const json::string_t& text) {
    if (AtTop()) return TypeError("number");
    if (Field* f = Take()) return TypeErrorFor("number " + text, *f);
    return true;
  }
  bool string(json::string_t& v) {
    if (AtTop()) return TypeError("string");
    if (Field* f = Take()) {
      if (f->kind != FieldKind::kString) return TypeErrorFor("string", *f);
      Assign(*f, std::move(v));
    }
    return true;
  }
  // JSON text has no binary values; the parser's SAX interface requires the method all the same.
  bool binary(json::binary_t&) { return Scalar("binary"); }
  bool start_object(std::size_t) { return Open("object"); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_array() { return Close(); }
  // Chooses the field for the value that follows. An exact match is sought over all fields before
  // any case-insensitive one, and a value under an exact key then beats other spellings wherever
  // they stand: {"Role":1,"role":2,"ROLE":3} gives 2. Among equal spellings the last value wins.
  bool key(json::string_t& k) {
    // Keys of nested objects are ignored, so a "token" deeper in the body cannot fill the
    // top-level field.
    if (depth_ != 1 || !top_is_object_) return true;
    pending_ = nullptr;
    pending_exact_ = false;
    for (Field& f : fields_) {
      if (f.key == k) {
        pending_ = &f;
        pending_exact_ = true;
        return true;
      }
    }
    for (Field& f : fields_) {
      if (EqualFoldASCII(f.key, k)) {
        pending_ = &f;
        return true;
      }
    }
    return true;
  }
  // Returning false stops the parse, and Run then reports the text kept here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_ = Error(WithoutJSONInputQuote(ex.what()));  // a token is read as a string
    return false;
  }

 private:
  bool AtTop() const { return depth_ == 0; }
  // Hands out the pending field once, for a value directly inside the top object. Null means the
  // value belongs to an unknown key or sits deeper, and callers skip it. pending_exact_ stays as
  // it was, because Assign still needs it for this value.
  Field* Take() {
    if (depth_ != 1 || !top_is_object_) return nullptr;
    Field* f = pending_;
    pending_ = nullptr;
    return f;
  }
  // For kinds that no field accepts: a bound key is a type error, anything else is skipped.
  bool Scalar(const char* kind) {
    if (AtTop()) return TypeError(kind);
    if (Field* f = Take()) return TypeErrorFor(kind, *f);
    return true;
  }
  // A container is never a valid value for a field. With {"mode":{"x":1}} the error names mode,
  // and x is passed over at depth 2.
  bool Open(const char* kind) {
    if (AtTop()) {
      if (std::string_view(kind) == "object") {
        top_is_object_ = true;
      } else {
        TypeError(kind);
      }
    } else if (Field* f = Take()) {
      TypeErrorFor(kind, *f);
    }
    // Raised only after AtTop and Take have run, since both judge the container by the level it
    // stands in, not the one it opens.
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  void Assign(Field& f, int64_t v) {
    // A value under another spelling is dropped once the exact key has supplied one. The callers
    // check the kind first, so a dropped value of the wrong type still counts as an error.
    if (f.exact && !pending_exact_) return;
    if (pending_exact_) f.exact = true;
    *static_cast<int64_t*>(f.target) = v;
  }
  void Assign(Field& f, std::string&& v) {
    if (f.exact && !pending_exact_) return;
    if (pending_exact_) f.exact = true;
    *static_cast<std::string*>(f.target) = std::move(v);
  }
  bool TypeError(std::string_view kind) {
    // Only the first type error is kept; later ones do not replace it.
    if (!type_) type_ = Errorf("json: cannot unmarshal %s into a record", kind);
    return true;  // keep going: a later syntax error takes precedence
  }
  bool TypeErrorFor(std::string_view kind, const Field& f) {
    if (!type_) {
      type_ = Errorf("json: cannot unmarshal %s into field %s of type %s", kind, f.key,
                     f.kind == FieldKind::kString ? "string" : "int64");
    }
    return true;
  }

  std::span<Field> fields_;
  // Number of containers open at this point: 0 is outside the top value, 1 directly inside it.
  int depth_ = 0;
  // Stays false for a top-level array, whose elements also sit at depth 1 and must not be taken
  // for field values.
  bool top_is_object_ = false;
  // Field named by the latest key, until its value arrives; null when the key is unknown or the
  // value was taken.
  Field* pending_ = nullptr;
  bool pending_exact_ = false;
  Error syntax_;
  Error type_;
};

// Builds a fresh decoder for each body. On error the record may be partly filled, which is why the
// Decode functions return the error and not the record.
template <size_t N>
Error DecodeFields(std::span<const uint8_t> body, std::array<Field, N>& fields) {
  RecordDecoder d(fields);
  return d.Run(body);
}

// ---- encoding ----------------------------------------------------------------------

using ordered_json = nlohmann::ordered_json;

// Writes without whitespace, as in {"timeout":30}, and leaves non-ASCII characters as UTF-8. The
// strict handler makes the library throw on invalid UTF-8 in a string, which the catch turns into
// an Error for the caller.
Result<std::vector<uint8_t>> Dump(const ordered_json& j) {
  try {
    std::string s = j.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    return std::vector<uint8_t>(s.begin(), s.end());
  } catch (const ordered_json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

// ---- decoders ----------------------------------------------------------------------

Result<ZLMPMessageHandshakeReq> DecodeHandshakeReq(std::span<const uint8_t> body) {
  ZLMPMessageHandshakeReq r;
  // The pointers refer to the local record, which is complete before it is returned. A key missing
  // from the body is no error: {} yields empty strings and role 0.
  std::array<Field, 5> f{{{"mode", FieldKind::kString, &r.Mode},
                          {"stream_name", FieldKind::kString, &r.StreamName},
                          {"token", FieldKind::kString, &r.Token},
                          {"role", FieldKind::kInt64, &r.Role},
                          {"public_key", FieldKind::kString, &r.PublicKey}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

Result<ZLMPMessageHandshakeResp> DecodeHandshakeResp(std::span<const uint8_t> body) {
  ZLMPMessageHandshakeResp r;
  std::array<Field, 2> f{
      {{"result", FieldKind::kInt64, &r.Result}, {"public_key", FieldKind::kString, &r.PublicKey}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

Result<ZLMPMessageHeartbeatPing> DecodeHeartbeatPing(std::span<const uint8_t> body) {
  ZLMPMessageHeartbeatPing r;
  std::array<Field, 1> f{{{"timeout", FieldKind::kInt64, &r.Timeout}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

Result<ZLMPMessageHeartbeatPong> DecodeHeartbeatPong(std::span<const uint8_t> body) {
  ZLMPMessageHeartbeatPong r;
  std::array<Field, 1> f{{{"timeout", FieldKind::kInt64, &r.Timeout}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

Result<ZLMPMessageChangePlaySpeedReq> DecodeChangePlaySpeedReq(std::span<const uint8_t> body) {
  ZLMPMessageChangePlaySpeedReq r;
  // The speed must be a JSON string; a bare number is a type error.
  std::array<Field, 1> f{{{"speed", FieldKind::kString, &r.Speed}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

Result<ZLMPMessageSkipTimeReq> DecodeSkipTimeReq(std::span<const uint8_t> body) {
  ZLMPMessageSkipTimeReq r;
  // The time has to arrive quoted: a bare 1700000000000 fails with "cannot unmarshal number into
  // field start_time of type string".
  std::array<Field, 1> f{{{"start_time", FieldKind::kString, &r.StartTime}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

Result<ZLMPMessageEventNotify> DecodeEventNotify(std::span<const uint8_t> body) {
  ZLMPMessageEventNotify r;
  std::array<Field, 1> f{{{"event", FieldKind::kInt64, &r.Event}}};
  if (Error e = DecodeFields(body, f)) return e;
  return r;
}

// ---- building ----------------------------------------------------------------------

Result<std::vector<uint8_t>> ZLMPMessagePackager::PackageHandshakeReq(std::string_view mode,
                                                                      std::string_view streamName,
                                                                      std::string_view token, int64_t role,
                                                                      std::string_view publicKey) {
  // ordered_json writes keys in the order they are first assigned, so the order of these
  // statements is the order on the wire; the plain json type would sort them by name.
  ordered_json j;
  j["mode"] = mode;
  j["stream_name"] = streamName;
  j["token"] = token;
  j["role"] = role;
  j["public_key"] = publicKey;
  return Dump(j);
}

Result<std::vector<uint8_t>> ZLMPMessagePackager::PackageHandshakeResp(int64_t result,
                                                                       std::string_view publicKey) {
  ordered_json j;
  j["result"] = result;
  j["public_key"] = publicKey;
  return Dump(j);
}

Result<std::vector<uint8_t>> ZLMPMessagePackager::PackageHeartbeatPing(int64_t timeout) {
  ordered_json j;
  j["timeout"] = timeout;
  return Dump(j);
}

Result<std::vector<uint8_t>> ZLMPMessagePackager::PackageHeartbeatPong(int64_t timeout) {
  ordered_json j;
  j["timeout"] = timeout;
  return Dump(j);
}

Result<std::vector<uint8_t>> ZLMPMessagePackager::PackageEventNotify(int64_t event) {
  ordered_json j;
  j["event"] = event;
  return Dump(j);
}

// ---- parsing -----------------------------------------------------------------------

ZLMPMessageHeader ZLMPMessagePackager::ParseMessageHeader(std::span<const uint8_t> header) {
  // The namespace prefix is needed, as the bare name would find this method itself. Only the
  // pointer is passed on, so the length of the span goes unchecked.
  return zlmp::ParseMessageHeader(header.data());
}

Error ZLMPMessagePackager::ParseMessageBody(int64_t messageType, std::span<const uint8_t> body) const {
  // The two binary types leave before the trimming below, which would cut their payload at
  // whichever byte happens to equal a brace.
  if (messageType == ZLMP_MESSAGE_TYPE_FRAME_DATA) return ParseFrameData(body);
  if (messageType == ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD) return ParseMediaPassword(body);
  // An empty body skips the brace check. The JSON records then fail in the decoder, while playback
  // start and unknown types accept it.
  if (!body.empty()) {
    // Peers end their JSON with a NUL or CR LF now and then: everything after the last
    // closing brace is dropped.
    auto last = std::find(body.rbegin(), body.rend(), static_cast<uint8_t>('}'));
    if (last == body.rend()) return kErrInvalidJSONBody;
    // The distance from rend is the brace's index plus one. For {"a":1} followed by CR LF, the
    // brace has index 6, so 7 of the 9 bytes are kept.
    body = body.first(static_cast<size_t>(body.rend() - last));
  }
  switch (messageType) {
    case ZLMP_MESSAGE_TYPE_HANDSHAKE_REQ:
      return ParseHandshakeReq(body);
    case ZLMP_MESSAGE_TYPE_HANDSHAKE_RES:
      return ParseHandshakeResp(body);
    case ZLMP_MESSAGE_TYPE_CMD_CHANGE_PLAY_SPEED:
      return ParseChangeSpeedReq(body);
    case ZLMP_MESSAGE_TYPE_CMD_SKIP_TIME:
      return ParseSkipTimeReq(body);
    case ZLMP_MESSAGE_TYPE_CMD_PLAYBACK_START:
      return ParsePlaybackStartReq(body);
    case ZLMP_MESSAGE_TYPE_HEARTBEAT_PING:
      return ParseHeartbeatPing(body);
    case ZLMP_MESSAGE_TYPE_HEARTBEAT_PONG:
      return ParseHeartbeatPong(body);
    default:
      // A type without a case is accepted without calling a handler, so a peer sending one does
      // not cause an error.
      return {};
  }
}

Error ZLMPMessagePackager::ParseHandshakeReq(std::span<const uint8_t> body) const {
  auto r = DecodeHandshakeReq(body);
  if (!r.ok()) return r.error();
  // An unset handler counts as success; the test is needed because calling an empty std::function
  // throws.
  return HandleHandshakeReq ? HandleHandshakeReq(r.value()) : Error();
}

Error ZLMPMessagePackager::ParseHandshakeResp(std::span<const uint8_t> body) const {
  auto r = DecodeHandshakeResp(body);
  if (!r.ok()) return r.error();
  // A body that cannot be decoded has already returned its error above; only the handler's result
  // is discarded.
  if (HandleHandshakeResp) (void)HandleHandshakeResp(r.value());
  return {};
}

Error ZLMPMessagePackager::ParseHeartbeatPing(std::span<const uint8_t> body) const {
  auto r = DecodeHeartbeatPing(body);
  if (!r.ok()) return r.error();
  return HandleHeartbeatPing ? HandleHeartbeatPing(r.value()) : Error();
}

Error ZLMPMessagePackager::ParseHeartbeatPong(std::span<const uint8_t> body) const {
  auto r = DecodeHeartbeatPong(body);
  if (!r.ok()) return r.error();
  if (HandleHeartbeatPong) (void)HandleHeartbeatPong(r.value());
  return {};
}

Error ZLMPMessagePackager::ParseChangeSpeedReq(std::span<const uint8_t> body) const {
  auto r = DecodeChangePlaySpeedReq(body);
  if (!r.ok()) return r.error();
  return HandleChangePlaySpeed ? HandleChangePlaySpeed(r.value()) : Error();
}

Error ZLMPMessagePackager::ParseSkipTimeReq(std::span<const uint8_t> body) const {
  auto r = DecodeSkipTimeReq(body);
  if (!r.ok()) return r.error();
  if (HandleSkipTime) (void)HandleSkipTime(r.value());
  return {};
}

// The body is not decoded, so its contents do not matter beyond the brace check in
// ParseMessageBody.
Error ZLMPMessagePackager::ParsePlaybackStartReq(std::span<const uint8_t>) const {
  if (!HandlePlaybackStartReq) return {};
  ZLMPMessagePlaybackStartReq r;
  return HandlePlaybackStartReq(r);
}

Error ZLMPMessagePackager::ParseFrameData(std::span<const uint8_t> body) const {
  if (!HandleFrameData) return {};
  // Wraps the received bytes without copying them.
  ZLMPMessageFrameData r{body};
  return HandleFrameData(r);
}

Error ZLMPMessagePackager::ParseMediaPassword(std::span<const uint8_t> body) const {
  ZLMPMessageMediaPassword r{body};
  if (HandleMediaPassword) (void)HandleMediaPassword(r);
  return {};
}

}  // namespace korva::zlmp
