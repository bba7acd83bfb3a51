/*
 * Checks HmacSign against known MACs for SHA-256, SHA-384 and SHA-512, and ConstantTimeEqual on
 * equal, differing and unequal-length input. The expected MACs are lower-case hex, and each result
 * is compared twice: as text through HexLower and as raw bytes through unhex. An error in HexLower
 * therefore cannot be taken for an error in the MAC.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

namespace korva::crypto {
namespace {

// Takes two digits at a time, so an odd last digit is dropped; std::stoi throws when a pair does
// not begin with a number.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 4231 cases 1, 2 and 6 (a key longer than the block), and the empty key, whose
// MAC must still be computed (Python's hmac module gives the same value).
TEST(Hmac, KnownAnswers) {
  struct Case {
    HmacAlg alg;
    std::string key, data, want;
  };
  const std::string key20(20, '\x0b');
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC hashes this key before using it.
  const std::string key131(131, '\xaa');
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {HmacAlg::kSHA256, key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HmacAlg::kSHA384, key20, "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {HmacAlg::kSHA512, key20, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d9"
       "14eeb61f17"
       "02e696c203a126854"},
      {HmacAlg::kSHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HmacAlg::kSHA256, key131, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HmacAlg::kSHA256, "", "abc", "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
      {HmacAlg::kSHA256, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto mac = HmacSign(c.alg, c.key, c.data);
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(HexLower(mac.value()), c.want) << c.data;
    EXPECT_EQ(mac.value(), unhex(c.want));
  }
}

TEST(Hmac, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The explicit length 3 keeps the bytes after the NUL. As plain literals both strings of the
  // next check would shrink to "a" and compare equal.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace korva::crypto
