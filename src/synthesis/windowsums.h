// The sums of one image's frames on the 3135 cells that can hold data, and their mean
// onto the caller's grids. Corrected frames are summed in the gain plan's order, raw
// frames (no gain correction) per live pair; either is spread onto the compact grid at
// the end: a cell receives its sums, its opposite the cosine sum and the negated sine
// sum. Nothing carries from one image to the next: start() sets every sum to 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "synthesis/cells.h"
#include "synthesis/gainkernels.h"
#include "synthesis/grid.h"

namespace lum {

class WindowSums {
 public:
  // plan: the cells of the gain plan (the order of corrected values); live: the
  // gridded pairs whose antennas are both in use, in the order of the frame's words
  // (the others' cells keep the 0 they start with). Both outlive the sums.
  WindowSums(const kernels::GainPlan& plan, std::span<const uvcells::RawPlacement> live)
      : plan_(plan), live_(live) {}

  void start();
  // A frame's corrected values, in the plan's order.
  void addCorrected(const kernels::GainWork& g);
  // A frame's raw cosine and sine words of the live pairs.
  void addPairWords(const uint16_t* iraw);
  // The sums of the plan's places `places` and of the live pairs `pairs` back to 0
  // (an antenna left out of the window).
  void clear(std::span<const uint16_t> places, std::span<const uint16_t> pairs);
  // The sums divided by n onto the 3135 cells of a and b: those of the corrected
  // values, or of the raw pairs.
  void deliver(bool corrected, float n, UvGrid& a, UvGrid& b);

 private:
  void spreadPlanSums();
  void spreadPairSums();

  const kernels::GainPlan& plan_;
  std::span<const uvcells::RawPlacement> live_;
  std::array<float, uvcells::kCells> suma_{}, sumb_{};  // compact layout
  std::array<float, kernels::kVisited> planSumC_{}, planSumS_{};
  std::array<float, 2 * uvcells::kPlaced> pairSum_{};
};

} // namespace lum
