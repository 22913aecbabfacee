// The gain-application kernels: a plan of the cells a solution turns and scales,
// for any cell layout (the synthesis' compact working grids, or whole 512 x 512
// grids), and its application (the same arithmetic, cell for cell).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

#include "common/lanes.h"
#endif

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
// arc cosine, a full turn of 6.28318 rather than 2 pi. One array per quantity, so that
// the loops over the cells vectorise.
struct GainPlan {
  std::array<uint32_t, kVisited> cell{};
  std::array<uint32_t, kVisited> opp{};
  std::array<double, kVisited> ig{}; // 1 / (g1 g2)
  std::array<double, kVisited> c{};
  std::array<double, kVisited> s{};
  std::array<double, kVisited> cn{};
  std::array<double, kVisited> sn{};
  bool placed = false;  // cell and opp filled (they depend on the layout only)
};

// Working storage of the application: the visited cells' values, in visiting order.
struct GainWork {
  std::array<float, kVisited> re{};
  std::array<float, kVisited> im{};
  std::array<float, kVisited> amp{};  // |re + i im|
  std::array<float, kVisited> x{};    // re / amp
};

// The unit vectors of a side's 28 antennas' phases (degrees / 57.2958) and the
// inverses of their gains (a gain below 0.0001 is not trusted and counts as 1).
struct ArmTurns {
  std::array<double, 28> c{}, s{}, inv{};
  ArmTurns() {  // no turn, gain 1
    c.fill(1.0);
    inv.fill(1.0);
  }
  ArmTurns(const float* phaseDeg, const float* gain) {
    for (int k = 0; k < 28; ++k) {
      const double p = static_cast<double>(phaseDeg[k]) / static_cast<double>(kDegPerRad);
      c[k] = std::cos(p);
      s[k] = std::sin(p);
      inv[k] = 1.0 / static_cast<double>(gain[k] < kSmall ? 1.0f : gain[k]);
    }
  }
};

// Plan entries j0 .. j0 + count - 1: the cells of antennas r = 0 .. count - 1 of `arm`
// with N_g, each turned by r's unit vector times the conjugate of N_g's and divided
// by both gains. 0 + ...: a turn by -0 is a turn by +0, as in the polar form.
// The unit vectors and inverse gains of a solution's three arms: N01..N28 (phase
// elements 1..28, gains 85..112), W01..W28 (29..56, 113..140), E01..E28 (57..84,
// 141..168).
struct SolutionTurns {
  ArmTurns n, w, e;
  explicit SolutionTurns(const std::array<float, 168>& calib)
      : n(calib.data(), calib.data() + 84), w(calib.data() + 28, calib.data() + 112),
        e(calib.data() + 56, calib.data() + 140) {}
};

// The rows of the plan in visiting order (placeCells): f(j0, count, arm, nc, ns, ninv)
// for the cells j0 .. j0 + count - 1 of the arm's antennas with N_g, whose unit vector
// is (nc, ns) and inverse gain ninv. N_g with N01 is turned by the conjugate of N_g's
// unit vector and scaled by N_g's own gain alone (the arm `none`).
template <class F>
void forEachPlanRow(const SolutionTurns& turns, F&& f) {
  const ArmTurns &n = turns.n, none;
  int j = 0;
  for (int g = 0; g < 28; ++g) {
    f(j, 1, none, n.c[g], n.s[g], n.inv[g]);
    f(j + 1, 28, turns.w, n.c[g], n.s[g], n.inv[g]);
    j += 29;
    if (g == 0) continue;
    f(j, 28, turns.e, n.c[g], n.s[g], n.inv[g]);
    j += 28;
  }
}

// The turn and scale of one cell: 1 / (g1 g2), the turn (c, s) by d, and (cn, sn) by
// d plus the amount by which the polar form's full turn falls short of 2 pi.
struct CellTurn {
  double ig, c, s, cn, sn;
};

// 6.28318 - 2 pi: the polar form's full turn falls short by it.
inline constexpr double kShortTurn = static_cast<double>(kTurn) - 6.283185307179586476925;

// The turn of the cell of antenna k of `arm` with N_g (unit vector nc, ns, inverse gain ninv).
inline CellTurn cellTurn(const ArmTurns& arm, int k, double nc, double ns, double ninv) {
  const double cs = std::cos(kShortTurn), ss = std::sin(kShortTurn);
  const double co = arm.c[k] * nc + arm.s[k] * ns;
  const double si = 0.0 + (arm.s[k] * nc - arm.c[k] * ns);
  return {arm.inv[k] * ninv, co, si, co * cs - si * ss, si * cs + co * ss};
}

inline void planRow(GainPlan& plan, int j0, int count, const ArmTurns& arm, double nc,
                    double ns, double ninv) {
  for (int k = 0; k < count; ++k) {
    const CellTurn t = cellTurn(arm, k, nc, ns, ninv);
    const int j = j0 + k;
    plan.ig[j] = t.ig;
    plan.c[j] = t.c;
    plan.s[j] = t.s;
    plan.cn[j] = t.cn;
    plan.sn[j] = t.sn;
  }
}

