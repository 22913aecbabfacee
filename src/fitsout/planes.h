// The self-description of the products (written only when asked for): after the
// unchanged primary HDU of each product, a binary table PLANES with one row per
// plane (times, frames, calibration, solar geometry, calibration quality) and a
// binary table UVPOS with the u of each column and the v of each row.
#pragma once

#include <fitsio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/calmode.h"
#include "common/calquality.h"
#include "solar/caleph.h"

namespace lum {

// One row of PLANES, one per plane of the products (a skipped image too). Times
// are packed JST (hhmmssmmm) with the JST date yyyymmdd of the window's last
// frame (a start or mid time later in the day than the end lies on the day
// before); the writer gives them as ISO 8601 UTC and JST.
struct PlaneInfo {
  bool stored = false;                    // false: the image was skipped, its plane is zero
  int32_t centre = 0, firstFrame = 0, lastFrame = 0, frames = 0;
  int32_t date = 0;                       // JST date of the plane's frames (stored planes)
  int32_t startJst = 0, midJst = 0, endJst = 0;
  SolarPosition sun;                      // at the mid time
  CalQuality quality;                     // of the plane's solution (the window's last frame's in
                                          // per-frame calibration, the single one in fixed)
  std::array<bool, 84> flagged{};         // antennas left out (FLAGGED, with `flagged` below)
  bool junction = false;                  // N01 left out: the arm and the line not tied (JUNCTION)
  float gradientJumpDeg = 0.0f;           // per-frame: the largest change of the free gradient
                                          // between consecutive blocks of the window
};

// What PLANES' header carries besides its rows.
struct ProductDescription {
  std::string version;                    // the software version
  std::string made;                       // UTC date the product was made (yyyy-mm-dd)
  std::vector<std::string> runFileLines;  // the 19 lines of the run file, as HISTORY
  CalMode mode = CalMode::None;
  std::vector<PlaneInfo> planes;          // in plane order
  bool flagged = false;                   // the columns FLAGGED (antennas left out by --auto-flag)
                                          // and JUNCTION
  bool gradientAligned = false;           // --align-gradient in per-frame calibration (GRADALGN)
};

// The most bytes the two tables of appendPlaneTables take in a file (600 planes,
// every antenna an outlier and flagged, the longest run-file lines), in whole FITS blocks.
inline constexpr std::size_t kPlaneTablesRoom = 260 * 2880;

// Appends the tables PLANES and UVPOS of `d` after the current HDU of `f` (the
// finished primary array of a product); the primary HDU is left as it was.
// Returns the library status (0 when both tables were written).
int appendPlaneTables(fitsfile* f, const ProductDescription& d);

// ISO 8601 time with milliseconds, "yyyy-mm-ddThh:mm:ss.mmm", of the packed JST
// time `hhmmssmmm` on the JST date `yyyymmdd`, moved by `hours` (-9 gives UTC,
// 0 JST); the date follows across midnight. Empty for a date that is no calendar date.
std::string isoTime(int32_t yyyymmdd, int32_t hhmmssmmm, int hours);

// The current UTC date, "yyyy-mm-dd" (a FITS DATE form): products made again on
// the same day are equal byte for byte.
std::string utcToday();

} // namespace lum
