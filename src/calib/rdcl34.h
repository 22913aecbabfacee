// Calibration of a block of frames: BlockSolver solves the phases (and amplitudes)
// of both groups from a block's integrated correlations and packs the 168-value
// calibration result; BlockCalibrator (rdcl34) integrates the block around a centre
// frame first.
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

// The solve of one block: a pure function of the block's correlations and the
// antenna status, on working storage of its own (allocated once). Its messages go
// to `out`. Blocks of one run can be solved by several solvers at once.
class BlockSolver {
 public:
  // options: the minimiser of the solvers (the reference form serves the tests) and
  // their call limit.
  explicit BlockSolver(std::ostream& out, SolverOptions options = {});
  BlockSolver(std::ostream& out, SolvePath path) : BlockSolver(out, SolverOptions{path, 0}) {}
  ~BlockSolver();
  BlockSolver(const BlockSolver&) = delete;
  BlockSolver& operator=(const BlockSolver&) = delete;

  const SolverOptions& options() const { return options_; }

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
  // The phase fits' residual figures of the last solution, for the health check's
  // residual test: per group (0 north-south, 1 east-west), each antenna's median
  // weighted residual by antenna index 1..84 (negative: no rows). quality() gives
  // them on the way when asked.
  using FitResidualFigures = std::array<std::array<float, kAnt + 1>, 2>;
  void quality(CalQuality& q, FitResidualFigures* figures = nullptr);
  void fitFigures(FitResidualFigures& out);

 private:
  struct Work;                 // solvers, observation sets, solutions
  std::ostream& out_;
  SolverOptions options_;
  std::unique_ptr<Work> w_;    // allocated once per run
  bool hadSignal_ = false;
  bool amplitudeSolved_ = false;
  std::array<int32_t, 2> phaseIcon_{-1, -1};  // of the last solution, per group
  std::array<int32_t, 2> ampIcon_{-1, -1};
};

// rdcl34: a block solver that integrates its block from the raw frames itself.
class BlockCalibrator : public BlockSolver {
 public:
  BlockCalibrator(FrameIntegrator& integrator, std::ostream& out, SolverOptions options = {});
  BlockCalibrator(FrameIntegrator& integrator, std::ostream& out, SolvePath path)
      : BlockCalibrator(integrator, out, SolverOptions{path, 0}) {}

  // rdcl34: integrates `frames` frames around `centre` (from centre - (frames - 1) / 2),
  // solves the phases (and the amplitudes when `amplitude`) and packs the result into
  // `icald`. Returns the number of valid frames integrated.
  int32_t rdcl34(int32_t centre, int32_t frames, bool amplitude, CalSolution& icald);

 private:
  FrameIntegrator& integrator_;
  CorrMatrix corc_{};
  CorrMatrix cors_{};
};

} // namespace lum
