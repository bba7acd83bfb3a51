// Short tokens, play URLs, masked addresses, Unix seconds and the request records.
#include "playurl/play_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "playurl/anonymous_ip.h"
#include "playurl/play_request.h"
#include "playurl/short_token.h"
#include "playurl/timestamp.h"

namespace korva::playurl {
namespace {

// Pins down play-URL handling with fixed inputs and exact expected values, error texts included. A
// short token goes through two separate steps: parsing splits it into UUID, expiry and signature,
// and the signature check then works from those parsed fields and the key. The request record
// tests go the other way too, encoding to JSON, decoding again and reading fields through
// accessors that choose a record by play mode. The tests share no state, and the one that changes
// the time zone does so in a child process.
TEST(ShortPlayTokenParser, Format) {
  struct Case {
    std::string token, err, uuid;
    int64_t expire;
    std::string sig;
  };
  // Exactly three fields are required, so one, two or four fail. The expiry takes a sign but no
  // space, and must fit int64: 9223372036854775807 passes and one more is out of range. "_1_"
  // passes with an empty UUID and signature, because parsing checks only shape and number; a
  // parsed token is not yet a verified one.
  const std::vector<Case> cases = {
      {"u1_1800000000_0123456789abcdef0123", "", "u1", 1800000000, "0123456789abcdef0123"},
      {"u1_1800000000", "invalid token format", "", 0, ""},
      {"a_b_c_d", "invalid token format", "", 0, ""},
      {"abc", "invalid token format", "", 0, ""},
      {"u1_x_sig", "strconv.ParseInt: parsing expiry: invalid syntax", "", 0, ""},
      {"u1__sig", "strconv.ParseInt: parsing expiry: invalid syntax", "", 0, ""},
      {"u1_+5_sig", "", "u1", 5, "sig"},
      {"u1_-5_sig", "", "u1", -5, "sig"},
      {"u1_ 5_sig", "strconv.ParseInt: parsing expiry: invalid syntax", "", 0, ""},
      {"u1_9223372036854775807_s", "", "u1", 9223372036854775807LL, "s"},
      {"u1_9223372036854775808_s", "strconv.ParseInt: parsing expiry: value out of range", "", 0, ""},
      {"u1_-9223372036854775808_s", "", "u1", INT64_MIN, "s"},
      {"_1_", "", "", 1, ""},
  };
  for (const auto& c : cases) {
    auto got = ShortPlayTokenParser{}.ParseToken(c.token);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().text(), c.err) << c.token;
      continue;
    }
    // ASSERT leaves the whole test at the first failure, so value() is not read from a failed
    // result.
    ASSERT_TRUE(got.ok()) << c.token;
    EXPECT_EQ(got.value().UUID, c.uuid);
    EXPECT_EQ(got.value().URLExpireTimestamp, c.expire);
    EXPECT_EQ(got.value().SignatureStr, c.sig);
  }
}

