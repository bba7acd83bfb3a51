/*
 * Turns the text of a play address into its parts. The URL parser holds a view of what is left and
 * cuts each part off its front, up to the next separator, so the first missing separator decides
 * which error the caller gets. The port goes through the strict decimal parser, which other code
 * can call for signed 64-bit numbers as well.
 */
#include "playurl/play_url.h"

#include <limits>

#include "logging/format.h"

namespace korva::playurl {

bool ParseDecimalInt64(std::string_view s, int64_t& out, bool& outOfRange) {
  outOfRange = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate negatively so INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    // Tests whether v * 10 - d would pass the minimum without computing it, since signed overflow
    // is undefined. With v = -922337203685477580, digit 8 gives the bound -922337203685477580 and
    // is taken; digit 9 gives -922337203685477579 and is out of range.
    if (v < (kMin + d) / 10) outOfRange = true;
    if (!outOfRange) v = v * 10 - d;
  }
  if (outOfRange) return false;
  if (!negative) {
    // 9223372036854775808 fits only with its minus sign; negating it here would overflow.
    if (v == kMin) {
      outOfRange = true;
      return false;
    }
    v = -v;
  }
  out = v;
  return true;
}

Result<ZlmpPlayUrlParams> ParseZlmpPlayUrl(std::string_view url) {
  constexpr std::string_view kScheme = "zlmp://";
  if (url.substr(0, kScheme.size()) != kScheme) return Error("not zlmp url");
  std::string_view rest = url.substr(kScheme.size());
  ZlmpPlayUrlParams p;

  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return Error("no ip in url");
  p.ServerIP = std::string(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Error("no port in url");
  const std::string_view port = rest.substr(0, slash);
  bool range = false;
  if (!ParseDecimalInt64(port, p.ServerPort, range)) {
    // A malformed URL can put the query into the port text; the token stays out of the error.
    return Errorf("invalid port %s in url", port.substr(0, port.find('?')));
  }
  rest.remove_prefix(slash + 1);

  const size_t slash2 = rest.find('/');
  if (slash2 == std::string_view::npos || slash2 == 0) return Error("no mode in url");
  p.PlayMode = std::string(rest.substr(0, slash2));
  rest.remove_prefix(slash2 + 1);

  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return Error("url no stream name");
  p.StreamName = std::string(rest.substr(0, q));
  rest.remove_prefix(q + 1);

  if (rest.size() < 6) return Error("no token in url");
  p.Token = std::string(rest.substr(6));
  return p;
}

}  // namespace korva::playurl
