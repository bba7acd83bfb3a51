/*
 * Compares the bodies made by ZLMPMessagePackager's Package functions with exact text, and the
 * output of the message builders with exact bytes. ParseMessageBody is judged by the handler it
 * runs and the error it gives back: Wired() fills a packager with handlers that note their calls
 * in a Seen, which the tests then read. The Decode functions are tested on their own for key
 * matching and type errors, and once more behind ParseMessageBody to show that decoded fields
 * reach a handler.
 */
#include "zlmp/zlmp_message_packager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zlmp/zlmp_message.h"

namespace korva::zlmp {
namespace {

using Bytes = std::vector<uint8_t>;

// The span borrows the string's characters, so the string must outlive it; a temporary passed as
// an argument lasts until the call is over.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string AsText(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(PackageTest, BodiesAreCompactWithKeysInWireOrder) {
  const std::string pem = "-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n";
  struct Case {
    Result<Bytes> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ZLMPMessagePackager::PackageHandshakeReq("live", "main", "a.b.c", 1, pem),
       R"({"mode":"live","stream_name":"main","token":"a.b.c","role":1,"public_key":"-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n"})"},
      {ZLMPMessagePackager::PackageHandshakeReq("", "", "", 0, ""),
       R"({"mode":"","stream_name":"","token":"","role":0,"public_key":""})"},
      {ZLMPMessagePackager::PackageHandshakeReq("vod", "q\"\\/\t\x01", "t", -7, "k"),
       R"({"mode":"vod","stream_name":"q\"\\/\t\u0001","token":"t","role":-7,"public_key":"k"})"},
      {ZLMPMessagePackager::PackageHandshakeResp(0, pem),
       R"({"result":0,"public_key":"-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n"})"},
      {ZLMPMessagePackager::PackageHeartbeatPing(0), R"({"timeout":0})"},
      {ZLMPMessagePackager::PackageHeartbeatPong(30), R"({"timeout":30})"},
      {ZLMPMessagePackager::PackageHeartbeatPong(-9223372036854775807 - 1),
       R"({"timeout":-9223372036854775808})"},
      {ZLMPMessagePackager::PackageEventNotify(774), R"({"event":774})"},
      {ZLMPMessagePackager::PackageEventNotify(786), R"({"event":786})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.want << ": " << c.got.error().text();
    EXPECT_EQ(AsText(c.got.value()), c.want);
  }
}

TEST(PackageTest, InvalidUTF8IsTheEncodersError) {
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8. The encoder's failure has to come back inside
  // the Result, with no exception and no substituted character.
  auto r = ZLMPMessagePackager::PackageHandshakeReq("live", "main", "\xff\xfe", 1, "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("invalid UTF-8"), std::string::npos) << r.error().text();
}

TEST(PackageTest, MessageBuilderWritesHeaderAndBody) {
  const Bytes body = {'{', '}'};
  // Two bytes of type and four of body length come first, both big-endian. The length counts the
  // body alone: 2 here, 0 for an empty body.
  EXPECT_EQ(BuildMessage(0x0401, body).value(), (Bytes{0x04, 0x01, 0, 0, 0, 2, '{', '}'}));
  EXPECT_EQ(BuildMessage(0x0209, {}).value(), (Bytes{0x02, 0x09, 0, 0, 0, 0}));

  uint8_t out[8];
  auto n = BuildMessageInto(out, 0x0312, body);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 8u);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x03, 0x12, 0, 0, 0, 2, '{', '}'}));
  // Six header bytes and two of body need 8, one more than this span offers.
  EXPECT_EQ(BuildMessageInto(std::span<uint8_t>(out, 7), 1, body).error().text(),
            "message buffer too small, 7 < 8 bytes");

  // Both values have their top bit set, so reading either as a signed number would show.
  const ZLMPMessageHeader h =
      ZLMPMessagePackager::ParseMessageHeader(Bytes{0xAB, 0xCD, 0x80, 0x00, 0x00, 0x01});
  EXPECT_EQ(h.type, 0xABCD);
  EXPECT_EQ(h.bodyLength, 0x80000001u);
}

