/*
 * Builds and checks compact tokens made of three base64url segments joined by dots. Signing dumps
 * the claims, encodes header and payload, and appends the HMAC of that joined text. Verification
 * runs the other way: it splits the token, picks the hash from the header, checks the signature,
 * and only then decodes the payload and tests its time claims. Encoder and decoder share one
 * alphabet, from which the decode table is computed at compile time. A failure at any stage ends
 * the work and comes back as an Error.
 */
#include "crypto/jwt.h"

#include <array>

#include "crypto/hmac.h"

namespace korva::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet: 'A' maps to 0, '_' to 63, and a byte outside the alphabet, '=' included,
// to -1. The loop stops at 64 so that the array's terminating NUL does not become a valid
// character.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// The verifier's own error texts; none of them repeats any part of the token.
const Error& errSegments() {
  // Built on first use; returned copies share its text pointer, so comparing them needs no text
  // comparison.
  static const Error e("token contains an invalid number of segments");
  return e;
}
const Error& errHeader() {
  static const Error e("token is malformed: invalid header");
  return e;
}
const Error& errAlg() {
  static const Error e("token is unverifiable: signing method not allowed");
  return e;
}
const Error& errSignature() {
  static const Error e("token signature is invalid");
  return e;
}
const Error& errClaims() {
  static const Error e("token is malformed: invalid claims");
  return e;
}
const Error& errExpired() {
  static const Error e("token has invalid claims: token is expired");
  return e;
}
const Error& errNotYet() {
  static const Error e("token has invalid claims: token is not valid yet");
  return e;
}
const Error& errIssued() {
  static const Error e("token has invalid claims: token used before issued");
  return e;
}

// -1: a < b, 0: equal, 1: a > b, for a JSON number `a` and an integer `b`.
int compareNumber(const nlohmann::json& a, int64_t b) {
  // is_number_integer() is also true for unsigned values: test unsigned first.
  if (a.is_number_unsigned()) {
    const auto v = a.get<uint64_t>();
    // A negative `b` is below every unsigned value. Without this test, the cast would turn -1 into
    // 2^64-1 and reverse the answer.
    if (b < 0) return 1;
    const auto ub = static_cast<uint64_t>(b);
    return v < ub ? -1 : (v > ub ? 1 : 0);
  }
  if (a.is_number_integer()) {
    const auto v = a.get<int64_t>();
    return v < b ? -1 : (v > b ? 1 : 0);
  }
  // Fractions count: an "nbf" of 100.5 is still in the future at 100. Integers beyond 2^53 may be
  // rounded by the conversion of `b`.
  const auto v = a.get<double>();
  const auto db = static_cast<double>(b);
  return v < db ? -1 : (v > db ? 1 : 0);
}

// There is no leeway for clock differences: with "exp" 100, the token passes at 100 and is expired
// at 101. When several claims fail, the first one tested decides the error.
Error checkTimeClaims(const nlohmann::json& claims, int64_t now) {
  if (auto it = claims.find("exp"); it != claims.end()) {
    if (!it->is_number()) return Error("token has invalid claims: exp is not a number");
    if (compareNumber(*it, now) < 0) return errExpired();
  }
  if (auto it = claims.find("nbf"); it != claims.end()) {
    if (!it->is_number()) return Error("token has invalid claims: nbf is not a number");
    if (compareNumber(*it, now) > 0) return errNotYet();
  }
  if (auto it = claims.find("iat"); it != claims.end()) {
    if (!it->is_number()) return Error("token has invalid claims: iat is not a number");
    if (compareNumber(*it, now) > 0) return errIssued();
  }
  return {};
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounded-up 4n/3, the exact output length: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The step through unsigned char keeps a byte such as 0xFF from being sign-extended over its
  // neighbours in `v`.
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5, 46
    // and is written "TWFu".
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // The leftover bytes sit at the top of the 24-bit group, so the last character's unused low bits
  // are zero, as the decoder demands: "M" becomes "TQ".
  if (const size_t rest = bytes.size() - i; rest == 1) {
    const uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A remainder of one character carries six bits, less than a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // `acc` may overflow on long texts without harm, since only its low `bits` bits are still
    // pending. After "TQ", four zero bits are left; "TR" leaves 0001 and is refused below.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero padding, or two texts would decode to the same bytes.
  if ((acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> JwtSignHS256(std::string_view key, const nlohmann::ordered_json& claims) {
  if (!claims.is_object()) return Error("jwt: claims must be an object");
  std::string payload;
  try {
    payload = claims.dump();
  } catch (const std::exception& e) {  // invalid UTF-8 in a claim text
    return Error(std::string("jwt: cannot encode claims: ") + e.what());
  }
  std::string signing = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  signing.push_back('.');
  signing += Base64UrlEncode(payload);
  // The MAC must be taken before the second dot is appended, because it covers exactly
  // "header.payload".
  auto mac = HmacSign(HmacAlg::kSHA256, key, signing);
  if (!mac.ok()) return mac.error();
  signing.push_back('.');
  signing += Base64UrlEncode(mac.value());
  return signing;
}

Result<nlohmann::json> JwtVerifyHMAC(std::string_view token, std::string_view key, int64_t now) {
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return errSegments();
  const size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required. Empty segments pass here and fail later; an empty signature,
  // for instance, decodes to zero bytes and cannot match the MAC's length.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errSegments();
  }
  const std::string_view headerText = token.substr(0, dot1);
  const std::string_view payloadText = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigText = token.substr(dot2 + 1);

  const auto headerBytes = Base64UrlDecode(headerText);
  if (!headerBytes) return errHeader();
  // With exceptions switched off, bad JSON yields a discarded value, which has to be tested before
  // use.
  const auto header = nlohmann::json::parse(*headerBytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return errHeader();
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return errAlg();
  HmacAlg which;
  const auto& name = alg->get_ref<const std::string&>();
  if (name == "HS256") {
    which = HmacAlg::kSHA256;
  } else if (name == "HS384") {
    which = HmacAlg::kSHA384;
  } else if (name == "HS512") {
    which = HmacAlg::kSHA512;
  } else {
    return errAlg();
  }

  const auto sig = Base64UrlDecode(sigText);
  if (!sig) return errSignature();
  // Signs the segments as received, not a re-encoding, so the sender's member order and spacing do
  // not matter.
  auto mac = HmacSign(which, key, token.substr(0, dot2));
  if (!mac.ok()) return mac.error();
  if (!ConstantTimeEqual(*sig, mac.value())) return errSignature();

  // Left until the signature holds, so that an unsigned payload never reaches the JSON parser.
  const auto payloadBytes = Base64UrlDecode(payloadText);
  if (!payloadBytes) return errClaims();
  auto claims = nlohmann::json::parse(*payloadBytes, nullptr, false);
  if (claims.is_discarded()) return errClaims();
  if (claims.is_object()) {
    if (Error err = checkTimeClaims(claims, now)) return err;
  }
  return claims;
}

Result<std::string> JwtCreateToken(std::string_view key, const JwtClaims& claims) {
  return JwtSignHS256(key, claims);
}

}  // namespace korva::crypto
