#include "playurl/timestamp.h"

#include <ctime>
#include <optional>

#include "logging/format.h"

namespace korva::playurl {

namespace {

bool sameWallClock(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The instant at which the local clock reads `wall` with the given daylight flag, if it
// ever does.
std::optional<time_t> localInstant(const std::tm& wall, int isdst) {
  std::tm probe = wall;
  probe.tm_isdst = isdst;
  // -1 is also a real instant, so the round trip decides, not the return value.
  const time_t t = std::mktime(&probe);
  std::tm back{};
  if (localtime_r(&t, &back) == nullptr || !sameWallClock(back, wall)) return std::nullopt;
  return t;
}

}  // namespace

Result<int64_t> TimestampUtil::ConvertTimeToUTCTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t).time_since_epoch().count();
  const auto tt = static_cast<time_t>(secs);
  std::tm wall{};
  if (localtime_r(&tt, &wall) == nullptr) return Error("parsing time: out of range");
  const int64_t year = static_cast<int64_t>(wall.tm_year) + 1900;
  if (year < 0 || year > 9999) {
    return Errorf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse year", Sprintf("%d", year));
  }
  // Both readings of a repeated hour exist; the earlier instant wins.
  const auto standard = localInstant(wall, 0);
  const auto daylight = localInstant(wall, 1);
  if (standard && daylight) return static_cast<int64_t>(*standard < *daylight ? *standard : *daylight);
  if (standard) return static_cast<int64_t>(*standard);
  if (daylight) return static_cast<int64_t>(*daylight);
  return static_cast<int64_t>(tt);
}

}  // namespace korva::playurl