// Which handler ran, with what.
struct Seen {
  std::vector<std::string> calls;
  ZLMPMessageHandshakeReq req;
  ZLMPMessageHandshakeResp resp;
  // Starts at -1 so that a decoded timeout of 0 can be told from a handler that did not run.
  int64_t ping = -1;
  int64_t pong = -1;
  std::string speed;
  std::string startTime;
  Bytes frame;
  Bytes password;
};

// The handlers hold a reference to `s`, so it must outlive the returned packager. Without
// `handlerResult` they return an empty Error, which means success. Each call is noted before `ret`
// is returned, so a failing handler is counted too.
ZLMPMessagePackager Wired(Seen& s, std::optional<Error> handlerResult = std::nullopt) {
  Error ret = handlerResult.value_or(Error());
  ZLMPMessagePackager p;
  p.HandleHandshakeReq = [&s, ret](ZLMPMessageHandshakeReq& r) {
    s.calls.push_back("HandshakeReq");
    s.req = r;
    return ret;
  };
  p.HandleHandshakeResp = [&s, ret](ZLMPMessageHandshakeResp& r) {
    s.calls.push_back("HandshakeResp");
    s.resp = r;
    return ret;
  };
  p.HandleHeartbeatPing = [&s, ret](ZLMPMessageHeartbeatPing& r) {
    s.calls.push_back("HeartbeatPing");
    s.ping = r.Timeout;
    return ret;
  };
  p.HandleHeartbeatPong = [&s, ret](ZLMPMessageHeartbeatPong& r) {
    s.calls.push_back("HeartbeatPong");
    s.pong = r.Timeout;
    return ret;
  };
  p.HandleChangePlaySpeed = [&s, ret](ZLMPMessageChangePlaySpeedReq& r) {
    s.calls.push_back("ChangePlaySpeed");
    s.speed = r.Speed;
    return ret;
  };
  p.HandleSkipTime = [&s, ret](ZLMPMessageSkipTimeReq& r) {
    s.calls.push_back("SkipTime");
    s.startTime = r.StartTime;
    return ret;
  };
  p.HandlePlaybackStartReq = [&s, ret](ZLMPMessagePlaybackStartReq&) {
    s.calls.push_back("PlaybackStartReq");
    return ret;
  };
  p.HandleFrameData = [&s, ret](ZLMPMessageFrameData& r) {
    s.calls.push_back("FrameData");
    s.frame.assign(r.Frame.begin(), r.Frame.end());
    return ret;
  };
  p.HandleMediaPassword = [&s, ret](ZLMPMessageMediaPassword& r) {
    s.calls.push_back("MediaPassword");
    s.password.assign(r.Password.begin(), r.Password.end());
    return ret;
  };
  return p;
}

