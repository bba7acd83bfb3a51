/*
 * Checks that play tokens are written and read as JWTs with the expected claims, claim order and
 * error texts. Small builders fill one request record per play mode, and creator() and parser()
 * hand out objects whose clock is pinned, so expiry can be tested to the second. The creator tests
 * look into the token with the JWT codec, while the parser tests start from goodClaims(), change a
 * few claims and sign the result with tokenWith(), so neither side hides a mistake of the other.
 * The last two tests bring in PyJWT as a peer, once as the signer and once as the verifier.
 */
#include "playurl/play_token.h"

#include <gtest/gtest.h>

#include <vector>

#include "../crypto/jwt_peer_util.h"
#include "crypto/jwt.h"

namespace korva::playurl {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kT = 1800000000;  // the fixed "now" of these tests
// Nothing in these tests changes it; a test that needs a later time installs a clock that adds to
// it.
system_clock::time_point gNow{seconds(kT)};
system_clock::time_point fixedNow() {
  return gNow;
}

// HMAC uses one key for both directions, so this both signs and verifies.
const std::string kKey = "paas-stream-key";

// A template because the records of the modes are separate types that share these field names. The
// record goes in and out by value, so a builder can add the fields of its own mode afterwards.
template <class Rec>
Rec basic(Rec r) {
  r.DeviceID = "dev1";
  r.ChannelID = 3;
  r.AccessProtocol = "gb28181";
  r.LinkKey = "lk";
  r.InnerAddr = "10.0.0.9:9000";
  r.UserID = "u1";
  r.TenantID = "t1";
  // Ends up in the token info but not in the token: the exact claim lists below hold no
  // max_play_duration.
  r.MaxPlayDuration = 600;
  return r;
}

// Sets the record of its own mode and leaves the others unset, as the other builders do.
URLRequestParams liveRequest() {
  URLRequestParams p;
  p.PlayMode = "live";
  auto r = basic(LiveURLRequestParams{});
  r.StreamType = 1;
  p.LiveParams = r;
  return p;
}

// Fills the time range and the file fields whatever the type is, so the claims found in a token
// show what the creator chose by type and not what the request happened to hold.
URLRequestParams vodRequest(const std::string& type) {
  URLRequestParams p;
  p.PlayMode = "vod";
  auto r = basic(VodURLRequestParams{});
  r.VodType = type;
  r.StartTime = "s";
  r.EndTime = "e";
  r.FilePath = "f.mp4";
  r.StartPos = 7;
  p.VodParams = r;
  return p;
}

URLRequestParams downloadRequest(const std::string& type) {
  URLRequestParams p;
  p.PlayMode = "download";
  auto r = basic(DownloadURLRequestParams{});
  r.DownloadType = type;
  r.StartTime = "s";
  r.EndTime = "e";
  r.FilePath = "f.mp4";
  r.StartPos = 7;
  p.DownloadParams = r;
  return p;
}

// Talk adds no fields to the shared ones, and its token accordingly holds just the common claims.
URLRequestParams talkRequest() {
  URLRequestParams p;
  p.PlayMode = "talk";
  p.TalkParams = basic(TalkURLRequestParams{});
  return p;
}

// The claim names of a token, in the order they were written.
std::vector<std::string> claimNames(const std::string& token) {
  // The payload lies between the first and the last dot. In "aa.bbb.cc" they are at 2 and 6, so it
  // starts at 3 and is 6 - 2 - 1 = 3 characters long.
  const auto d1 = token.find('.'), d2 = token.rfind('.');
  // ordered_json keeps the written order; plain json would sort the names and hide a change of
  // order.
  auto payload = ordered_json::parse(*crypto::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1)));
  std::vector<std::string> names;
  for (auto& [k, v] : payload.items()) names.push_back(k);
  return names;
}

