// The self-description of the products (written only when asked for): after the
// unchanged primary HDU of each product, a binary table PLANES with one row per
// plane (times, frames, calibration, solar geometry, calibration quality) and a
// binary table UVPOS with the u of each column and the v of each row.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/calmode.h"
#include "solar/caleph.h"

namespace lum {

// The calibration quality of one solution (the last frame's solution of a plane in
// per-frame calibration, the single solution in fixed calibration). Groups: 0
// north-south, 1 east-west. A fit not made (no calibration, phases only) has rms
// NaN and condition code -1.
struct CalQuality {
  std::array<float, 2> phaseRms{};      // residual rms of the phase fits, degrees
  std::array<float, 2> ampRms{};        // residual rms of the amplitude fits (log amplitude)
  std::array<int32_t, 2> phaseIcon{};   // condition codes of the phase fits
  std::array<int32_t, 2> ampIcon{};     // condition codes of the amplitude fits
  int32_t antennasInUse = 0;
  std::string outliers;                 // antennas whose residual stands out, e.g. "N07 W12"
};

// One row of PLANES. Times are packed JST (hhmmssmmm) with the JST date yyyymmdd;
// the writer gives them as ISO 8601 UTC and JST.
struct PlaneInfo {
  int32_t centre = 0, firstFrame = 0, lastFrame = 0, frames = 0;
  int32_t date = 0;                       // JST date of the plane's frames
  int32_t startJst = 0, midJst = 0, endJst = 0;
  SolarPosition sun;                      // at the mid time
  CalQuality quality;
};

// What PLANES' header carries besides its rows.
struct ProductDescription {
  std::string version;                    // the software version
  std::string made;                       // ISO 8601 UTC date the product was made
  std::vector<std::string> runFileLines;  // the 19 lines of the run file, as HISTORY
  CalMode mode = CalMode::None;
  std::vector<PlaneInfo> planes;          // in plane order
};

} // namespace lum
