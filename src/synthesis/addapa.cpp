// Gain application: every visited cell is read in polar form, turned by the phase
// difference of its two antennas, divided by their gains, and its conjugate is
// written to the opposite cell.

#include <cmath>

#include "rawdata/tables.h"
#include "synthesis/suv34.h"

namespace lum {

namespace {

constexpr float kSmall = 0.0001f;    // gains and amplitudes below this are not trusted
constexpr float kDegPerRad = 57.2958f;
constexpr float kTurn = 6.28318f;

// Corrects cell `cell` (phase term d in radians, amplitude divided by g1 then by g2)
// and writes the conjugate of the result to `opp`. With cell == opp the conjugate wins.
inline void correct(float* a, float* b, std::size_t cell, std::size_t opp, float d, float g1,
                    float g2) {
  const float re = a[cell];
  const float im = b[cell];
  const float amp = std::sqrt(re * re + im * im);
  float p = 0.0f;
  if (!(amp < kSmall)) {
    p = std::acos(re / amp);
    if (im < 0.0f) p = kTurn - p;
  }
  const float pp = p + d;
  const float ap = amp / g1 / g2;
  const float c = ap * std::cos(pp);
  const float s = ap * std::sin(pp);
  a[cell] = c;
  b[cell] = s;
  a[opp] = c;
  b[opp] = -s;
}

} // namespace

// Visits the 1568 cells that hold a pair of an N antenna with N01 (by its conjugate
// cell) or with an E or W antenna, and writes their 1567 opposite cells; no other
// cell is read or written.
void addapa(UvGrid& cora, UvGrid& corb, const std::array<float, 168>& calib) {
  std::array<float, 28> pen, pew, pee, aen, aew, aee;
  for (int i = 0; i < 28; ++i) {
    pen[i] = calib[i];
    pew[i] = calib[28 + i];
    pee[i] = calib[56 + i];
    aen[i] = calib[84 + i];
    aew[i] = calib[112 + i];
    aee[i] = calib[140 + i];
  }
  for (auto* gains : {&aen, &aew, &aee})
    for (float& g : *gains)
      if (g < kSmall) g = 1.0f;

  float* a = cora.v.data();
  float* b = corb.v.data();
  for (int g = 0; g < 28; ++g) {
    const int y = IPOSNS[g];
    const float phn = pen[g];
    const float gn = aen[g];
    // N_g with N01, through the conjugate cell (0, y_g); at g = 1 the origin.
    // Only N_g's own gain enters (a division by 1 is exact).
    correct(a, b, UvGrid::index(0, y), UvGrid::index(0, -y), -phn / kDegPerRad, gn, 1.0f);
    // W_k with N_g at (-x_k, y_g).
    for (int k = 0; k < 28; ++k) {
      const int x = kEwDist[k];
      correct(a, b, UvGrid::index(-x, y), UvGrid::index(x, -y), (pew[k] - phn) / kDegPerRad,
              aew[k], gn);
    }
    // E_k with N_g at (x_k, y_g); on the row v = 0 these are the W opposites.
    if (g == 0) continue;
    for (int k = 0; k < 28; ++k) {
      const int x = kEwDist[k];
      correct(a, b, UvGrid::index(x, y), UvGrid::index(-x, -y), (pee[k] - phn) / kDegPerRad,
              aee[k], gn);
    }
  }
}

} // namespace lum