JWTPlayTokenCreator creator() {
  JWTPlayTokenCreator c;
  c.now = fixedNow;
  return c;
}
JWTPlayTokenParser parser() {
  JWTPlayTokenParser p;
  p.now = fixedNow;
  return p;
}

TEST(JWTPlayTokenCreator, ClaimsPerMode) {
  // In the order the creator writes them. The time or file modes put "type" in front and their own
  // claims behind.
  const std::vector<std::string> common = {"device_id",   "channel_id", "expire_time", "inner_addr",
                                           "access_mode", "link_key",   "tenant_id",   "user_id"};
  // Takes `front` by value and appends to that copy, so the shared list stays as it is for the
  // next row.
  auto with = [](std::vector<std::string> front, std::vector<std::string> mid,
                 std::vector<std::string> back) {
    front.insert(front.end(), mid.begin(), mid.end());
    front.insert(front.end(), back.begin(), back.end());
    return front;
  };
  struct Case {
    URLRequestParams req;
    std::vector<std::string> names;
  };
  // Live is spelled out because stream_type stands inside the common claims, after channel_id. The
  // creator matches "time" exactly: "TIME" and an empty type both get the file claims, whereas the
  // parser ignores case in the type.
  const Case cases[] = {
      {liveRequest(),
       {"device_id", "channel_id", "stream_type", "expire_time", "inner_addr", "access_mode", "link_key",
        "tenant_id", "user_id"}},
      {vodRequest("time"), with({"type"}, common, {"start_time", "end_time"})},
      {vodRequest("TIME"), with({"type"}, common, {"file", "start_pos"})},
      {vodRequest(""), with({"type"}, common, {"file", "start_pos"})},
      {downloadRequest("time"), with({"type"}, common, {"start_time", "end_time"})},
      {downloadRequest("file"), with({"type"}, common, {"file", "start_pos"})},
      {talkRequest(), common},
  };
  for (const auto& c : cases) {
    auto made = creator().Create(c.req, kKey);
    ASSERT_TRUE(made.ok()) << made.error().text();
    const auto& tok = made.value().Token;
    EXPECT_EQ(claimNames(tok), c.names) << c.req.PlayMode;
    auto claims = crypto::JwtVerifyHMAC(tok, kKey, kT).value();
    // A token lives 180 seconds from creation, here until 1800000180, and the 600 of
    // MaxPlayDuration has no part in it.
    EXPECT_EQ(claims["expire_time"], kT + 180);
    EXPECT_EQ(claims["channel_id"], 3);
    EXPECT_EQ(claims["device_id"], "dev1");
    EXPECT_EQ(claims["link_key"], "lk");
    // Compares the header as text, so the order of its fields and the absence of spaces are fixed
    // too.
    EXPECT_EQ(*crypto::Base64UrlDecode(tok.substr(0, tok.find('.'))), R"({"alg":"HS256","typ":"JWT"})");
    if (c.req.PlayMode == "live") {
      EXPECT_EQ(claims["stream_type"], 1);
    }
    // Present in the rows with file claims; the time, live and talk rows skip this check.
    if (claims.contains("start_pos")) {
      EXPECT_EQ(claims["start_pos"], 7);
    }
  }
}

