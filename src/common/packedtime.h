// Times of day packed as hhmmssmmm in one integer (the form of the frame stamps,
// the integration mid times and the product keywords) and milliseconds of the day.
#pragma once

#include <cstdint>

namespace lum {

// Milliseconds of the day of a packed time (the hour is not wrapped).
constexpr int32_t packedToMs(int32_t t) {
  return (t / 10000000) * 3600000 + ((t % 10000000) / 100000) * 60000 + t % 100000;
}

// The packed time of a millisecond of the day.
constexpr int32_t msToPacked(int32_t ms) {
  return (ms / 3600000) * 10000000 + ((ms % 3600000) / 60000) * 100000 + ms % 60000;
}

// A date yyyymmdd of the Gregorian calendar (year 1 to 9999).
constexpr bool isCalendarDate(int32_t d) {
  const int32_t y = d / 10000, m = (d % 10000) / 100, day = d % 100;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || day < 1) return false;
  constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return day <= (m == 2 && leap ? 29 : kDays[m - 1]);
}

// A packed time hhmmssmmm that is a time of day (00:00:00.000 to 23:59:59.999).
constexpr bool isTimeOfDay(int32_t t) {
  return t >= 0 && t / 10000000 <= 23 && (t % 10000000) / 100000 <= 59 && (t % 100000) / 1000 <= 59;
}

// The span of one frame stamped t (packed time) with frame status nstat: its
// start and end in milliseconds of the day and its packed end time. An event-data
// frame (status 3) lasts 50 ms, any other one second. The end carries at most one
// minute and one hour, as the stamp's own fields stand: the hour is not wrapped
// (23:59:59.500 ends at 24:00:00.500) and a damaged minute field above 59 stays.
struct FrameSpan {
  int32_t startMs, endMs, endPacked;
};
constexpr FrameSpan frameSpan(int32_t t, int32_t nstat) {
  int32_t h = t / 10000000;
  int32_t m = (t % 10000000) / 100000;
  const int32_t sec = t % 100000;
  const int32_t startMs = h * 3600000 + m * 60000 + sec;
  int32_t e = sec + (nstat == 3 ? 50 : 1000);
  if (e >= 60000) {
    e -= 60000;
    m += 1;
    if (m == 60) {
      m = 0;
      h += 1;
    }
  }
  return {startMs, h * 3600000 + m * 60000 + e, h * 10000000 + m * 100000 + e};
}

} // namespace lum
