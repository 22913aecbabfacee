// The phase gradient that redundant calibration leaves free, as two block solutions
// differ in it. Each solution fixes the gradient by making the spacing-1 class of
// each arm real, so the phases of the antennas of a spacing-1 pair differ by the
// pair's instrumental difference plus the gradient. Between two solutions of the
// same antennas the instrumental parts nearly cancel: the change of the phase
// difference over the spacing-1 pairs of an arm is the change of that arm's gradient.
//
// Where the spacing-1 visibilities pass through zero (near the disk's first null)
// those pairs carry no weight, and a second freedom opens: every other class is an
// even spacing, so the antennas at odd positions (1, 3, ..., 11 either side) may
// turn against the even ones by one angle per group. Aligning a solution to another
// takes out both.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "calib/packing.h"
#include "calib/rdcl34.h"
#include "rawdata/tables.h"

namespace lum {

// Degrees per basic spacing, east-west (along x) and north-south (along y), and the
// turn of each group's antennas at odd positions against the even ones.
struct GradientStep {
  double ewDeg = 0, nsDeg = 0;
  double ewOddDeg = 0, nsOddDeg = 0;
  double largest() const { return std::max(std::abs(ewDeg), std::abs(nsDeg)); }
};

namespace freegradient {

// A spacing-1 pair of one arm: elements of the calibration record (0..83).
struct Pair {
  int16_t a = 0, b = 0;  // b one basic spacing beyond a (x or y one larger)
};

// The element of the calibration record holding antenna index i (1..84).
constexpr int elementOf(int i) {
  for (int e = 0; e < 84; ++e)
    if (antennaOfElement(e) == i) return e;
  return -1;
}

// The spacing-1 pairs along x on y = 0 (ew) or along y on x = 0 (ns).
template <bool kEw>
constexpr auto unitPairs() {
  std::array<Pair, 64> p{};
  int n = 0;
  for (int i = 1; i <= 84; ++i)
    for (int j = 1; j <= 84; ++j) {
      const bool ew = antennaY(i) == 0 && antennaY(j) == 0 && antennaX(j) - antennaX(i) == 1;
      const bool ns = antennaX(i) == 0 && antennaX(j) == 0 && antennaY(j) - antennaY(i) == 1;
      if (kEw ? ew : ns) p[std::size_t(n++)] = {int16_t(elementOf(i)), int16_t(elementOf(j))};
    }
  return std::pair{p, n};
}

inline constexpr auto kEwPairs = unitPairs<true>();
inline constexpr auto kNsPairs = unitPairs<false>();
static_assert(kEwPairs.second == 24 && kNsPairs.second == 12);

// The spacing-1 pairs give the change of an arm's gradient only to the noise of a
// short lever; extrapolated to the arm's end 160 spacings out that is several degrees.
// So it is a first value, and the slope is then fitted over the whole arm (through
// N01, whose phase is the reference), where the first value leaves phases far from
// any wrap.
inline double wrapDeg(double d) { return d - 360.0 * std::floor((d + 180.0) / 360.0); }

// The weight of an antenna in both solutions: the smaller gain (0 out of use).
inline double weightOf(const CalSolution& from, const CalSolution& to, int e) {
  return std::min(from[std::size_t(84 + e)], to[std::size_t(84 + e)]);
}

// The change of the phase of element e from `from` to `to`, degrees.
inline double phaseChange(const CalSolution& from, const CalSolution& to, int e) {
  return (to[std::size_t(e)] - from[std::size_t(e)]) / 100.0;
}

// The first value: the circular mean of the change of the spacing-1 pairs' phase
// differences, each weighted by the smallest gain of its antennas. 0 when no pair counts.
template <std::size_t N>
double pairChange(const std::pair<std::array<Pair, N>, int>& pairs, const CalSolution& from,
                  const CalSolution& to) {
  std::complex<double> s = 0.0;
  for (int k = 0; k < pairs.second; ++k) {
    const Pair& p = pairs.first[std::size_t(k)];
    const double w = std::min(weightOf(from, to, p.a), weightOf(from, to, p.b));
    if (w <= 0) continue;
    const double d = phaseChange(from, to, p.b) - phaseChange(from, to, p.a);
    s += std::polar(w, d * std::numbers::pi / 180.0);
  }
  return s == 0.0 ? 0.0 : std::arg(s) * 180.0 / std::numbers::pi;
}

struct ArmChange {
  double slopeDeg = 0, oddDeg = 0;
};

// Calls `f(pos, weight, change)` for each antenna of the arm but N01: along x on
// y = 0 (ew) or along y on x = 0, in use in both solutions.
template <bool kEw, typename F>
void forArm(const CalSolution& from, const CalSolution& to, F f) {
  for (int e = 0; e < 84; ++e) {
    const int i = antennaOfElement(e);
    const int pos = kEw ? antennaX(i) : antennaY(i);
    const double w = weightOf(from, to, e);
    if ((kEw ? antennaY(i) : antennaX(i)) == 0 && pos != 0 && w > 0) f(pos, w, phaseChange(from, to, e));
  }
}

// The change along x (ew) or y. First values: the slope of the spacing-1 pairs, then
// the odd positions' turn as the circular mean of what that slope leaves at them
// (either may come out 180 degrees off with the other, which is the same change).
// Then both refined by the weighted least-squares fit to what the first values leave.
template <bool kEw>
ArmChange armChange(const CalSolution& from, const CalSolution& to) {
  const double slope = kEw ? pairChange(kEwPairs, from, to) : pairChange(kNsPairs, from, to);
  std::complex<double> oddSum = 0.0;
  forArm<kEw>(from, to, [&](int pos, double w, double d) {
    if (pos % 2 != 0) oddSum += std::polar(w, (d - slope * pos) * std::numbers::pi / 180.0);
  });
  const double odd = oddSum == 0.0 ? 0.0 : std::arg(oddSum) * 180.0 / std::numbers::pi;
  double sxx = 0, sxo = 0, soo = 0, sxr = 0, sor = 0;
  forArm<kEw>(from, to, [&](int pos, double w, double d) {
    const double o = pos % 2 != 0 ? 1.0 : 0.0, r = wrapDeg(d - slope * pos - odd * o);
    sxx += w * pos * pos, sxo += w * pos * o, soo += w * o, sxr += w * pos * r, sor += w * o * r;
  });
  const double det = sxx * soo - sxo * sxo;
  if (!(det > 0)) return {slope, odd};
  return {slope + (soo * sxr - sxo * sor) / det, odd + (sxx * sor - sxo * sxr) / det};
}

} // namespace freegradient

// How the free gradient of solution `to` differs from that of `from`.
inline GradientStep gradientChange(const CalSolution& from, const CalSolution& to) {
  const freegradient::ArmChange ew = freegradient::armChange<true>(from, to);
  const freegradient::ArmChange ns = freegradient::armChange<false>(from, to);
  return {ew.slopeDeg, ns.slopeDeg, ew.oddDeg, ns.oddDeg};
}

// `s` with the change `g` taken out of its phases: the antenna at (x, y) turned by
// -(g.ew x + g.ns y) and, at an odd position, by the odd turn of its group, so that
// it carries the gradient of the solution `g` was measured from.
inline void removeGradient(CalSolution& s, const GradientStep& g) {
  for (int e = 0; e < 84; ++e) {
    const int i = antennaOfElement(e);
    const int x = antennaX(i), y = antennaY(i);
    const double turn = g.ewDeg * x + g.nsDeg * y + (x % 2 != 0 ? g.ewOddDeg : 0.0) +
                        (y % 2 != 0 ? g.nsOddDeg : 0.0);
    s[std::size_t(e)] = packPhase(float(freegradient::wrapDeg(s[std::size_t(e)] / 100.0 - turn)));
  }
}

} // namespace lum
