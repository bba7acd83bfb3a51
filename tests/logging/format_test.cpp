#include "logging/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace korva {
namespace {

struct Rec {
  int a = 1;
  std::string b = "x";
};
void AppendValue(std::string& out, const Rec& r, bool plus) {
  out += plus ? Sprintf("{A:%d B:%s}", r.a, r.b) : Sprintf("{%d %s}", r.a, r.b);
}

TEST(Format, VerbsAndLenience) {
  struct Case {
    std::string got, want;
  };
  Error err("boom");
  int x = 0;
  std::vector<std::string> list{"a", "b"};
  std::vector<Case> cases = {
      {Sprintf("%s %s failed, %s", "[T]op", std::string("n1"), err), "[T]op n1 failed, boom"},
      {Sprintf("%d bytes", 2049), "2049 bytes"},
      {Sprintf("0x%02X", 0x20b), "0x20B"},
      {Sprintf("%03d", 7), "007"},
      {Sprintf("%04d-%02d-%02d-%03d.log", 2026, 1, 2, 3), "2026-01-02-003.log"},
      {Sprintf("%.2f", 125.75), "125.75"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v %+v", Rec{}, Rec{}), "{1 x} {A:1 B:x}"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", 5), "5"},              // wrong verb: default form, no throw
      {Sprintf("%d", "text"), "text"},       // likewise
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%-4s|%4s", "ab", "cd"), "ab  |  cd"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(Sprintf("%p", &x).substr(0, 2), "0x");
  EXPECT_EQ(Sprintln("mac", 1, "eth0", ""), "mac 1 eth0 ");
}

}  // namespace
}  // namespace korva
