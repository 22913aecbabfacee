// Angles in degrees.
#pragma once

#include <cmath>

namespace lum {

// The angle wrapped into [-180, 180): fmod(fmod(v + 180, 360) + 360, 360) - 180,
// bit for bit, with the divisions left out where they change nothing (the outer
// one only ever takes 360 or 720 off a value in (0, 720]).
inline double wrapDegrees(double v) {
  double r = v + 180.0;
  if (!(std::abs(r) < 360.0)) r = std::fmod(r, 360.0);  // also infinities and NaN
  double t = r + 360.0;
  if (t >= 360.0) t -= 360.0;
  if (t >= 360.0) t -= 360.0;
  return t - 180.0;
}

} // namespace lum
