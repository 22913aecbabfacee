// The gain-application kernels: a plan of the cells a solution turns and scales,
// for any cell layout (the synthesis' compact working grids, or whole 512 x 512
// grids), and its application (the same arithmetic, cell for cell).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "rawdata/tables.h"
#include "rawdata/types.h"
#include "synthesis/cells.h"

namespace lum::kernels {

inline constexpr float kSmall = 0.0001f; // gains and amplitudes below this are not trusted
inline constexpr float kDegPerRad = 57.2958f;
inline constexpr float kTurn = 6.28318f;

inline constexpr int kVisited = 1568; // cells corrected per frame

// The part of the gain application that depends on the solution only, for each of the
// 1568 visited cells in visiting order: the cell and its opposite, the two gain
// divisors as one inverse 1 / (g1 g2) (g2 is 1 where only one gain enters), and
// the turn by the phase term d as cos d, sin d. cn, sn: the turn by d + (6.28318 - 2 pi),
// for cells whose imaginary part is negative: such a cell's phase is 6.28318 minus the
// arc cosine, a full turn of 6.28318 rather than 2 pi.
struct GainPlan {
  std::array<uint32_t, kVisited> cell{};
  std::array<uint32_t, kVisited> opp{};
  std::array<double, kVisited> ig{}; // 1 / (g1 g2)
  // cos d, sin d, cn, sn of each cell together, so that the sign of the imaginary
  // part selects its pair by index rather than by a branch.
  std::array<std::array<double, 4>, kVisited> turn{};
  bool placed = false;  // cell and opp filled (they depend on the layout only)
};

// One antenna's part of the plan: the unit vector of its phase (degrees / 57.2958)
// and the inverse of its gain (a gain below 0.0001 is not trusted and counts as 1).
struct AntennaTurn {
  double c = 1.0, s = 0.0, inv = 1.0;
};

inline AntennaTurn antennaTurn(float phaseDeg, float gain) {
  const double p = static_cast<double>(phaseDeg) / static_cast<double>(kDegPerRad);
  return {std::cos(p), std::sin(p), 1.0 / static_cast<double>(gain < kSmall ? 1.0f : gain)};
}

// The plan of solution `calib`; index(u, v) gives a cell's offset (a plan keeps the
// cells of the first layout it was made for). A cell of antennas r and c turns by
// d = phi_r - phi_c: the product of r's unit vector and the conjugate of c's, so that
// a solution costs one cosine and sine per antenna rather than per cell.
template <class Index>
void planGains(const std::array<float, 168>& calib, const Index& index, GainPlan& plan) {
  std::array<AntennaTurn, 28> n, w, e;
  for (int i = 0; i < 28; ++i) {
    n[i] = antennaTurn(calib[i], calib[84 + i]);
    w[i] = antennaTurn(calib[28 + i], calib[112 + i]);
    e[i] = antennaTurn(calib[56 + i], calib[140 + i]);
  }
  // 6.28318 - 2 pi, the amount by which the polar form's full turn falls short.
  constexpr double kShort = static_cast<double>(kTurn) - 6.283185307179586476925;
  const double cs = std::cos(kShort), ss = std::sin(kShort);
  int j = 0;
  // The cells depend on the layout only: a plan made once for a layout keeps them.
  const bool place = !plan.placed;
  // Cell (u, v) turned by r times the conjugate of c, divided by both gains.
  auto put = [&](int u, int v, const AntennaTurn& r, const AntennaTurn& c, double ig) {
    // 0 + ...: a turn by -0 is a turn by +0, as in the polar form.
    const double co = r.c * c.c + r.s * c.s;
    const double si = 0.0 + (r.s * c.c - r.c * c.s);
    if (place) {
      plan.cell[j] = static_cast<uint32_t>(index(u, v));
      plan.opp[j] = static_cast<uint32_t>(index(-u, -v));
    }
    plan.ig[j] = ig;
    plan.turn[j] = {co, si, co * cs - si * ss, si * cs + co * ss};
    ++j;
  };
  const AntennaTurn none{};
  for (int g = 0; g < 28; ++g) {
    const int y = IPOSNS[g];
    // N_g with N01, through the conjugate cell (0, y_g); at g = 1 the origin. Only
    // N_g's own gain enters.
    put(0, y, none, n[g], n[g].inv);
    // W_k with N_g at (-x_k, y_g).
    for (int k = 0; k < 28; ++k) put(-kEwDist[k], y, w[k], n[g], w[k].inv * n[g].inv);
    // E_k with N_g at (x_k, y_g); on the row v = 0 these are the W opposites.
    if (g == 0) continue;
    for (int k = 0; k < 28; ++k) put(kEwDist[k], y, e[k], n[g], e[k].inv * n[g].inv);
  }
  plan.placed = true;
}

// The gain application by plan. Each visited cell is read, corrected and written, and
// the conjugate of the result goes to its opposite cell (with cell == opp the conjugate
// wins). The polar form's steps in complex arithmetic: the amplitude a and the small-
// amplitude rule (a < 0.0001: phase 0) as there; otherwise the unit vector of the
// phase p = arccos(re / a) is (x, sqrt(1 - x^2)) with x = re / a rounded as there,
// mirrored and turned by the short full turn when im < 0; the turn by d is a complex
// multiplication, and the amplitude a is multiplied by 1 / (g1 g2) in double precision
// (the polar form divides by g1, then by g2, in single precision).
inline void applyPlan(float* a, float* b, const GainPlan& plan) {
  for (int j = 0; j < kVisited; ++j) {
    const std::size_t cell = plan.cell[j];
    const float re = a[cell];
    const float im = b[cell];
    const float amp = std::sqrt(re * re + im * im);
    const double ap = static_cast<double>(amp) * plan.ig[j];
    const double* t = plan.turn[j].data();
    double c, s;
    if (amp < kSmall) {
      c = ap * t[0];
      s = ap * t[1];
    } else {
      static constexpr double kSign[2] = {1.0, -1.0};
      const int neg = im < 0.0f;
      const double x = static_cast<double>(re / amp);
      const double y = std::sqrt((1.0 - x) * (1.0 + x)) * kSign[neg];
      const double tc = t[2 * neg];
      const double ts = t[2 * neg + 1];
      c = ap * (x * tc - y * ts);
      s = ap * (y * tc + x * ts);
    }
    const auto cf = static_cast<float>(c);
    const auto sf = static_cast<float>(s);
    a[cell] = cf;
    b[cell] = sf;
    a[plan.opp[j]] = cf;
    b[plan.opp[j]] = -sf;
  }
}

} // namespace lum::kernels
