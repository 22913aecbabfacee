// The synthesis kernels on whole 512 x 512 grids: the gridding of one integrated
// frame (fi2d) and the gain application (addapa) in the arithmetic the synthesis
// uses on its compact grids, for comparison with the plain forms of reference.h.
#pragma once

#include <array>

#include "rawdata/types.h"
#include "synthesis/cells.h"
#include "synthesis/grid.h"
#include "synthesis/gainkernels.h"

namespace lum {

// Writes exactly the 3135 cells that can hold data (every one of them, once) and
// touches no other cell: each pair to its cell (C, S) and opposite cell (C, -S), the
// origin the diagonal element of N01.
inline void fi2d(const CorrMatrix& corc, const CorrMatrix& cors, UvGrid& cora, UvGrid& corb) {
  float* a = cora.v.data();
  float* b = corb.v.data();
  for (const uvcells::Placement& p : uvcells::placements()) {
    const float cv = corc.v[p.elem];
    const float sv = cors.v[p.elem];
    a[p.cell] = cv;
    b[p.cell] = sv;
    a[p.opp] = cv;
    b[p.opp] = -sv;
  }
  a[UvGrid::index(0, 0)] = corc(1, 1);
  b[UvGrid::index(0, 0)] = cors(1, 1);
}

// Turns and scales the 1568 visited cells by their antennas' solution (84 phases in
// degrees, then 84 gains) and writes their conjugates to the opposite cells.
inline void addapa(UvGrid& cora, UvGrid& corb, const std::array<float, 168>& calib) {
  kernels::GainPlan plan;
  kernels::GainWork work;
  kernels::planGains(calib, [](int u, int v) { return UvGrid::index(u, v); }, plan);
  kernels::applyPlan(cora.v.data(), corb.v.data(), plan, work);
}

} // namespace lum