TEST(ShortToken, SignatureAndPrefixes) {
  // Python: hmac.new(b"k", b"u1_1800000000_", hashlib.sha256).hexdigest()
  const std::string full = GenSignatureStr("u1_1800000000_", "k");
  EXPECT_EQ(full, "e74d81747e3735c496467d150fe00c5823883a988f346e2854dd672f8d0ea704");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits, even for empty data and an empty key.
  EXPECT_EQ(GenSignatureStr("", "").size(), 64U);

  // The defaults rebuild the signed text "u1_1800000000_", so each check below varies just the
  // signature, the expiry or the key.
  auto info = [&](std::string sig, int64_t expire = 1800000000) {
    return ShortPlayTokenInfo{"u1", expire, std::move(sig)};
  };
  EXPECT_TRUE(ShortTokenSignatureMatches(info(full), "k"));
  // A shortened signature is accepted down to 20 characters: 20 and 33 pass, 19 fails. The odd
  // length 33 shows that the cut need not fall on a whole byte. One character beyond the full 64
  // is refused too.
  EXPECT_TRUE(ShortTokenSignatureMatches(info(full.substr(0, 20)), "k"));
  EXPECT_TRUE(ShortTokenSignatureMatches(info(full.substr(0, 33)), "k"));
  EXPECT_FALSE(ShortTokenSignatureMatches(info(full.substr(0, 19)), "k"));
  EXPECT_FALSE(ShortTokenSignatureMatches(info(full + "0"), "k"));
  EXPECT_FALSE(ShortTokenSignatureMatches(info(full), "other"));
  // The expiry is part of the signed text, so moving it by one second makes the old signature
  // invalid.
  EXPECT_FALSE(ShortTokenSignatureMatches(info(full, 1800000001), "k"));
  std::string upper = full.substr(0, 20);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(ShortTokenSignatureMatches(info(upper), "k"));  // case-sensitive
  std::string flipped = full;
  // Position 40 lies past the 20-character minimum, so this fails only if all the supplied
  // characters count, not just the first 20. Here '8' becomes '0'; the conditional guarantees a
  // change whatever digit is there.
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  EXPECT_FALSE(ShortTokenSignatureMatches(info(flipped), "k"));
  // "+05" parses to 5 and is signed as "5".
  auto parsed = ShortPlayTokenParser{}.ParseToken("u1_+05_" + GenSignatureStr("u1_5_", "k"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(ShortTokenSignatureMatches(parsed.value(), "k"));
  // An unset key accepts nothing: neither another key's signature nor the one anyone can
  // make with the empty key.
  EXPECT_FALSE(ShortTokenSignatureMatches(info(full), ""));
  EXPECT_FALSE(ShortTokenSignatureMatches(info(GenSignatureStr("u1_1800000000_", "")), ""));
}

TEST(ConvertIPAddrToAnonymousIPAddr, Table) {
  // The rows fit two rules. Text with exactly four dot-separated parts loses the first two, and a
  // port stays attached to the last. Otherwise the colon-separated parts except the last two are
  // masked: "fe80::1" has three parts, so one is masked, while the bracketed address with its port
  // has five, so three are. Text with too few parts comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.20:5000", "*.*.1.20:5000"},
      {"192.168.1.20", "*.*.1.20"},
      {"localhost:80", "localhost:80"},
      {"fe80::1", "*::1"},
      {"a:b:c:d", "*:*:c:d"},
      {"[2001:db8::1]:443", "*:*:*:1]:443"},
      {"1.2.3", "1.2.3"},
      {"", ""},
      {"a.b.c.d.e", "a.b.c.d.e"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ConvertIPAddrToAnonymousIPAddr(in), want) << in;
}

TEST(ParseZlmpPlayUrl, Table) {
  struct Case {
    std::string url, err, ip;
    int64_t port;
    std::string mode, stream, token;
  };
  // Errors follow the order of the URL: scheme, address, port, mode, stream, token. The port runs
  // to the next slash, so "80?token=secret/x" gives the port text "80?token=secret", and the
  // message must stop at the question mark. An empty stream name is allowed but an empty mode is
  // not. After the question mark six characters are skipped: "token" has five and fails, "token="
  // leaves an empty token.
  const std::vector<Case> cases = {
      {"zlmp://10.0.0.1:9000/live/dev1?token=abc", "", "10.0.0.1", 9000, "live", "dev1", "abc"},
      {"zlmp://h:+80/vod/?token=a.b.c", "", "h", 80, "vod", "", "a.b.c"},
      {"zlmp://h:80/vod/s?xxxxxxT", "", "h", 80, "vod", "s", "T"},  // six characters skipped unchecked
      {"zlmp://h:80/vod/s?token=", "", "h", 80, "vod", "s", ""},
      {"zlmp://h:80/vod/s?token", "no token in url", "", 0, "", "", ""},
      {"zlmp://h:80/vod/s?", "no token in url", "", 0, "", "", ""},
      {"ws://h:80/live/d?token=t", "not zlmp url", "", 0, "", "", ""},
      {"ZLMP://h:80/live/d?token=t", "not zlmp url", "", 0, "", "", ""},
      {"zlmp://h/live/d?token=t", "no ip in url", "", 0, "", "", ""},
      {"zlmp://1.2.3.4:80", "no port in url", "", 0, "", "", ""},
      {"zlmp://1.2.3.4:x/live/d?token=t", "invalid port x in url", "", 0, "", "", ""},
      {"zlmp://1.2.3.4:/live/d?token=t", "invalid port  in url", "", 0, "", "", ""},
      {"zlmp://1.2.3.4:80?token=secret/x", "invalid port 80 in url", "", 0, "", "",
       ""},  // no token in the text
      {"zlmp://1.2.3.4:80//d?token=t", "no mode in url", "", 0, "", "", ""},
      {"zlmp://1.2.3.4:80/live", "no mode in url", "", 0, "", "", ""},
      {"zlmp://1.2.3.4:80/live/d", "url no stream name", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseZlmpPlayUrl(c.url);
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().text(), c.err) << c.url;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.url << " " << got.error().text();
    EXPECT_EQ(got.value().ServerIP, c.ip);
    EXPECT_EQ(got.value().ServerPort, c.port);
    EXPECT_EQ(got.value().PlayMode, c.mode);
    EXPECT_EQ(got.value().StreamName, c.stream);
    EXPECT_EQ(got.value().Token, c.token);
  }
}

TEST(TimestampUtil, UnixSeconds) {
  using namespace std::chrono;
  // The clock is read once, so both sides use the same instant; two reads could fall in different
  // seconds.
  const auto now = system_clock::now();
  EXPECT_EQ(TimestampUtil::ConvertTimeToUTCTimestamp(now).value(),
            floor<seconds>(now).time_since_epoch().count());
  // The fraction is dropped, not rounded: 1800000000.999 gives 1800000000.
  const auto t = system_clock::time_point(seconds(1800000000) + milliseconds(999));
  EXPECT_EQ(TimestampUtil::ConvertTimeToUTCTimestamp(t).value(), 1800000000);
  // mktime also returns -1 to report failure, so this real instant must still come back as a
  // value.
  EXPECT_EQ(TimestampUtil::ConvertTimeToUTCTimestamp(system_clock::time_point(seconds(-1))).value(), -1);
  // One millisecond before the epoch floors to -1; cutting toward zero would give 0.
  EXPECT_EQ(TimestampUtil::ConvertTimeToUTCTimestamp(system_clock::time_point(milliseconds(-1))).value(), -1);
}

// In the hour a clock change repeats, both instants read the same; the earlier wins.
// Run in a child process: changing TZ is not safe beside other threads.
// Exits 0 when, in New York, both 01:30 of the repeated hour on 2026-11-01 give the
// earlier instant (05:30 UTC), and the hour after it is unaffected.
[[noreturn]] void checkRepeatedHour() {
  setenv("TZ", "America/New_York", 1);
  // Makes the C library take up the new TZ; localtime_r, for one, is not required to reread it.
  tzset();
  using namespace std::chrono;
  const int64_t edt = 1793511000;  // 01:30 EDT; 01:30 EST is one hour later
  const int64_t est = edt + 3600;
  auto conv = [](int64_t s) {
    return TimestampUtil::ConvertTimeToUTCTimestamp(system_clock::time_point(seconds(s)));
  };
  // 1793514600 (01:30 EST) must come back as 1793511000 (01:30 EDT), while 02:30 EST, an hour
  // later, maps to itself.
  bool ok = conv(edt).value() == edt && conv(est).value() == edt && conv(est + 3600).value() == est + 3600;
  // Every quarter hour around both changes of 2026: only the second pass through the
  // repeated hour moves, by that hour.
  const int64_t repeatStart = 1793512800;  // 06:00 UTC, 01:00 EST
  // The first change is the spring one, at 07:00 UTC on 2026-03-08. It skips an hour instead of
  // repeating one, so no instant around it may move. The int64_t braces give both list elements
  // one type, which the loop needs to deduce the list.
  for (const int64_t change : {int64_t{1772953200}, repeatStart}) {
    for (int64_t t = change - 86400; t <= change + 86400; t += 900) {
      // The end is exclusive: 06:00, 06:15, 06:30 and 06:45 UTC each move back 3600 seconds, and
      // 07:00 stays.
      const bool second = t >= repeatStart && t < repeatStart + 3600;
      ok = ok && conv(t).value() == (second ? t - 3600 : t);
    }
  }
  // The exit status is the only result the parent sees, which is why the checks gather in one
  // bool. _Exit skips atexit handlers and static destructors inherited from the test program.
  std::_Exit(ok ? 0 : 1);
}

// In the hour a clock change repeats, both instants read the same; the earlier wins.
// Runs in a child process: changing TZ is not safe beside other threads.
TEST(TimestampUtil, RepeatedHourGivesEarlierInstant) {
  // A child killed by a signal fails this as well, since only a normal exit with status 0 matches.
  EXPECT_EXIT(checkRepeatedHour(), ::testing::ExitedWithCode(0), "");
}

TEST(URLRequestParams, JSONOrderAndNullModes) {
  URLRequestParams p;
  p.PlayMode = "live";
  LiveURLRequestParams live;
  live.DeviceID = "d";
  live.ChannelID = 2;
  live.URLOnce = true;
  live.URLToken = "u_1_s";
  live.StreamType = 1;
  p.LiveParams = live;
  // Comparing the dumped text fixes the key order as well as the values. The order is not
  // alphabetical, so ToJSON has to return a type that keeps insertion order, unlike plain
  // nlohmann::json. Absent records are written as null, not left out.
  EXPECT_EQ(
      ToJSON(p).dump(),
      R"({"play_mode":"live","live":{"device_id":"d","channel_id":2,"access_mode":"","protocol_type":"",)"
      R"("link_key":"","inner_addr":"","inner_url":"","user_id":"","tenant_id":"","url_expire_seconds":0,)"
      R"("url_once":true,"url_token":"u_1_s","need_create_url":false,"max_play_duration":0,"stream_type":1},)"
      R"("vod":null,"download":null,"talk":null})");

  VodURLRequestParams vod;
  vod.VodType = "time";
  auto vj = ToJSON(vod);
  std::vector<std::string> tail;
  for (auto& [k, v] : vj.items()) tail.push_back(k);
  // Only the last five keys are compared: the fields particular to vod come after the others, with
  // vod_type at the end.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 5, tail.end()),
            (std::vector<std::string>{"start_time", "end_time", "file", "start_pos", "vod_type"}));
  DownloadURLRequestParams dl;
  EXPECT_EQ(ToJSON(dl).back(), "");
  EXPECT_EQ(std::prev(ToJSON(dl).end()).key(), "download_type");

  URLRequestParams back;
  // The returned Error converts to true on failure, so ASSERT_FALSE means success. Parsing into
  // nlohmann::json sorts the keys, so the round trip also shows that decoding goes by name, not
  // position.
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(ToJSON(p).dump()), back));
  EXPECT_EQ(ToJSON(back), ToJSON(p));
  EXPECT_EQ(back.GetDeviceID(), "d");
  EXPECT_TRUE(back.GetURLOnce());
  EXPECT_EQ(back.GetURLToken(), "u_1_s");
}

