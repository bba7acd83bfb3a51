/*
 * Tests the JWT codec from both ends: tokens are made by JwtSignHS256, by PyJWT in a child
 * process, or by handMade for shapes the other two do not give, and are then passed to
 * JwtVerifyHMAC. Refusals are mostly matched by their exact error text, so rewording a message
 * breaks these tests. The cross-check and the algorithm test need Python with PyJWT; the others
 * run on their own.
 */
#include "crypto/jwt.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/hmac.h"
#include "jwt_peer_util.h"

namespace korva::crypto {
namespace {

using korva::testing::PeerEncode;
using korva::testing::RunJwtPeer;
using nlohmann::json;
using nlohmann::ordered_json;

// Passed to the verifier as the current time, so the results of the time checks do not depend on
// the machine's clock.
constexpr int64_t kNow = 1800000000;

// A token with any header, signed with the given HMAC (for headers PyJWT will not make).
std::string handMade(const std::string& header, const std::string& payload, HmacAlg alg,
                     std::string_view key) {
  // The MAC covers the encoded header, the dot and the encoded payload, not the raw JSON.
  std::string s = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
  return s + "." + Base64UrlEncode(HmacSign(alg, key, s).value());
}

TEST(Base64Url, RoundTripAndStrictness) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each length of the final Base64 group.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                       "\xff\xfe\xfd", std::string(1, '\0')}) {
    const auto enc = Base64UrlEncode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, s);
  }
  // The bits of FB FF split into 62, 63 and 60 (two zero bits added), which are "-", "_" and "8";
  // the standard alphabet would give "+/8".
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlDecode("Zm8").value_or("?"), "fo");
  // "Zm9" and "Zh" carry non-zero unused bits: a second spelling of "fo" and "f".
  for (const char* bad : {"Zm9v=", "Zm9vY", "Zm+v", "Zm/v", "Zm 9v", "Zm9\n", "Zh", "Zm9", "Zm9vYg=="}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(Jwt, SignedTokenHasFixedHeaderAndClaimOrder) {
  // ordered_json keeps insertion order, so "zlsExp" stays ahead of "a"; plain json would sort the
  // keys and the payload text below would differ.
  ordered_json claims = ordered_json::object();
  claims["zlsExp"] = "b";
  claims["a"] = 1;
  auto tok = JwtSignHS256("k", claims);
  ASSERT_TRUE(tok.ok());
  const auto& t = tok.value();
  const auto d1 = t.find('.'), d2 = t.rfind('.');
  EXPECT_EQ(*Base64UrlDecode(t.substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*Base64UrlDecode(t.substr(d1 + 1, d2 - d1 - 1)), R"({"zlsExp":"b","a":1})");
  EXPECT_FALSE(JwtSignHS256("k", ordered_json::array()).ok());
}

// PyJWT verifies what we sign, and we verify what PyJWT signs, for every HMAC
// algorithm and for the empty key.
TEST(Jwt, CrossCheckWithPyJWT) {
  // exp is 2800000000, far enough ahead to hold for a peer that uses the real clock as well as for
  // kNow.
  const json claims = {{"device_id", "d1"}, {"n", 3}, {"exp", kNow + 1000000000}};
  // Keys travel to the peer as hex, which is how the empty key and the one with a NUL inside
  // survive the command line.
  for (const std::string& key : std::vector<std::string>{"secret", "", std::string("k\0y", 3)}) {
    ordered_json oc = ordered_json::parse(claims.dump());
    auto ours = JwtSignHS256(key, oc);
    ASSERT_TRUE(ours.ok());
    auto r = RunJwtPeer("decode '" + korva::testing::Hex(key) + "'", ours.value());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(json::parse(r.out), claims);
    // HMAC pads short keys with zero bytes, so an added NUL would leave the MAC the same; "x"
    // really changes the key.
    EXPECT_NE(RunJwtPeer("decode '" + korva::testing::Hex(key + "x") + "'", ours.value()).status, 0);

    for (const std::string alg : {"HS256", "HS384", "HS512"}) {
      const auto theirs = PeerEncode(alg, key, claims.dump());
      ASSERT_FALSE(theirs.empty()) << alg;
      auto got = JwtVerifyHMAC(theirs, key, kNow);
      ASSERT_TRUE(got.ok()) << alg << " " << got.error().text();
      EXPECT_EQ(got.value(), claims);
      EXPECT_EQ(JwtVerifyHMAC(theirs, key + "x", kNow).error().text(), "token signature is invalid");
    }
  }
}

TEST(Jwt, RefusesOtherAlgorithms) {
  const std::string claims = R"({"device_id":"d1"})";
  const auto none = PeerEncode("none", "", claims);
  // PeerEncode returns an empty string on failure. An empty token is refused too, so without this
  // check a broken peer could look like a refused algorithm.
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(JwtVerifyHMAC(none, "", kNow).error().text(),
            "token is unverifiable: signing method not allowed");
  const auto rs = PeerEncode("RS256", "", claims);
  ASSERT_FALSE(rs.empty());
  EXPECT_FALSE(JwtVerifyHMAC(rs, "secret", kNow).ok());
  EXPECT_FALSE(JwtVerifyHMAC(rs, "", kNow).ok());
  // Names other than the three exact ones, even with a correct HMAC.
  for (const std::string header : {R"({"alg":"hs256"})", R"({"alg":"HS256 "})", R"({"alg":"none"})",
                                   R"({"typ":"JWT"})", R"({"alg":256})", R"(["HS256"])", "not json"}) {
    // Text that is not a JSON object fails as a header. An object with a missing, numeric or
    // unknown alg gets past that point and fails on the method.
    EXPECT_EQ(JwtVerifyHMAC(handMade(header, claims, HmacAlg::kSHA256, "k"), "k", kNow).error().text(),
              header == "not json" || header[0] == '[' ? "token is malformed: invalid header"
                                                       : "token is unverifiable: signing method not allowed")
        << header;
  }
  // A header naming HS512 with an HS256 signature.
  EXPECT_EQ(
      JwtVerifyHMAC(handMade(R"({"alg":"HS512"})", claims, HmacAlg::kSHA256, "k"), "k", kNow).error().text(),
      "token signature is invalid");
}

TEST(Jwt, RefusesTamperingAndMalformedTokens) {
  auto tok = JwtSignHS256("k", ordered_json{{"a", 1}}).value();
  ASSERT_TRUE(JwtVerifyHMAC(tok, "k", kNow).ok());
  const auto d1 = tok.find('.'), d2 = tok.rfind('.');
  struct Case {
    std::string token, err;
  };
  // Keeps the original header and signature around a changed payload; substr(d2) starts at the
  // second dot.
  std::string otherPayload = tok.substr(0, d1 + 1) + Base64UrlEncode(R"({"a":2})") + tok.substr(d2);
  // A 32-byte MAC takes 43 characters; the 42 left hold only 252 of its 256 bits.
  std::string cutSig = tok.substr(0, tok.size() - 1);
  // Changing the last character's unused bits leaves the bytes unchanged; it must not verify.
  std::string respelled = tok;
  respelled.back() = static_cast<char>(respelled.back() ^ 1);
  // ".." has three empty segments, so it passes the count and fails on the header. The "{bad"
  // token is signed correctly, so only its claims can be refused.
  const Case cases[] = {
      {otherPayload, "token signature is invalid"},
      {cutSig, "token signature is invalid"},
      {respelled, "token signature is invalid"},
      {tok.substr(0, d2), "token contains an invalid number of segments"},
      {tok + ".x", "token contains an invalid number of segments"},
      {"", "token contains an invalid number of segments"},
      {"..", "token is malformed: invalid header"},
      {tok.substr(0, d2 + 1), "token signature is invalid"},
      {handMade(R"({"alg":"HS256"})", "{bad", HmacAlg::kSHA256, "k"), "token is malformed: invalid claims"},
  };
  for (const auto& c : cases) EXPECT_EQ(JwtVerifyHMAC(c.token, "k", kNow).error().text(), c.err) << c.token;
}

TEST(Jwt, RegisteredTimeClaims) {
  struct Case {
    json claims;
    std::string err;  // empty: accepted
  };
  // The limits are inclusive and have no leeway: exp, nbf or iat equal to kNow passes, one second
  // beyond fails. exp at kNow - 0.5 must not be rounded up to kNow. The largest unsigned value
  // must stay unsigned, since as a signed 64-bit number it would be -1 and count as expired. A
  // null claim is refused, not treated as absent.
  const Case cases[] = {
      {{{"exp", kNow}}, ""},
      {{{"exp", kNow + 0.5}}, ""},
      {{{"exp", kNow - 1}}, "token has invalid claims: token is expired"},
      {{{"exp", kNow - 0.5}}, "token has invalid claims: token is expired"},
      {{{"nbf", kNow}}, ""},
      {{{"nbf", kNow + 1}}, "token has invalid claims: token is not valid yet"},
      {{{"iat", kNow}}, ""},
      {{{"iat", kNow + 1}}, "token has invalid claims: token used before issued"},
      {{{"exp", std::to_string(kNow + 10)}}, "token has invalid claims: exp is not a number"},
      {{{"nbf", nullptr}}, "token has invalid claims: nbf is not a number"},
      {{{"iat", true}}, "token has invalid claims: iat is not a number"},
      {{{"exp", 18446744073709551615ULL}}, ""},
      {{{"exp", -1}}, "token has invalid claims: token is expired"},
  };
  for (const auto& c : cases) {
    // The signer takes ordered_json, so the claims go through text; fractions and the large
    // unsigned value come back unchanged.
    auto tok = JwtSignHS256("k", ordered_json::parse(c.claims.dump())).value();
    auto got = JwtVerifyHMAC(tok, "k", kNow);
    EXPECT_EQ(got.ok() ? std::string() : got.error().text(), c.err) << c.claims.dump();
  }
  // Claims that are not an object come back for the caller to refuse.
  auto arr = handMade(R"({"alg":"HS256"})", "[1]", HmacAlg::kSHA256, "k");
  // The token is hand-made because JwtSignHS256 refuses an array. Success here means only that the
  // signature holds, so a caller must check for an object before looking up claims.
  auto got = JwtVerifyHMAC(arr, "k", kNow);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().is_array());
}

}  // namespace
}  // namespace korva::crypto
