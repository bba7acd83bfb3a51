// A small compact JSON Web Token codec (RFC 7515/7519) over OpenSSL's HMAC.
//
// Signing is HS256 only; verification takes HS256, HS384 and HS512 and nothing else
// (no "none", no public-key algorithms, no lower-case names), always checks the
// signature, also under an empty key, and checks the registered time claims. The
// claims beyond "exp", "nbf" and "iat" are the caller's to read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "logging/error.h"

namespace korva::crypto {

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict inverse of Base64UrlEncode: no padding, no foreign characters, unused bits zero
// (so one signature has one spelling).
std::optional<std::string> Base64UrlDecode(std::string_view text);

// A compact token with the header {"alg":"HS256","typ":"JWT"} and `claims` (a JSON
// object, written in its own member order), signed with the key's bytes.
Result<std::string> JwtSignHS256(std::string_view key, const nlohmann::ordered_json& claims);

// Claim name to value (texts and numbers), written in insertion order.
using JwtClaims = nlohmann::ordered_json;

// The compact HS256 token of `claims` signed with the key's bytes, or the signer's error:
// how the play tokens for the inner servers and the bearer tokens for the agent are made.
Result<std::string> JwtCreateToken(std::string_view key, const JwtClaims& claims);

// Verifies `token` under `key` and returns its claims. When the claims are an object,
// "exp", "nbf" and "iat" (if present) must be numbers and hold at `now` (Unix seconds):
// now <= exp, now >= nbf, now >= iat. Claims that are not an object are returned as
// they are, for the caller to refuse.
Result<nlohmann::json> JwtVerifyHMAC(std::string_view token, std::string_view key, int64_t now);

}  // namespace korva::crypto
