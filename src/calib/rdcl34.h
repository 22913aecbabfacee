// Calibration of a block of frames: rdcl34 integrates |ICAL| frames around a
// centre frame, solves the phases (and amplitudes) of both groups and packs the
// 168-value calibration result.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

#include "calib/solvers.h"
#include "common/calquality.h"
#include "rawdata/rddat34.h"
#include "rawdata/tables.h"
#include "rawdata/types.h"

namespace lum {

// Calibration result array (ICALD34 layout): elements 1..84 (at [0..83]) phases in
// hundredths of a degree, N01..N28, W01..W28, E01..E28; elements 85..168 gains x 10000
// in the same antenna order.
using CalSolution = std::array<int16_t, 168>;

class BlockCalibrator {
 public:
  // path: the minimiser of the solvers (the reference form serves the tests).
  BlockCalibrator(FrameIntegrator& integrator, std::ostream& out,
                  SolvePath path = SolvePath::Fast);
  ~BlockCalibrator();
  BlockCalibrator(const BlockCalibrator&) = delete;
  BlockCalibrator& operator=(const BlockCalibrator&) = delete;

  // rdcl34: integrates `frames` frames around `centre` (from centre - (frames - 1) / 2),
  // solves the phases (and the amplitudes when `amplitude`) and packs the result into
  // `icald`. Returns the number of valid frames integrated.
  int32_t rdcl34(int32_t centre, int32_t frames, bool amplitude, CalSolution& icald);

  // The solve and the packing on correlation matrices already integrated
  // (steps 4 to 6 of rdcl34).
  void calibrate(const CorrMatrix& corc, const CorrMatrix& cors, bool amplitude,
                 const AntennaStatus& nantst, CalSolution& icald);

  // The elements of CORC/CORS that calibrate reads, as offsets into the 84 x 85
  // storage, ascending: those of the rows of the observation sets. The others may
  // hold anything.
  std::span<const int32_t> elementsRead() const;

  // Whether the last block solved carried signal: a row of either group's
  // observation set above the weak-row threshold.
  bool hadSignal() const { return hadSignal_; }

  // How well the last solution fits its block: the residual rms and condition code
  // of each fit made (the amplitude fits only when amplitudes were solved), and the
  // antennas standing out. An antenna stands out when the median size of the
  // residuals of its rows, each times the row's amplitude, exceeds six times the
  // median of that over its group and a floor (0.5 degree for phases, 0.005 in log
  // amplitude, at the group's median amplitude) in either fit. The antennas in use
  // are left for the caller, who knows the status.
  void quality(CalQuality& q);

 private:
  struct Work;                 // solvers, observation sets, CORC/CORS, solutions
  FrameIntegrator& integrator_;
  std::ostream& out_;
  std::unique_ptr<Work> w_;    // allocated once per run
  bool hadSignal_ = false;
  bool amplitudeSolved_ = false;
  std::array<int32_t, 2> phaseIcon_{-1, -1};  // of the last solution, per group
  std::array<int32_t, 2> ampIcon_{-1, -1};
};

} // namespace lum
