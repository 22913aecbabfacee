// Solar ephemeris at an image time (caleph) and horizon coordinates (altaz).
#pragma once

#include <cstdint>

namespace lum {

inline constexpr float LAT = 35.07967f; // site latitude, degrees north

// The ephemeris values of the ephemeris parameter file at -12 h, 12 h, 36 h JST.
struct EphemerisTable {
  float DEC1 = 0, DEC2 = 0, DEC3 = 0;
  float HA1 = 0, HA2 = 0, HA3 = 0;
  float SOLR1 = 0, SOLR2 = 0, SOLR3 = 0;
  float SOLP1 = 0, SOLP2 = 0, SOLP3 = 0;
  float SOLB1 = 0, SOLB2 = 0, SOLB3 = 0;
};

struct SolarPosition {
  float DEC = 0, HA = 0, SOLR = 0, SOLP = 0, SOLB = 0, AZ = 0, ALT = 0;
};

// The Sun's place on the sky and on its disk at msjst (hhmmssmmm JST).
SolarPosition caleph(const EphemerisTable& eph, int32_t msjst);

// Azimuth (degrees from north through east) and altitude of hour angle `ha`
// (seconds of time) and declination `dec` from latitude `lat` (degrees).
struct Horizon {
  float az = 0, alt = 0;
};
Horizon altaz(float ha, float dec, float lat);

} // namespace lum
