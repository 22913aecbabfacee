// The primary header common to every FITS product: array description, UT and
// JST dates and times, frame range, receiver settings and data identification.
#pragma once

#include <fitsio.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace lum {

// Inputs of puthdr, in the order of its argument list.
struct HeaderInputs {
  int32_t bitpix = -32;         // BITPIX
  int32_t naxis = 0;            // NAXIS
  std::span<const long> naxes;  // one length per axis (naxis entries)
  int32_t jstDate = 0;          // yyyymmdd
  int32_t jstTime = 0;          // hhmmssmmm, time of the data as a whole
  int32_t jstStart = 0;         // hhmmssmmm of the first image
  int32_t jstEnd = 0;           // hhmmssmmm of the last image
  int32_t firstFrame = 0;
  int32_t lastFrame = 0;
  int32_t polarization = 0;     // code of the polarization table
  int32_t attenuator = 0;       // dB
  int32_t altMode = 0;          // 0 = fixed, otherwise alternating
  int32_t frequency = 0;        // GHz
  int32_t frameStatus = 0;      // 1 = calibration, 3 = event data, else 1-sec obs
  std::string_view dataType;    // up to 18 characters, trailing blanks dropped
};

// Writes the primary header start and the twenty common keywords into `unit`,
// a file just created. All library calls use `istat`; once it is non-zero the
// remaining calls do nothing. When it is non-zero at the end, prints
// " puthdr : istat =" and the status in 6 columns on `out`. The caller owns
// `istat` and decides when it starts again from 0.
// A date or time keyword whose value is no calendar date or time of day (from
// damaged frame stamps) is left out: the returned list says which, and why.
std::vector<std::string> puthdr(fitsfile* unit, const HeaderInputs& in, int& istat,
                                std::ostream& out);

// ---- the value forms of the header, exposed for the product writer and tests


// yyyymmdd -> "yyyy-mm-dd"; hhmmssmmm -> "hh:mm:ss.mmm".
std::string dateText(int32_t yyyymmdd);
std::string timeText(int32_t hhmmssmmm);

// A JST time of day (hhmmssmmm) moved to UT: 9 hours earlier, wrapping to the
// previous UT day without carrying a date.
int32_t jstToUt(int32_t hhmmssmmm);

// The Gregorian day before yyyymmdd. A value that is not a calendar date is
// returned unchanged.
int32_t previousDay(int32_t yyyymmdd);

// The UT date at the JST start time: the day before the JST date when the
// start lies before 09:00 JST.
int32_t utDate(int32_t jstDate, int32_t jstStart);

// Text of a polarization code ("unknown" for codes without a name).
std::string_view polarizationText(int32_t code);

} // namespace lum