TEST(URLRequestParams, AccessorsFollowThePlayMode) {
  URLRequestParams p;
  p.PlayMode = "vod";
  LiveURLRequestParams live;
  live.DeviceID = "live-dev";
  p.LiveParams = live;
  // The accessor does not fall back to the live record, although that one is filled in.
  EXPECT_EQ(p.GetDeviceID(), "");  // the vod record is absent
  VodURLRequestParams vod;
  vod.DeviceID = "vod-dev";
  vod.InnerUrl = "zlmp://x";
  vod.URLExpireSeconds = 30;
  vod.URLOnce = true;
  vod.URLToken = "t";
  p.VodParams = vod;
  EXPECT_EQ(p.GetDeviceID(), "vod-dev");
  EXPECT_EQ(p.GetInnerUrl(), "zlmp://x");
  EXPECT_EQ(p.GetURLExpireSeconds(), 30);
  EXPECT_TRUE(p.GetURLOnce());
  EXPECT_EQ(p.GetURLToken(), "t");
  // Mode names match exactly, case included. An unknown mode gives empty or zero values even
  // though both the live and vod records are set.
  for (const char* mode : {"playback", "VOD", ""}) {
    p.PlayMode = mode;
    EXPECT_EQ(p.GetDeviceID(), "");
    EXPECT_EQ(p.GetInnerUrl(), "");
    EXPECT_EQ(p.GetURLExpireSeconds(), 0);
    EXPECT_FALSE(p.GetURLOnce());
    EXPECT_EQ(p.GetURLToken(), "");
  }
}

