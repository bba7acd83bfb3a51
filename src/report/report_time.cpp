/*
 * Writes a Unix time as RFC 3339 text by shifting it by the zone's offset, breaking the result
 * down as if it were UTC, and appending the offset.
 */
#include "report/report_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace korva::report {

int64_t UnixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

// For unix 0 and offset 28800, the shifted time reads 08:00:00 and the result is
// "1970-01-01T08:00:00+08:00".
std::string FormatRFC3339(int64_t unix, int32_t utcOffsetSeconds) {
  std::time_t shifted = static_cast<std::time_t>(unix + utcOffsetSeconds);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (utcOffsetSeconds == 0) return out + "Z";
  // Offsets with seconds (old local mean times) are written to the minute.
  int32_t minutes = std::abs(utcOffsetSeconds) / 60;
  // The sign is written apart from the absolute value: -12600 gives 210 minutes, so "-03:30".
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                    minutes % 60);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string FormatRFC3339Local(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // The offset is the one in force at `unix`, so daylight saving follows the formatted time, not
  // today's.
  localtime_r(&t, &tm);
  return FormatRFC3339(unix, static_cast<int32_t>(tm.tm_gmtoff));
}

}  // namespace korva::report
