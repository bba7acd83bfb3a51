/*
 * Masks client addresses by cutting the text at dots, or else at colons, and leaving just the last
 * two pieces readable.
 */
#include "playurl/anonymous_ip.h"

#include <vector>

namespace korva::playurl {

namespace {
// With n separators this gives n + 1 views into s, empty ones included, so the text behind s must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}
}  // namespace

std::string ConvertIPAddrToAnonymousIPAddr(std::string_view addr) {
  const auto dotted = split(addr, '.');
  if (dotted.size() == 4) {
    std::string out = "*.*.";
    out.append(dotted[2]).push_back('.');
    out.append(dotted[3]);
    return out;
  }
  const auto colon = split(addr, ':');
  if (colon.size() < 3) return std::string(addr);
  std::string out;
  // For ::1 the pieces are two empty ones and 1, so one star is written and the result is *::1.
  for (size_t i = 0; i + 2 < colon.size(); ++i) out += "*:";
  out.append(colon[colon.size() - 2]).push_back(':');
  out.append(colon.back());
  return out;
}

}  // namespace korva::playurl
