#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korva::crypto {
namespace {

// The VmFlags of the mapping of this process that holds `p` (empty when none does).
std::string VmFlagsOf(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = at >= lo && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

bool LeftOutOfDumps(const void* p) {
  return VmFlagsOf(p).find(" dd") != std::string::npos;
}

TEST(Secret, BytesLiveOnPagesLeftOutOfDumpsAndAreWipedWhenFreed) {
  // Short and long, copied and moved, and one larger than a chunk of the heap.
  const std::string big(100 * 1024, 'k');
  for (const std::string& plain : {std::string("pw"), std::string("a-signing-key-longer-than-sso"), big}) {
    Secret s(plain);
    ASSERT_EQ(s.view(), plain);
    EXPECT_STREQ(s.c_str(), plain.c_str());
    EXPECT_TRUE(InSecretHeap(s.view().data()));
    EXPECT_TRUE(LeftOutOfDumps(s.view().data())) << VmFlagsOf(s.view().data());

    Secret copy = s;
    EXPECT_NE(copy.view().data(), s.view().data());
    EXPECT_TRUE(LeftOutOfDumps(copy.view().data()));
    Secret moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved, plain);

    if (plain.size() < 64 * 1024) {
      // Freed slots stay mapped: what they held is gone.
      const char* where = moved.view().data();
      const size_t n = moved.size();
      moved = Secret();
      EXPECT_EQ(std::string(where, n), std::string(n, '\0'));
    }
  }
}

TEST(Secret, MadeFromATemporaryTextWipesIt) {
  std::string plain = "wiped-after-the-copy-into-the-secret";
  const char* buffer = plain.data();
  const size_t n = plain.size();
  Secret s(std::move(plain));
  EXPECT_EQ(s, "wiped-after-the-copy-into-the-secret");
  // The text's heap buffer was handed to nobody (a Secret copies): it is wiped in place.
  EXPECT_EQ(std::string(buffer, n), std::string(n, '\0'));  // NOLINT(bugprone-use-after-move)
}

TEST(Secret, ContainersOnTheSecretHeap) {
  SecretString text(200, 'x');
  EXPECT_TRUE(InSecretHeap(text.data()));
  EXPECT_TRUE(LeftOutOfDumps(text.data()));
  std::vector<Secret> many;
  for (int i = 0; i < 5000; ++i) many.emplace_back(std::to_string(i) + "-of-many-secrets");
  for (int i = 0; i < 5000; i += 499)
    EXPECT_EQ(many[static_cast<size_t>(i)], std::to_string(i) + "-of-many-secrets");
}

}  // namespace
}  // namespace korva::crypto
