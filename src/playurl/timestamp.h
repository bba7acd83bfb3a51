// Whole Unix seconds of a point in time, as tokens and the short-token cache count them.
#pragma once

#include <chrono>
#include <cstdint>

#include "logging/error.h"

namespace korva::playurl {

struct TimestampUtil {
  // t's local wall-clock reading taken to the second and read back as local time: the
  // Unix time in whole seconds, and in a repeated hour of a clock change the earlier of
  // the two instants. Fails only outside the years 0 to 9999.
  static Result<int64_t> ConvertTimeToUTCTimestamp(std::chrono::system_clock::time_point t);
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);

// The clock the token code reads; tests replace it to stand on a second boundary.
using Clock = std::chrono::system_clock::time_point (*)();
inline std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}

}  // namespace korva::playurl
