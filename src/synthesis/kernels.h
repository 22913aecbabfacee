// The gridding and gain-application kernels, shared by the routines on whole
// 512 x 512 grids and the synthesis' compact working grids (the same arithmetic,
// cell for cell).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "rawdata/tables.h"
#include "rawdata/types.h"
#include "synthesis/cells.h"

namespace lum::kernels {

// Each pair to its cell (C, S) and opposite cell (C, -S); the origin gets the
// diagonal element of N01.
inline void grid(const CorrMatrix& corc, const CorrMatrix& cors, float* a, float* b,
                 const std::array<uvcells::Placement, uvcells::kPlaced>& place,
                 std::size_t origin) {
  const float* c = corc.v.data();
  const float* s = cors.v.data();
  for (const uvcells::Placement& p : place) {
    const float cv = c[p.elem];
    const float sv = s[p.elem];
    a[p.cell] = cv;
    b[p.cell] = sv;
    a[p.opp] = cv;
    b[p.opp] = -sv;
  }
  a[origin] = corc(1, 1);
  b[origin] = cors(1, 1);
}

inline constexpr float kSmall = 0.0001f; // gains and amplitudes below this are not trusted
inline constexpr float kDegPerRad = 57.2958f;
inline constexpr float kTurn = 6.28318f;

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

// The gain application over the 1568 visited cells; index(u, v) gives a cell's offset.
template <class Index>
void applyGains(float* a, float* b, const std::array<float, 168>& calib, const Index& index) {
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

  for (int g = 0; g < 28; ++g) {
    const int y = IPOSNS[g];
    const float phn = pen[g];
    const float gn = aen[g];
    // N_g with N01, through the conjugate cell (0, y_g); at g = 1 the origin. Only
    // N_g's own gain enters (a division by 1 is exact).
    correct(a, b, index(0, y), index(0, -y), -phn / kDegPerRad, gn, 1.0f);
    // W_k with N_g at (-x_k, y_g).
    for (int k = 0; k < 28; ++k) {
      const int x = kEwDist[k];
      correct(a, b, index(-x, y), index(x, -y), (pew[k] - phn) / kDegPerRad, aew[k], gn);
    }
    // E_k with N_g at (x_k, y_g); on the row v = 0 these are the W opposites.
    if (g == 0) continue;
    for (int k = 0; k < 28; ++k) {
      const int x = kEwDist[k];
      correct(a, b, index(x, y), index(-x, -y), (pee[k] - phn) / kDegPerRad, aee[k], gn);
    }
  }
}

} // namespace lum::kernels