TEST(JWTPlayTokenCreator, TokenInfoFromRequest) {
  auto live = creator().Create(liveRequest(), kKey).value().Info;
  EXPECT_EQ(live.DeviceID, "dev1");
  EXPECT_EQ(live.ChannelID, 3);
  // The request has no device address to give, so the field stays empty; the parser fills it from
  // the device_ip claim.
  EXPECT_EQ(live.DeviceIP, "");
  EXPECT_EQ(live.AccessProtocol, "gb28181");
  EXPECT_EQ(live.StreamInnerAddr, "10.0.0.9:9000");
  EXPECT_EQ(live.UserID, "u1");
  EXPECT_EQ(live.TenantID, "t1");
  EXPECT_EQ(live.MaxPlayDuration, 600);
  EXPECT_EQ(live.Live.StreamType, 1);
  EXPECT_EQ(live.Vod.PlaybackType, "");

  auto vod = creator().Create(vodRequest("time"), kKey).value().Info;
  EXPECT_EQ(vod.Vod.PlaybackType, "time");
  EXPECT_EQ(vod.Vod.FilePath, "f.mp4");  // all five fields, whatever the type
  EXPECT_EQ(vod.Vod.StartPos, 7);
  // Only the part that belongs to the request's mode is filled, although the download part has the
  // same fields.
  EXPECT_EQ(vod.Download.PlaybackType, "");
  auto dl = creator().Create(downloadRequest("file"), kKey).value().Info;
  EXPECT_EQ(dl.Download.PlaybackType, "file");
  EXPECT_EQ(dl.Download.StartTime, "s");
  EXPECT_EQ(dl.Vod.FilePath, "");
}

TEST(JWTPlayTokenCreator, InnerUrlAndModeErrors) {
  auto req = liveRequest();
  req.LiveParams->InnerUrl = "zlmp://10.0.0.1:9000/live/dev1?token=abc";
  auto made = creator().Create(req, kKey);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().Token, "abc");  // passed on as it is, not signed
  // The address still comes from the request's InnerAddr, ending in .9, and not from the host of
  // the inner URL, ending in .1.
  EXPECT_EQ(made.value().Info.StreamInnerAddr, "10.0.0.9:9000");

  struct Case {
    std::string inner;
    std::string err;
  };
  // No query at all, a query without a token value, and a URL that does carry a token but is plain
  // http.
  for (const auto& c : std::vector<Case>{{"zlmp://10.0.0.1:9000/live/dev1", "invalid inner url"},
                                         {"zlmp://10.0.0.1:9000/live/dev1?tok", "invalid inner url"},
                                         {"http://10.0.0.1/x?token=abc", "invalid inner url"}}) {
    req.LiveParams->InnerUrl = c.inner;
    EXPECT_EQ(creator().Create(req, kKey).error().text(), c.err) << c.inner;
  }

  // The live record is present, so the unknown mode alone causes the error; the next case is the
  // reverse, a known mode without its record.
  URLRequestParams playback = liveRequest();
  playback.PlayMode = "playback";
  EXPECT_EQ(creator().Create(playback, kKey).error().text(), "unsupported play mode");
  URLRequestParams empty;
  empty.PlayMode = "live";  // the mode's record is missing (a malformed stored request)
  EXPECT_EQ(creator().Create(empty, kKey).error().text(), "no request params for play mode");
}

// A token with exactly these claims, signed as a peer would.
std::string tokenWith(const json& claims, const std::string& key = kKey) {
  // The round trip through text turns sorted json into the ordered type the signer is given. The
  // claims are therefore signed in alphabetical order, which the parser must not mind.
  return crypto::JwtSignHS256(key, ordered_json::parse(claims.dump())).value();
}

// Holds the claims of live and of file playback together, so one base serves each mode and a test
// changes just what it is about. The expiry is the last second that is still valid, and start_time
// and end_time are left out so that a time type fails without them.
json goodClaims() {
  return {{"expire_time", kT},
          {"device_id", "dev1"},
          {"channel_id", 3},
          {"user_id", "u1"},
          {"device_ip", "1.2.3.4"},
          {"access_mode", "am"},
          {"inner_addr", "10.0.0.9:9000"},
          {"tenant_id", "t1"},
          {"max_play_duration", 60.9},
          {"stream_type", 2},
          {"type", "file"},
          {"file", "a.mp4"},
          {"start_pos", 5}};
}