TEST(URLRequestParams, DecodingTypes) {
  struct Case {
    std::string json;
    bool ok;
  };
  // Unknown keys are ignored and null is accepted for a string, but types are not converted. 1e3
  // is refused though it is a whole number, because the parser stores it as floating point.
  // 9223372036854775808 is one above the int64 maximum, while the minimum still fits.
  const Case cases[] = {
      {R"({"device_id":"d","unknown":[1],"channel_id":5})", true},
      {R"({"device_id":null,"channel_id":5})", true},
      {R"({"channel_id":"5"})", false},
      {R"({"channel_id":5.5})", false},
      {R"({"channel_id":1e3})", false},
      {R"({"channel_id":9223372036854775808})", false},
      {R"({"channel_id":-9223372036854775808})", true},
      {R"({"url_once":1})", false},
      {R"({"device_id":1})", false},
      {R"({"stream_type":true})", false},
      {R"([])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps fields decoded earlier from hiding a failure.
    LiveURLRequestParams r;
    const Error e = FromJSON(nlohmann::json::parse(c.json), r);
    EXPECT_EQ(e.ok(), c.ok) << c.json << " " << e.text();
  }
  URLRequestParams p;
  // True means an error here: a wrong type inside a nested record fails the whole decode, and so
  // does a nested value that is not an object.
  EXPECT_TRUE(FromJSON(nlohmann::json::parse(R"({"play_mode":"vod","vod":{"start_pos":"x"}})"), p));
  EXPECT_TRUE(FromJSON(nlohmann::json::parse(R"({"play_mode":"vod","vod":[]})"), p));
  EXPECT_FALSE(
      FromJSON(nlohmann::json::parse(R"({"play_mode":"talk","talk":{"device_id":"d"},"vod":null})"), p));
  EXPECT_EQ(p.GetDeviceID(), "d");
  // A null record decodes as absent, even in an object already used for two failed vod decodes.
  EXPECT_FALSE(p.VodParams.has_value());
}

}  // namespace
}  // namespace korva::playurl
