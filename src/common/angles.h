// Angles in degrees.
#pragma once

#include <cmath>

namespace lum {

// The angle wrapped into [-180, 180): fmod(fmod(v + 180, 360) + 360, 360) - 180,
// bit for bit, with the divisions left out where they change nothing (the outer
// one only ever takes 360 or 720 off a value in (0, 720]; the inner one takes 360
// off a value within a turn beyond 360, exactly, and the sign of a zero it would
// keep is lost in the next sum anyway).
inline double wrapDegrees(double v) {
  double r = v + 180.0;
  if (std::abs(r) >= 360.0 && std::abs(r) < 720.0) r -= std::copysign(360.0, r);
  else if (!(std::abs(r) < 360.0)) r = std::fmod(r, 360.0);  // also infinities and NaN
  double t = r + 360.0;
  if (t >= 360.0) t -= 360.0;
  if (t >= 360.0) t -= 360.0;
  return t - 180.0;
}

// The angle wrapped into [-180, 180) the other way: v - 360 floor((v + 180) / 360),
// bit for bit, and the whole turns it takes off v in `turns` (v - 360 turns; no whole
// number where v is not finite). Within a turn of the range the floor is known (the
// quotient stays below the next integer for every v + 180 below its multiple of 360),
// so the division is left out there. It may differ from wrapDegrees in the last bit.
inline double wrapFloorDegrees(double v, double& turns) {
  const double s = v + 180.0;
  if (s >= 0.0 && s < 360.0) return turns = 0.0, v;
  if (s >= -360.0 && s < 0.0) return turns = -1.0, v + 360.0;
  if (s >= 360.0 && s < 720.0) return turns = 1.0, v - 360.0;
  turns = std::floor(s / 360.0);
  return v - 360.0 * turns;
}

// The same without the turns.
inline double wrapFloorDegrees(double v) {
  double turns;
  return wrapFloorDegrees(v, turns);
}

} // namespace lum
