// HMAC signatures over OpenSSL, and the constant-time comparison every signature
// check goes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/error.h"

namespace korva::crypto {

enum class HmacAlg : uint8_t { kSHA256, kSHA384, kSHA512 };

// The raw MAC of `data` under `key` (any length, the empty key included: HMAC pads it).
Result<std::string> HmacSign(HmacAlg alg, std::string_view key, std::string_view data);

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string HexLower(std::string_view bytes);

// True when both texts are equal. The time taken depends on the lengths only, never on
// where the first difference is; callers compare a received signature with an expected
// one of a length that is not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace korva::crypto
