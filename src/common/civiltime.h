// Gregorian dates as day numbers and back, and the ISO 8601 form of an instant:
// what the products' tables and the light curve write as UTC times.
#pragma once

#include <cstdint>
#include <string>

namespace lum {

inline constexpr int64_t kDayMs = 86400000;

// Days since 1970-01-01 of a Gregorian date (valid for any year).
int64_t daysFromCivil(int64_t y, int m, int d);

struct Civil {
  int64_t y;
  int m, d;
};

// The Gregorian date `z` days after 1970-01-01.
Civil civilFromDays(int64_t z);

// yyyy-mm-ddThh:mm:ss.mmm of `ms` milliseconds after 1970-01-01T00:00:00.
std::string isoFromMs(int64_t ms);

} // namespace lum
