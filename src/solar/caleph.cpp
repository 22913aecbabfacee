// Solar ephemeris interpolated to an image time, and the Sun's horizon
// coordinates at the site. Everything is single precision and evaluated in
// the order written, so that results match the reference values bit for bit.
#include "solar/caleph.h"

#include <cmath>

namespace lum {

namespace {

constexpr float kDegPerRad = 57.29578f;

// Parabola through (-1, q1), (0, q2), (+1, q3), evaluated at t.
float parabola(float q1, float q2, float q3, float t) {
  const float a = q1 - q2 - q2 + q3;
  const float b = q3 - q1;
  return (a * t + b) * t * 0.5f + q2;
}

} // namespace

SolarPosition caleph(const EphemerisTable& eph, int32_t msjst) {
  SolarPosition pos;
  // Fraction of a day counted from 12:00 JST.
  const int32_t hh = msjst / 10000000;
  const int32_t mm = (msjst % 10000000) / 100000;
  const int32_t r = msjst % 100000; // seconds and milliseconds, as milliseconds
  float t = static_cast<float>(hh * 3600);
  t = t - 43200.0f;
  t = t + static_cast<float>(mm * 60);
  t = t + static_cast<float>(r) / 1000.0f;
  t = t / 86400.0f;

  pos.DEC = parabola(eph.DEC1, eph.DEC2, eph.DEC3, t);
  pos.SOLR = parabola(eph.SOLR1, eph.SOLR2, eph.SOLR3, t);
  pos.SOLP = parabola(eph.SOLP1, eph.SOLP2, eph.SOLP3, t);
  pos.SOLB = parabola(eph.SOLB1, eph.SOLB2, eph.SOLB3, t);
  // The hour angle runs on by a whole day between the three instants.
  pos.HA = parabola(eph.HA1 - 86400.0f, eph.HA2, eph.HA3 + 86400.0f, t);

  const Horizon h = altaz(pos.HA, pos.DEC, LAT);
  pos.AZ = h.az;
  pos.ALT = h.alt;
  return pos;
}

Horizon altaz(float ha, float dec, float lat) {
  float alt;
  const float h = ha / 240.0f / kDegPerRad;
  const float d = dec / kDegPerRad;
  const float p = lat / kDegPerRad;
  const float sinp = std::sin(p), cosp = std::cos(p);
  const float sind = std::sin(d), cosd = std::cos(d);
  const float cosH = std::cos(h), sinH = std::sin(h);

  const float s = sinp * sind + (cosp * cosd) * cosH;
  if (std::fabs(s) >= 1.0f) {
    alt = s >= 0.0f ? 90.0f : -90.0f;
  } else {
    alt = std::asin(s) * kDegPerRad;
  }

  const float c = std::cos(alt / kDegPerRad);
  const float q = ((sinp * cosd) * cosH - cosp * sind) / c; // cosine of azimuth from south
  float a;
  if (q >= 1.0f) {
    a = 0.0f;
  } else if (q <= -1.0f) {
    a = 180.0f;
  } else {
    a = std::acos(q) * kDegPerRad;
  }
  return {sinH >= 0.0f ? std::fmod(a + 360.0f, 360.0f) : std::fmod(360.0f - a, 360.0f), alt};
}

} // namespace lum
