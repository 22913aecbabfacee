// The ephemeris parameter file: one fixed-column line of 234 columns holding the
// solar ephemeris at -12 h, 12 h and 36 h JST and the 84 antenna status digits.
#pragma once

#include <string>

#include "rawdata/types.h"
#include "solar/caleph.h"

namespace lum {

// rdpar: reads the first line of the file named by the 80-character field INFPAR
// (trailing blanks dropped) into `eph` and NANTST. Fifteen real fields of 10
// columns with implied decimals 5 (DEC), 2 (HA, SOLR), 4 (SOLP, SOLB), then one
// digit per antenna in columns 151-234 (blank reads 0, 1 = out of use). A short
// line reads as blank-filled. A missing or empty file or a bad field throws
// InputError naming the file, the line and the field.
struct EphemerisParams {
  EphemerisTable eph;
  AntennaStatus nantst{};
  std::string warning;  // a line shorter than its last field: the columns missing
};
EphemerisParams rdpar(const std::string& INFPAR);

} // namespace lum
