/*
 * Converts between dates and day counts by arithmetic on 400-year eras of 146097 days, and builds
 * the time text from the resulting date and the rest of the day.
 */
#include "common/civiltime.h"

#include <cstdio>

namespace lum {

int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years run from March, putting the leap day last: 1970-01-01 becomes day 306 of year 1969.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

std::string isoFromMs(int64_t ms) {
  // Rounds down before 1970 too: -1 ms gives day -1 with 86399999 ms left, so 23:59:59.999 on
  // 1969-12-31.
  const int64_t day = (ms >= 0 ? ms : ms - kDayMs + 1) / kDayMs;
  const int64_t rem = ms - day * kDayMs;
  const Civil c = civilFromDays(day);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d",
                static_cast<long long>(c.y), c.m, c.d, static_cast<int>(rem / 3600000),
                static_cast<int>(rem / 60000 % 60), static_cast<int>(rem / 1000 % 60),
                static_cast<int>(rem % 1000));
  return text;
}

} // namespace lum
