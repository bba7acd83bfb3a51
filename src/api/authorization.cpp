#include "api/authorization.h"

#include <nlohmann/json.hpp>
#include <string>

#include "crypto/jwt.h"
#include "playurl/timestamp.h"

namespace korva::api {

namespace {

const Error& errNoHeader() {
  static const Error e("invalid token: no authorization header");
  return e;
}
const Error& errNoKey() {
  static const Error e("invalid token: no interface key");
  return e;
}
const Error& errInvalid() {
  static const Error e("invalid token");
  return e;
}
const Error& errNoZlsExp() {
  static const Error e("invalid token: no zlsExp");
  return e;
}
const Error& errZlsExpType() {
  static const Error e("invalid token: invalid zlsExp type");
  return e;
}
const Error& errZlsExp() {
  static const Error e("invalid token: invalid zlsExp");
  return e;
}
const Error& errExpired() {
  static const Error e("invalid token: expired");
  return e;
}

// Tests the bounds before reading, so a position past the end just gives false. On false, `out`
// may hold a partly built number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool Leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12 because it indexes the table, so the month is tested first. February has 29
// days in 2000 but 28 in 1900.
int DaysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}

}  // namespace

UnixTime ToUnixTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need flooring: -1 ns gives s = 0 and r =
  // -1, which become -1 and 999999999.
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  return UnixTime{s, static_cast<int32_t>(r)};
}

Result<UnixTime> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test precedes the fixed indexes; four year digits alone would not prove that s[4]
  // exists.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return errZlsExp();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return errZlsExp();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" adds 5 * 100000000. After nine digits scale is 0, so further ones are read but add
      // nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return errZlsExp();
  }
  if (pos >= s.size()) return errZlsExp();  // no zone
  int64_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return errZlsExp();
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return errZlsExp();
  }
  if (pos != s.size()) return errZlsExp();
  // The offset is subtracted to reach UTC: 08:00:00 at +08:00 is 28800 - 28800 = 0 seconds into
  // the day.
  const int64_t secs =
      playurl::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return UnixTime{secs, static_cast<int32_t>(nanos)};
}

bool failedAfterSignature(const Error& err) {
  return err.text() != errInvalid().text() && err.text() != errNoKey().text() &&
         err.text() != errNoHeader().text();
}

Error doVerifyAuthrization(std::string_view authorization, std::string_view key, UnixTime now) {
  if (authorization.empty()) return errNoHeader();
  std::string_view token = authorization;
  if (token.size() > 6) {
    static constexpr std::string_view kBearer = "BEARER ";
    bool prefixed = true;
    // At least seven characters are present here, so the whole prefix can be indexed; the loop
    // stops at the first mismatch.
    for (size_t i = 0; i < kBearer.size() && prefixed; ++i) {
      prefixed = std::toupper(static_cast<unsigned char>(token[i])) == kBearer[i];
    }
    if (prefixed) token.remove_prefix(kBearer.size());
  }
  if (key.empty()) return errNoKey();
  auto claims = crypto::JwtVerifyHMAC(token, key, now.seconds);
  // Every verification failure gets the same text. Claims are read only after this point, once the
  // signature has been checked.
  if (!claims.ok()) return errInvalid();
  if (!claims->is_object()) return errNoZlsExp();
  auto it = claims->find("zlsExp");
  if (it == claims->end()) return errNoZlsExp();
  if (!it->is_string()) return errZlsExpType();
  auto exp = parseRFC3339(it->get_ref<const std::string&>());
  if (!exp.ok()) return exp.error();
  // The exact expiry moment still passes; one nanosecond later is refused.
  if (now > *exp) return errExpired();
  return {};
}

}  // namespace korva::api