TEST(ParseMessageBodyTest, RoutesAndCutsAfterTheLastBrace) {
  struct Case {
    const char* name;
    int64_t type;
    std::string body;
    std::string error;    // empty: success; otherwise a part of the error text
    std::string handler;  // the one handler expected to run, or empty
  };
  const std::string hs = R"({"mode":"vod","stream_name":"s","token":"tk","role":1,"public_key":"pk"})";
  // A body that is not empty needs a '}' here, even for an unknown type, and what follows the last
  // '}' is dropped before decoding. So a NUL or CR LF after the object does no harm, while in the
  // last case the x stands before the last brace, is kept and fails as JSON. An empty body skips
  // the brace check: 0x020B accepts it, but for a ping the decoder reports the end of input. The
  // NUL is added with std::string(1, '\0') because a plain literal would end at it.
  const std::vector<Case> cases = {
      {"handshake", 0x0001, hs, "", "HandshakeReq"},
      {"handshake then NUL", 0x0001, hs + std::string(1, '\0'), "", "HandshakeReq"},
      {"handshake then CR LF", 0x0001, hs + "\r\n", "", "HandshakeReq"},
      {"leading white space", 0x0401, " \t\r\n{\"timeout\":15}", "", "HeartbeatPing"},
      {"handshake response", 0x0002, R"({"result":0,"public_key":"k"})", "", "HandshakeResp"},
      {"pong", 0x0402, R"({"timeout":0})", "", "HeartbeatPong"},
      {"speed", 0x0201, R"({"speed":"2.0"})", "", "ChangePlaySpeed"},
      {"skip time", 0x0205, R"({"start_time":"1700000000000"})", "", "SkipTime"},
      {"playback start, empty", 0x020B, "", "", "PlaybackStartReq"},
      {"playback start, body not read", 0x020B, "not json at all }", "", "PlaybackStartReq"},
      {"playback start without brace", 0x020B, "x", "body error (invalid json)", ""},
      {"relayed type without brace", 0x0101, "abc", "body error (invalid json)", ""},
      {"live I-frame request without brace", 0x0209, "\r\n", "body error (invalid json)", ""},
      {"unknown type without brace", 0x7777, "x", "body error (invalid json)", ""},
      {"relayed type, empty", 0x0101, "", "", ""},
      {"relayed type, not parsed past the brace check", 0x0301, "no json but }", "", ""},
      {"trace text", 0x0003, "{\"a\":1}\r\n{\"b\":2}\r\n" + std::string(1, '\0'), "", ""},
      {"ping, empty body", 0x0401, "", "unexpected end of input", ""},
      {"handshake, empty body", 0x0001, "", "unexpected end of input", ""},
      {"ping, syntax error", 0x0401, "{\"timeout\":}", "syntax error", ""},
      {"two values", 0x0401, "{} {}", "syntax error", ""},
      {"text after the object", 0x0001, R"({"mode":"live"} x})", "syntax error", ""},
  };
  for (const Case& c : cases) {
    Seen s;
    ZLMPMessagePackager p = Wired(s);
    Error e = p.ParseMessageBody(c.type, AsBytes(c.body));
    // An Error converts to true when it holds an error, so EXPECT_FALSE stands for success.
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
    } else {
      EXPECT_NE(e.text().find(c.error), std::string::npos) << c.name << ": " << e.text();
    }
    // Comparing the whole list also catches a second handler, or one that ran although the body
    // was refused.
    EXPECT_EQ(s.calls, c.handler.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.handler})
        << c.name;
  }
}

TEST(ParseMessageBodyTest, BinaryBodiesPassByteForByte) {
  // There is a '{' but no '}' in these bytes, so the brace check would refuse them if binary types
  // ever went through it.
  const Bytes junk = {0x00, 0xFF, '{', 0x0D, 0x0A, 0x00, 0x80};
  Seen s;
  ZLMPMessagePackager p = Wired(s);
  EXPECT_FALSE(p.ParseMessageBody(ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, junk));
  EXPECT_FALSE(p.ParseMessageBody(ZLMP_MESSAGE_TYPE_FRAME_DATA, junk));
  // An empty password still reaches the handler and replaces the one stored by the first call,
  // hence the empty `password` and the third entry in `calls`.
  EXPECT_FALSE(p.ParseMessageBody(ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, {}));
  EXPECT_EQ(s.password, Bytes{});
  EXPECT_EQ(s.frame, junk);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"MediaPassword", "FrameData", "MediaPassword"}));

  ZLMPMessagePackager bare;  // no handlers at all
  // Without a handler a binary body is accepted and dropped.
  EXPECT_FALSE(bare.ParseMessageBody(ZLMP_MESSAGE_TYPE_FRAME_DATA, junk));
  EXPECT_FALSE(bare.ParseMessageBody(ZLMP_MESSAGE_TYPE_MEDIA_PASSWORD, junk));
  // JSON bodies are decoded even with no handler.
  EXPECT_TRUE(bare.ParseMessageBody(ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, AsBytes("{\"timeout\":\"1\"}")));
  EXPECT_TRUE(bare.ParseMessageBody(ZLMP_MESSAGE_TYPE_HEARTBEAT_PING, {}));
}

