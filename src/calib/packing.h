// Packing of solved phases and gains into the 16-bit elements of the calibration
// result array, truncating toward zero.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace lum {

// Hundredths of a degree in -18000..17999. A single-precision phase can round up to
// 180 degrees, which is the same angle as -180. The value must be finite.
inline int16_t packPhase(float p) {
  const float v = 100.0f * p;
  int32_t t = static_cast<int32_t>(std::trunc(std::clamp(v, -1.0e6f, 1.0e6f)));
  t = ((t + 18000) % 36000 + 36000) % 36000 - 18000;
  return static_cast<int16_t>(t);
}

// Gain x 10000, saturated at the limits of a signed 16-bit element. The value must be finite.
inline int16_t packGain(float g) {
  const float v = 10000.0f * g;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::trunc(v));
}

} // namespace lum
