// Gain application: every visited cell is turned by the phase difference of its two
// antennas and divided by their gains, and its conjugate is written to the opposite
// cell; the polar form's arithmetic carried out as complex multiplications.

#include "synthesis/kernels.h"
#include "synthesis/suv34.h"

namespace lum {

// Visits the 1568 cells that hold a pair of an N antenna with N01 (by its conjugate
// cell) or with an E or W antenna, and writes their 1567 opposite cells; no other
// cell is read or written.
void addapa(UvGrid& cora, UvGrid& corb, const std::array<float, 168>& calib) {
  kernels::GainPlan plan;
  kernels::planGains(calib, [](int u, int v) { return UvGrid::index(u, v); }, plan);
  kernels::applyPlan(cora.v.data(), corb.v.data(), plan);
}

} // namespace lum