TEST(JWTPlayTokenParser, ReadsEveryClaim) {
  auto info = parser().ParseToken("live", tokenWith(goodClaims()), kKey);
  ASSERT_TRUE(info.ok()) << info.error().text();
  const auto& i = info.value();
  EXPECT_EQ(i.DeviceID, "dev1");
  EXPECT_EQ(i.ChannelID, 3);
  EXPECT_EQ(i.UserID, "u1");
  EXPECT_EQ(i.DeviceIP, "1.2.3.4");
  EXPECT_EQ(i.AccessProtocol, "am");
  EXPECT_EQ(i.StreamInnerAddr, "10.0.0.9:9000");
  EXPECT_EQ(i.TenantID, "t1");
  EXPECT_EQ(i.MaxPlayDuration, 60);  // fraction dropped
  EXPECT_EQ(i.Live.StreamType, 2);
  // The mode passed in decides which part is filled, not the claims present: the token has type,
  // file and start_pos, yet a live parse leaves Vod empty.
  EXPECT_EQ(i.Vod.PlaybackType, "");

  auto vod = parser().ParseToken("vod", tokenWith(goodClaims()), kKey).value();
  EXPECT_EQ(vod.Vod.PlaybackType, "file");
  EXPECT_EQ(vod.Vod.FilePath, "a.mp4");
  EXPECT_EQ(vod.Vod.StartPos, 5);
  EXPECT_EQ(vod.Live.StreamType, 0);
  // Both spellings of the mode fill the same Download part.
  for (const char* mode : {"download", "down"}) {
    auto dl = parser().ParseToken(mode, tokenWith(goodClaims()), kKey).value();
    EXPECT_EQ(dl.Download.FilePath, "a.mp4") << mode;
    EXPECT_EQ(dl.Vod.FilePath, "");
  }
}

TEST(JWTPlayTokenParser, ExpiryAtTheCurrentSecond) {
  json c = goodClaims();
  c["expire_time"] = kT;
  EXPECT_TRUE(parser().ParseToken("live", tokenWith(c), kKey).ok());
  c["expire_time"] = kT - 1;
  EXPECT_EQ(parser().ParseToken("live", tokenWith(c), kKey).error().text(), "invalid token: expired");
  c["expire_time"] = kT + 0.9;  // whole part only
  EXPECT_TRUE(parser().ParseToken("live", tokenWith(c), kKey).ok());
  // Cut to 1799999999, one second before now. Rounding to the nearest second would give 1800000000
  // and let the token through.
  c["expire_time"] = kT - 0.1;
  EXPECT_EQ(parser().ParseToken("live", tokenWith(c), kKey).error().text(), "invalid token: expired");
  // The same token one second later.
  c["expire_time"] = kT;
  const auto tok = tokenWith(c);
  auto later = parser();
  // A token is valid while now is not past expire_time, so one second more is enough to end it.
  later.now = [] { return gNow + seconds(1); };
  EXPECT_EQ(later.ParseToken("live", tok, kKey).error().text(), "invalid token: expired");
}