// The cells of the plan, in visiting order (once per layout): for each N_g, N_g with
// N01 through the conjugate cell (0, y_g) (the origin at g = 1), W_k with N_g at
// (-x_k, y_g), and from g = 2 on E_k with N_g at (x_k, y_g) (on the row v = 0 these
// are the W opposites).
template <class Index>
void placeCells(const Index& index, GainPlan& plan) {
  int j = 0;
  auto put = [&](int u, int v) {
    plan.cell[j] = static_cast<uint32_t>(index(u, v));
    plan.opp[j] = static_cast<uint32_t>(index(-u, -v));
    ++j;
  };
  for (int g = 0; g < 28; ++g) {
    const int y = IPOSNS[g];
    put(0, y);
    for (int k = 0; k < 28; ++k) put(-kEwDist[k], y);
    if (g == 0) continue;
    for (int k = 0; k < 28; ++k) put(kEwDist[k], y);
  }
  plan.placed = true;
}

// The plan of solution `calib`; index(u, v) gives a cell's offset (a plan keeps the
// cells of the first layout it was made for). A cell of antennas r and c turns by
// d = phi_r - phi_c: the product of r's unit vector and the conjugate of c's, so that
// a solution costs one cosine and sine per antenna rather than per cell.
template <class Index>
void planGains(const std::array<float, 168>& calib, const Index& index, GainPlan& plan) {
  if (!plan.placed) placeCells(index, plan);
  forEachPlanRow(SolutionTurns(calib), [&plan](int j0, int count, const ArmTurns& arm,
                                                double nc, double ns, double ninv) {
    planRow(plan, j0, count, arm, nc, ns, ninv);
  });
}

// One visited cell corrected by its turn: see applyPlan.
inline void correctCellBy(float& re, float& im, const CellTurn& t) {
  const float amp = std::sqrt(re * re + im * im);
  const double ap = static_cast<double>(amp) * t.ig;
  if (amp < kSmall) {
    re = static_cast<float>(ap * t.c);
    im = static_cast<float>(ap * t.s);
    return;
  }
  const bool neg = im < 0.0f;
  const double x = static_cast<double>(re / amp);
  const double root = std::sqrt((1.0 - x) * (1.0 + x));
  const double y = neg ? -root : root;
  const double tc = neg ? t.cn : t.c;
  const double ts = neg ? t.sn : t.s;
  re = static_cast<float>(ap * (x * tc - y * ts));
  im = static_cast<float>(ap * (y * tc + x * ts));
}

// The 168 values of a packed calibration result as the correction reads them: the
// phases in degrees (hundredths in the result), the gains (ten-thousandths).
inline void toCalib(const std::array<int16_t, 168>& icald, std::array<float, 168>& calib) {
  for (int i = 0; i < 84; ++i) calib[i] = static_cast<float>(icald[i]) / 100.0f;
  for (int i = 84; i < 168; ++i) calib[i] = static_cast<float>(icald[i]) / 10000.0f;
}

inline void correctCell(float& re, float& im, const GainPlan& plan, int j) {
  correctCellBy(re, im, {plan.ig[j], plan.c[j], plan.s[j], plan.cn[j], plan.sn[j]});
}

#if defined(__SSE2__)
// Cells j .. j + 3, the single-precision steps of correctCell: the amplitude and
// the quotient re / a (not a number where a = 0; such a lane is small and does not
// use it), into work.amp and work.x.
inline void amplitudesFour(GainWork& work, int j) {
  const __m128 r = _mm_loadu_ps(work.re.data() + j);
  const __m128 i = _mm_loadu_ps(work.im.data() + j);
  const __m128 amp = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
  _mm_storeu_ps(work.amp.data() + j, amp);
  _mm_storeu_ps(work.x.data() + j, _mm_div_ps(r, amp));
}

// The turns of two cells, lane by lane.
struct TwoTurns {
  __m128d ig, c, s, cn, sn;
};

// Cells k, k + 1, the double-precision steps of correctCell, the branches as
// selections.
inline void turnTwoBy(GainWork& work, int k, const TwoTurns& t) {
  auto two = [](const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  };
  const __m128d amp = two(work.amp.data() + k), x = two(work.x.data() + k);
  const __m128d neg = _mm_cmplt_pd(two(work.im.data() + k), _mm_setzero_pd());
  const __m128d small = _mm_cmplt_pd(amp, _mm_set1_pd(static_cast<double>(kSmall)));
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d ap = _mm_mul_pd(amp, t.ig);
  const __m128d root = _mm_sqrt_pd(_mm_mul_pd(_mm_sub_pd(one, x), _mm_add_pd(one, x)));
  const __m128d y = _mm_xor_pd(root, _mm_and_pd(neg, _mm_set1_pd(-0.0)));
  const __m128d c0 = t.c, s0 = t.s;
  const __m128d tc = pickLanes(neg, t.cn, c0);
  const __m128d ts = pickLanes(neg, t.sn, s0);
  const __m128d uc = _mm_sub_pd(_mm_mul_pd(x, tc), _mm_mul_pd(y, ts));
  const __m128d us = _mm_add_pd(_mm_mul_pd(y, tc), _mm_mul_pd(x, ts));
  const __m128d c = pickLanes(small, _mm_mul_pd(ap, c0), _mm_mul_pd(ap, uc));
  const __m128d s = pickLanes(small, _mm_mul_pd(ap, s0), _mm_mul_pd(ap, us));
  _mm_storel_pi(reinterpret_cast<__m64*>(work.re.data() + k), _mm_cvtpd_ps(c));
  _mm_storel_pi(reinterpret_cast<__m64*>(work.im.data() + k), _mm_cvtpd_ps(s));
}

