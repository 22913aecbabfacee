// Common primary header of the FITS products.
#include "fitsout/puthdr.h"

#include <array>
#include <cstdio>

#include "common/packedtime.h"

#include "rawdata/types.h"

namespace lum {

// Splits the packed digits by division: 20240307 gives 2024, then 307 / 100 = 3, then 7, hence
// "2024-03-07". No range is checked here, as puthdr also uses the text to show a value it rejects.
std::string dateText(int32_t d) {
  return zeroFilled(d / 10000, 4) + "-" + zeroFilled((d % 10000) / 100, 2) + "-" +
         zeroFilled(d % 100, 2);
}

std::string timeText(int32_t t) {
  return zeroFilled(t / 10000000, 2) + ":" + zeroFilled((t % 10000000) / 100000, 2) + ":" +
         zeroFilled((t % 100000) / 1000, 2) + "." + zeroFilled(t % 1000, 3);
}

// Nine hours is 90000000 in packed form, and a whole number of hours leaves the minute, second and
// millisecond digits alone, so plain arithmetic works. Before 09:00 the 15 added hours are 24 - 9:
// 083000000 becomes 233000000.
int32_t jstToUt(int32_t t) {
  return t >= 90000000 ? t - 90000000 : t + 150000000;
}

namespace {

bool leapYear(int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int32_t daysInMonth(int32_t y, int32_t m) {
  static constexpr std::array<int32_t, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

} // namespace

int32_t previousDay(int32_t d) {
  int32_t y = d / 10000, m = (d % 10000) / 100, day = d % 100;
  // The month must be tested before daysInMonth is called, because that function indexes its table
  // with m - 1.
  if (y < 1 || m < 1 || m > 12 || day < 1 || day > daysInMonth(y, m)) return d;
  if (--day == 0) {
    if (--m == 0) {
      m = 12;
      --y;
    }
    // Looked up only after month and year have stepped back, so 20240301 becomes 20240229 and
    // 20240101 becomes 20231231.
    day = daysInMonth(y, m);
  }
  return y * 10000 + m * 100 + day;
}

int32_t utDate(int32_t jstDate, int32_t jstStart) {
  return jstStart < 90000000 ? previousDay(jstDate) : jstDate;
}

std::string_view polarizationText(int32_t code) {
  switch (code) {
    case -2: return "l-r";
    case -1: return "lcp";
    case 0: return "r+l";
    case 1: return "rcp";
    case 2: return "r-l";
    case 10: return "r|l";
    case 12: return "(r-l)/(r+l)";
    default: return "unknown";
  }
}

std::vector<std::string> puthdr(fitsfile* unit, const HeaderInputs& in, int& istat,
                                std::ostream& out) {
  std::vector<std::string> omitted;
  // The library reads `naxis` lengths and changes none of them.
  if (istat == 0 && (in.naxis < 0 || in.naxes.size() < static_cast<std::size_t>(in.naxis)))
    istat = BAD_NAXIS;
  // A primary array has one group: the library refuses a group count of 0
  // (status 215) and writes no PCOUNT/GCOUNT card for a primary array.
  ffphpr(unit, 1, in.bitpix, in.naxis, const_cast<long*>(in.naxes.data()), 0, 1, 0, &istat);

  auto text = [&](const char* key, const std::string& value) {
    ffpkys(unit, key, value.c_str(), "", &istat);
  };
  auto integer = [&](const char* key, int32_t value) {
    ffpkyj(unit, key, value, "", &istat);
  };

  // A value from damaged frame stamps is no date or time: its keyword is left out.
  auto date = [&](const char* key, int32_t d) {
    if (isCalendarDate(d)) text(key, dateText(d));
    else omitted.push_back(std::string(key) + " left out: " + dateText(d) + " is no calendar date");
  };
  auto time = [&](const char* key, int32_t t, bool ut) {
    // The check is on the JST value, before the shift: 250000000 is no time of day, but less nine
    // hours it would read as a plausible 16:00:00.000. The message therefore shows JST for the UT
    // keywords too.
    if (isTimeOfDay(t)) text(key, timeText(ut ? jstToUt(t) : t));
    else omitted.push_back(std::string(key) + " left out: " + timeText(t) + " JST is no time of day");
  };
  // The start time decides which UT day this is, so without a valid one no date can be given. The
  // day belongs to the start alone: a run starting at 08:59:59 JST keeps the earlier date even
  // when time-obs falls after 00:00 UT.
  if (isTimeOfDay(in.jstStart)) date("date-obs", utDate(in.jstDate, in.jstStart));
  else omitted.push_back("date-obs left out: the start time is no time of day");
  time("time-obs", in.jstTime, true);
  time("strt-obs", in.jstStart, true);
  time("end-obs", in.jstEnd, true);
  date("jstdate", in.jstDate);
  time("jsttime", in.jstTime, false);
  time("jst-strt", in.jstStart, false);
  time("jst-end", in.jstEnd, false);
  integer("startfrm", in.firstFrame);
  integer("endfrm", in.lastFrame);
  text("polariz", std::string(polarizationText(in.polarization)));
  text("att-10db", zeroFilled(in.attenuator, 2) + "dB");
  text("obs-mode", in.altMode == 0 ? "fix" : "alt");
  text("obs-freq", zeroFilled(in.frequency, 2) + "GHz");
  text("frm-stat", in.frameStatus == 1 ? "calib" : in.frameStatus == 3 ? "event" : "1-sec obs");
  text("data-typ", trimRight(in.dataType.substr(0, 18)));
  text("object", "sun");
  text("telescop", "radioheliograph");
  text("origin", "tarnholm radio obs");
  text("hdrident", "QueltaFITS 2.0");

  // Omitted keywords do not raise istat, so a caller has to look at both the status and the
  // returned list, as putProductHeader does when it counts failures.
  if (istat != 0) out << " puthdr : istat =" << fmtInt(istat, 6) << '\n';
  return omitted;
}

} // namespace lum