TEST(JWTPlayTokenParser, ClaimErrorsInOrder) {
  // A row starts from goodClaims(), removes the names in `drop`, then writes those in `set`. An
  // empty `err` means the token must be accepted.
  struct Case {
    std::string mode;
    std::vector<std::string> drop;
    json set;
    std::string err;
  };
  // As an example of the order, one row drops device_id, sets channel_id to "x" and expire_time to
  // kT - 5: three claims are wrong, and the expiry is the one reported.
  const std::vector<Case> cases = {
      {"live", {"expire_time"}, {}, "invalid token: no expire_time"},
      {"live", {}, {{"expire_time", std::to_string(kT)}}, "invalid expire_time in jwt token"},
      {"live", {"device_id"}, {}, "invalid token: no device_id"},
      {"live", {}, {{"device_id", 5}}, "invalid device_id in jwt token"},
      {"live", {"channel_id"}, {}, "invalid token: no channel_id"},
      {"live", {}, {{"channel_id", "3"}}, "invalid channel_id in jwt token"},
      {"live", {}, {{"user_id", 1}}, "invalid user_id in jwt token"},
      {"live", {}, {{"device_ip", nullptr}}, "invalid device_ip in jwt token"},
      {"live", {"access_mode"}, {}, "invalid token: no access_mode"},
      {"live", {}, {{"access_mode", true}}, "invalid access_mode in jwt token"},
      {"live", {"inner_addr"}, {}, "invalid token: no inner_addr"},
      {"live", {}, {{"inner_addr", json::array()}}, "invalid inner_addr in jwt token"},
      {"live", {}, {{"tenant_id", 0}}, "invalid tenant_id in jwt token"},
      {"live", {}, {{"max_play_duration", "60"}}, "invalid max_play_duration in jwt token"},
      {"live", {"stream_type"}, {}, "invalid token: no stream_type"},
      {"live", {}, {{"stream_type", "1"}}, "invalid stream_type in jwt token"},
      {"vod", {"type"}, {}, "invalid token: no type"},
      {"vod", {}, {{"type", 1}}, "invalid type in jwt token"},
      {"vod", {"file"}, {}, "invalid token: no file"},
      {"vod", {}, {{"file", 1}}, "invalid file in jwt token"},
      {"vod", {"start_pos"}, {}, "invalid token: no start_pos"},
      {"download", {}, {{"start_pos", "5"}}, "invalid start_pos in jwt token"},
      {"vod", {}, {{"type", "TiMe"}}, "invalid token: no start_time"},
      {"down", {}, {{"type", "time"}, {"start_time", "s"}}, "invalid token: no end_time"},
      {"vod",
       {},
       {{"type", "time"}, {"start_time", 1}, {"end_time", "e"}},
       "invalid start_time in jwt token"},
      {"vod", {}, {{"type", "time"}, {"start_time", "s"}, {"end_time", 2}}, "invalid end_time in jwt token"},
      // Order: the first failing claim of the list decides.
      {"live", {"device_id"}, {{"channel_id", "x"}, {"expire_time", kT - 5}}, "invalid token: expired"},
      {"live", {"device_id", "inner_addr"}, {{"channel_id", "x"}}, "invalid token: no device_id"},
      {"live", {"stream_type"}, {{"tenant_id", 1}}, "invalid tenant_id in jwt token"},
      // Optional claims may be missing.
      {"live", {"user_id", "device_ip", "tenant_id", "max_play_duration"}, {}, ""},
      // Talk reads no mode claims; vod needs its own.
      {"talk", {"type", "file", "start_pos", "stream_type"}, {}, ""},
      {"vod", {"stream_type"}, {{"type", "TIME"}, {"start_time", "s"}, {"end_time", "e"}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so that no row sees the changes of the one before.
    json claims = goodClaims();
    for (const auto& d : c.drop) claims.erase(d);
    for (auto& [k, v] : c.set.items()) claims[k] = v;
    auto got = parser().ParseToken(c.mode, tokenWith(claims), kKey);
    // The error is read just when there is one; success is mapped to the empty string so that a
    // single comparison covers both outcomes.
    EXPECT_EQ(got.ok() ? std::string() : got.error().text(), c.err) << c.mode << " " << claims.dump();
  }
  // Numbers beyond int64 saturate instead of overflowing (UBSan would stop here).
  json huge = goodClaims();
  // Converting a double this large to int64 is undefined in C++, so the value has to be clamped
  // before the cast.
  huge["max_play_duration"] = 1e300;
  huge["channel_id"] = -1e300;
  // The largest unsigned 64-bit integer is held by json as an integer and not as a double, so it
  // tests a separate path; a plain cast would turn it into -1.
  huge["stream_type"] = 18446744073709551615ULL;
  // Clamped to the far future, so the token still counts as valid and the other values can be
  // checked.
  huge["expire_time"] = 1e300;
  auto h = parser().ParseToken("live", tokenWith(huge), kKey);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h.value().MaxPlayDuration, INT64_MAX);
  EXPECT_EQ(h.value().ChannelID, INT64_MIN);
  EXPECT_EQ(h.value().Live.StreamType, INT64_MAX);

  json noUser = goodClaims();
  noUser.erase("user_id");
  EXPECT_EQ(parser().ParseToken("live", tokenWith(noUser), kKey).value().UserID, "");

  // Claims that are not an object, and failures of the codec, which keep its text.
  std::string head = crypto::Base64UrlEncode(R"({"alg":"HS256"})") + "." + crypto::Base64UrlEncode("[1,2]");
  // Signed by hand over header and payload, so the signature holds and parsing gets as far as
  // finding an array where the claims object should be.
  std::string arr =
      head + "." + crypto::Base64UrlEncode(crypto::HmacSign(crypto::HmacAlg::kSHA256, kKey, head).value());
  EXPECT_EQ(parser().ParseToken("live", arr, kKey).error().text(), "invalid token type");
  // Two segments where a signed token needs three; the codec's message reaches the caller
  // unchanged.
  EXPECT_EQ(parser().ParseToken("live", "abc.def", kKey).error().text(),
            "token contains an invalid number of segments");
}

TEST(JWTPlayTokenParser, KeysAndAlgorithms) {
  using korva::testing::PeerEncode;
  const std::string oldKey = "previous-key";
  json c = goodClaims();
  c["expire_time"] = kT + 100;
  // PyJWT's HS512 and HS384 tokens are accepted.
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    // Signed by PyJWT, so acceptance does not rest on our own signer agreeing with our own
    // verifier.
    const auto tok = PeerEncode(alg, kKey, c.dump());
    ASSERT_FALSE(tok.empty());
    auto info = parser().ParseToken("vod", tok, kKey);
    ASSERT_TRUE(info.ok()) << alg << " " << info.error().text();
    EXPECT_EQ(info.value().Vod.FilePath, "a.mp4");
  }
  // A token of the previous key: refused by the current key, accepted by KeyOld.
  const auto old = PeerEncode("HS512", oldKey, c.dump());
  // ParseToken tries the one key it is given, so a caller that still honours the previous key has
  // to make a second call with it.
  EXPECT_EQ(parser().ParseToken("live", old, kKey).error().text(), "token signature is invalid");
  EXPECT_TRUE(parser().ParseToken("live", old, oldKey).ok());
  // No signature, or a public-key one, is never enough.
  EXPECT_FALSE(parser().ParseToken("live", PeerEncode("none", "", c.dump()), kKey).ok());
  EXPECT_FALSE(parser().ParseToken("live", PeerEncode("RS256", "", c.dump()), kKey).ok());
  EXPECT_FALSE(parser().ParseToken("live", PeerEncode("none", "", c.dump()), "").ok());
}

// What we create verifies in PyJWT with the same claims, and parses back here.
TEST(JWTPlayTokenCreator, PyJWTAcceptsCreatedTokens) {
  JWTPlayTokenCreator real;  // the real clock: PyJWT checks nothing of ours, but parse does
  for (const auto& req : {liveRequest(), vodRequest("time"), downloadRequest("file"), talkRequest()}) {
    auto made = real.Create(req, kKey);
    ASSERT_TRUE(made.ok());
    // The key travels as hex, so none of its bytes can clash with the quotes around it.
    auto r = korva::testing::RunJwtPeer("decode '" + korva::testing::Hex(kKey) + "'", made.value().Token);
    ASSERT_EQ(r.status, 0) << r.out;
    auto claims = json::parse(r.out);
    EXPECT_EQ(claims["device_id"], "dev1");
    // This parser also runs on the real clock. The token was made moments before and lives 180
    // seconds, which leaves ample time for the peer to run in between.
    auto back = JWTPlayTokenParser{}.ParseToken(req.PlayMode, made.value().Token, kKey);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value().StreamInnerAddr, "10.0.0.9:9000");
  }
}

}  // namespace
}  // namespace korva::playurl