inline void turnTwo(GainWork& work, const GainPlan& plan, int k) {
  turnTwoBy(work, k, {_mm_loadu_pd(plan.ig.data() + k), _mm_loadu_pd(plan.c.data() + k),
                      _mm_loadu_pd(plan.s.data() + k), _mm_loadu_pd(plan.cn.data() + k),
                      _mm_loadu_pd(plan.sn.data() + k)});
}

// cellTurn of the arm's antennas k, k + 1, each lane formed as there.
inline TwoTurns cellTurnsTwo(const ArmTurns& arm, int k, double nc, double ns, double ninv) {
  const __m128d cs = _mm_set1_pd(std::cos(kShortTurn)), ss = _mm_set1_pd(std::sin(kShortTurn));
  const __m128d c = _mm_loadu_pd(arm.c.data() + k), s = _mm_loadu_pd(arm.s.data() + k);
  const __m128d vnc = _mm_set1_pd(nc), vns = _mm_set1_pd(ns);
  const __m128d co = _mm_add_pd(_mm_mul_pd(c, vnc), _mm_mul_pd(s, vns));
  const __m128d si = _mm_add_pd(_mm_setzero_pd(), _mm_sub_pd(_mm_mul_pd(s, vnc), _mm_mul_pd(c, vns)));
  return {_mm_mul_pd(_mm_loadu_pd(arm.inv.data() + k), _mm_set1_pd(ninv)), co, si,
          _mm_sub_pd(_mm_mul_pd(co, cs), _mm_mul_pd(si, ss)),
          _mm_add_pd(_mm_mul_pd(si, cs), _mm_mul_pd(co, ss))};
}

// correctCells with the plan of `calib` formed on the way instead of stored, for a
// solution that serves one frame: each cell bit for bit as planGains and correctCells
// make it.
inline void correctCellsFromSolution(const std::array<float, 168>& calib, GainWork& work) {
  static_assert(kVisited % 4 == 0);
  for (int k = 0; k < kVisited; k += 4) amplitudesFour(work, k);
  forEachPlanRow(SolutionTurns(calib), [&work](int j0, int count, const ArmTurns& arm,
                                                double nc, double ns, double ninv) {
    if (count == 1) {
      correctCellBy(work.re[j0], work.im[j0], cellTurn(arm, 0, nc, ns, ninv));
      return;
    }
    // Every other row is a whole arm of 28 cells.
    for (int k = 0; k < 28; k += 2) turnTwoBy(work, j0 + k, cellTurnsTwo(arm, k, nc, ns, ninv));
  });
}
#endif

// The gain application by plan. Each visited cell is read, corrected and written, and
// the conjugate of the result goes to its opposite cell (with cell == opp the conjugate
// wins). The polar form's steps in complex arithmetic: the amplitude a and the small-
// amplitude rule (a < 0.0001: phase 0) as there; otherwise the unit vector of the
// phase p = arccos(re / a) is (x, sqrt(1 - x^2)) with x = re / a rounded as there,
// mirrored and turned by the short full turn when im < 0; the turn by d is a complex
// multiplication, and the amplitude a is multiplied by 1 / (g1 g2) in double precision
// (the polar form divides by g1, then by g2, in single precision). The cells are
// gathered, corrected four at a time where SSE2 is there (correctCells), and scattered.
// The visited cells' values in work, in visiting order, corrected in place. Where
// SSE2 is there, in two passes over the cells (the single-precision steps four cells
// at a time, then the double-precision ones two at a time), so that the long chains of
// square roots and divisions of many cells overlap.
inline void correctCells(const GainPlan& plan, GainWork& work) {
  int j = 0;
#if defined(__SSE2__)
  static_assert(kVisited % 4 == 0);
  for (int k = 0; k < kVisited; k += 4) amplitudesFour(work, k);
  for (; j < kVisited; j += 2) turnTwo(work, plan, j);
#endif
  for (; j < kVisited; ++j) correctCell(work.re[j], work.im[j], plan, j);
}

inline void applyPlan(float* a, float* b, const GainPlan& plan, GainWork& work) {
  float* re = work.re.data();
  float* im = work.im.data();
  for (int j = 0; j < kVisited; ++j) {
    re[j] = a[plan.cell[j]];
    im[j] = b[plan.cell[j]];
  }
  correctCells(plan, work);
  for (int k = 0; k < kVisited; ++k) {
    a[plan.cell[k]] = re[k];
    b[plan.cell[k]] = im[k];
    a[plan.opp[k]] = re[k];
    b[plan.opp[k]] = -im[k];
  }
}

} // namespace lum::kernels
