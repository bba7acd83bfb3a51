#include "playurl/timestamp.h"

#include <ctime>
#include <optional>

#include "logging/format.h"

namespace korva::playurl {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

bool sameWallClock(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

std::optional<std::tm> local(int64_t secs) {
  const auto t = static_cast<time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace

// Reading the wall clock back goes through the zone offsets seen within a day of t
// rather than mktime: glibc's mktime re-reads TZ on every call, which is not safe
// beside other threads.
Result<int64_t> TimestampUtil::ConvertTimeToUTCTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t secs = floor<seconds>(t).time_since_epoch().count();
  const auto wall = local(secs);
  if (!wall) return Error("parsing time: out of range");
  const int64_t year = static_cast<int64_t>(wall->tm_year) + 1900;
  if (year < 0 || year > 9999) {
    return Errorf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse year", Sprintf("%d", year));
  }
  // The wall reading as if it were UTC; an instant reads so locally when its offset fits.
  const int64_t asUTC = DaysFromCivil(year, wall->tm_mon + 1, wall->tm_mday) * 86400 + wall->tm_hour * 3600 +
                        wall->tm_min * 60 + wall->tm_sec;
  std::optional<int64_t> best;
  for (const int64_t probe : {secs - 86400, secs, secs + 86400}) {
    const auto p = local(probe);
    if (!p) continue;
    const int64_t candidate = asUTC - p->tm_gmtoff;
    const auto back = local(candidate);
    if (!back || !sameWallClock(*back, *wall) || back->tm_gmtoff != p->tm_gmtoff) continue;
    // In a repeated hour both instants read the same; the earlier wins.
    if (!best || candidate < *best) best = candidate;
  }
  return best ? *best : secs;
}

}  // namespace korva::playurl