TEST(ParseMessageBodyTest, HandlerErrorsReturnedOrDropped) {
  struct Case {
    int64_t type;
    std::string body;
    bool returned;
  };
  // `returned` tells whether the handler's error comes out of ParseMessageBody. For 0x0002,
  // 0x0402, 0x0205 and 0x0103 the caller sees success, so a handler of these types cannot report a
  // failure through its return value.
  const std::vector<Case> cases = {
      {0x0001, R"({"mode":"live"})", true},
      {0x0002, R"({"result":0})", false},
      {0x0401, R"({"timeout":1})", true},
      {0x0402, R"({"timeout":1})", false},
      {0x0201, R"({"speed":"1"})", true},
      {0x0205, R"({"start_time":"1"})", false},
      {0x020B, "", true},
      {0x0102, "zav", true},
      {0x0103, "secret", false},
  };
  for (const Case& c : cases) {
    Seen s;
    ZLMPMessagePackager p = Wired(s, Error("handler says no"));
    Error e = p.ParseMessageBody(c.type, AsBytes(c.body));
    // The handler has run once either way, so an empty text below means a dropped error and not a
    // skipped call.
    EXPECT_EQ(s.calls.size(), 1u) << c.type;
    EXPECT_EQ(e.text(), c.returned ? "handler says no" : "") << c.type;
  }
}

TEST(DecodeTest, KeysMatchExactlyFirstThenInAnyLetterCase) {
  struct Case {
    const char* name;
    std::string body;
    std::string mode;
    int64_t role;
  };
  // Only the top level is matched, so the `mode` inside `x` does not count. An exact key beats
  // other spellings wherever it stands: of `Mode`, `mode` and `MoDe` the middle one wins and gives
  // vod. A key that is missing or null leaves the record's initial value, an empty string or 0.
  const std::vector<Case> cases = {
      {"other letter case", R"({"MODE":"live","Role":2})", "live", 2},
      {"exact key wins, exact first", R"({"mode":"vod","MODE":"live"})", "vod", 0},
      {"exact key wins, exact last", R"({"Mode":"live","mode":"vod","MoDe":"talk"})", "vod", 0},
      {"without the exact key the last spelling counts", R"({"Mode":"live","MODE":"talk"})", "talk", 0},
      {"duplicate exact keys: the last", R"({"mode":"live","mode":"vod"})", "vod", 0},
      {"unknown keys of any type are skipped",
       R"({"x":{"mode":"no","role":"bad"},"y":[1,{"a":[]}],"z":1.5,"w":true,"mode":"live","role":9})", "live",
       9},
      {"null leaves the field as it is", R"({"mode":null,"role":null})", "", 0},
      {"largest and smallest int64", R"({"role":9223372036854775807})", "", 9223372036854775807},
      {"negative", R"({"role":-9223372036854775808})", "", -9223372036854775807 - 1},
      {"escapes are decoded", R"({"mode":"l\u0069ve\n"})", "live\n", 0},
  };
  for (const Case& c : cases) {
    auto r = DecodeHandshakeReq(AsBytes(c.body));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Mode, c.mode) << c.name;
    EXPECT_EQ(r->Role, c.role) << c.name;
  }
}

