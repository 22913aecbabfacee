// Angles in degrees.
#pragma once

#include <cmath>

namespace lum {

// The angle wrapped into [-180, 180).
inline double wrapDegrees(double v) {
  return std::fmod(std::fmod(v + 180.0, 360.0) + 360.0, 360.0) - 180.0;
}

} // namespace lum
