// How well one calibration solution fits its block: what the product tables and
// the tools show of it. Groups: 0 north-south, 1 east-west.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace lum {

struct CalQuality {
  static constexpr int kAntennas = 84;
  static constexpr float kNoFit = std::numeric_limits<float>::quiet_NaN();
  // Residual rms of the fits over the rows that carry signal, unweighted: phases in
  // degrees (wrapped), amplitudes in natural log units. NaN: no fit made (no
  // calibration, phases only) or no row with signal.
  std::array<float, 2> phaseRms{kNoFit, kNoFit};
  std::array<float, 2> ampRms{kNoFit, kNoFit};
  std::array<int32_t, 2> phaseIcon{-1, -1};  // condition codes of the fits; -1: no fit made
  std::array<int32_t, 2> ampIcon{-1, -1};
  int32_t antennasInUse = 0;
  // By antenna index - 1 (antenna indices 1..84): the antenna's residual stands out
  // from its group's (see BlockSolver::quality).
  std::array<bool, kAntennas> outlier{};
};

} // namespace lum