TEST(DecodeTest, WrongTypesAreRefused) {
  struct Case {
    std::string body;
    std::string error;
  };
  // An int64 is judged by how the number is written: 1.0 and 1e3 are whole, yet refused.
  // 9223372036854775808 is one above the largest int64 and -9223372036854775809 one below the
  // smallest; neither may wrap or be clamped. The message names the field by the record's own key,
  // so `MODE` is reported as mode. A null is skipped as a field's value but refused as the whole
  // body.
  const std::vector<Case> cases = {
      {R"({"role":"1"})", "json: cannot unmarshal string into field role of type int64"},
      {R"({"role":1.5})", "json: cannot unmarshal number 1.5 into field role of type int64"},
      {R"({"role":1.0})", "json: cannot unmarshal number 1.0 into field role of type int64"},
      {R"({"role":1e3})", "json: cannot unmarshal number 1e3 into field role of type int64"},
      {R"({"role":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field role of type int64"},
      {R"({"role":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field role of type int64"},
      {R"({"role":true})", "json: cannot unmarshal bool into field role of type int64"},
      {R"({"mode":7})", "json: cannot unmarshal number into field mode of type string"},
      {R"({"MODE":[]})", "json: cannot unmarshal array into field mode of type string"},
      {R"({"token":{}})", "json: cannot unmarshal object into field token of type string"},
      // A wrong type under a spelling that loses to the exact key is still an error.
      {R"({"mode":"live","Mode":1})", "json: cannot unmarshal number into field mode of type string"},
      {R"([1])", "json: cannot unmarshal array into a record"},
      {R"("live")", "json: cannot unmarshal string into a record"},
      {R"(null)", "json: cannot unmarshal null into a record"},
  };
  for (const Case& c : cases) {
    auto r = DecodeHandshakeReq(AsBytes(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text(), c.error) << c.body;
  }
  // A syntax error anywhere wins over a type error before it.
  auto r = DecodeHandshakeReq(AsBytes(R"({"role":"x",})"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("syntax error"), std::string::npos) << r.error().text();
}

TEST(DecodeTest, PackagedBodiesDecodeBack) {
  // The key holds line breaks and quotes, so escaping on the way out and decoding on the way back
  // have to agree.
  auto body =
      ZLMPMessagePackager::PackageHandshakeReq("talk", "sub", "a.b.c", 1, "-----BEGIN X-----\n\"q\"\n");
  auto r = DecodeHandshakeReq(body.value());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Mode, "talk");
  EXPECT_EQ(r->StreamName, "sub");
  EXPECT_EQ(r->Token, "a.b.c");
  EXPECT_EQ(r->Role, 1);
  EXPECT_EQ(r->PublicKey, "-----BEGIN X-----\n\"q\"\n");
  EXPECT_EQ(DecodeEventNotify(ZLMPMessagePackager::PackageEventNotify(774).value())->Event, 774);
  EXPECT_EQ(DecodeHandshakeResp(ZLMPMessagePackager::PackageHandshakeResp(0, "k").value())->PublicKey, "k");
}

TEST(DecodeTest, HandshakeFieldsReachTheHandler) {
  Seen s;
  ZLMPMessagePackager p = Wired(s);
  const std::string body =
      R"({"Mode":"download","STREAM_NAME":"x","token":"t","role":3,"public_key":"k","extra":1})";
  // The CR LF has to be cut by ParseMessageBody, and the decoder has to match two keys in other
  // letter case and skip `extra`, before the handler gets the record.
  ASSERT_FALSE(p.ParseMessageBody(1, AsBytes(body + "\r\n")));
  EXPECT_EQ(s.req.Mode, "download");
  EXPECT_EQ(s.req.StreamName, "x");
  EXPECT_EQ(s.req.Token, "t");
  EXPECT_EQ(s.req.Role, 3);
  EXPECT_EQ(s.req.PublicKey, "k");
  ASSERT_FALSE(p.ParseMessageBody(0x0205, AsBytes(R"({"start_time":"1700000000123"})")));
  EXPECT_EQ(s.startTime, "1700000000123");
  ASSERT_FALSE(p.ParseMessageBody(0x0401, AsBytes(R"({"TimeOut":25})")));
  EXPECT_EQ(s.ping, 25);
}

}  // namespace
}  // namespace korva::zlmp
