// The amplitude solver amcal (residuals amerr) and the phase solver phcal
// (residuals pherr) of one calibration group. Each owns its observation set,
// built once from the group's tables, its parameters and the minimiser with its
// storage; what they share lives in GroupSolver.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "calib/dnolf1.h"
#include "calib/fixedlm.h"
#include "calib/obsset.h"
#include "rawdata/types.h"

namespace lum {

// Which minimiser a solver runs: the minimiser for a Jacobian fixed during the solve,
// or dnolf1 on the residual routine (the reference form).
enum class SolvePath { Fast, Reference };

struct SolverOptions {
  SolvePath path = SolvePath::Fast;
  int32_t maxCalls = 0;  // limit on the calls of the residual routine; 0: 100 x NROW x NUNK
};

// The outcome of one solve.
struct GroupSolution {
  std::span<float> values;  // the part of the caller's result span filled
  float sums = 0.0f;        // final sum of squares
  int32_t calls = 0;        // calls of the residual routine made
  int32_t icon = 0;         // condition code of the minimiser
};

// The residuals of a solution over the rows that carry signal (amplitude at
// least 1.0E-4), unweighted: wrapped phase differences in degrees, or differences
// of log amplitudes. Per antenna, the median size of its rows' residuals times their
// amplitudes (the noise of a phase or log amplitude goes as 1 / A, so a weak
// baseline does not make its antennas stand out), robust to the few rows it shares
// with a bad antenna; and the median amplitude of the rows, the scale of those.
struct FitResiduals {
  double sumSq = 0.0;
  int32_t rows = 0;
  float ampMedian = 0.0f;
  std::array<float, kAnt + 1> antMedian{};  // by antenna index 1..84; 0 rows: -1
  // Working storage: the weighted residual sizes grouped by antenna, row amplitudes.
  std::array<int32_t, kAnt + 2> start{};
  std::array<float, 2 * kMaxObsRows> bySize{};
  std::array<float, kMaxObsRows> rowSize{};
  std::array<float, kMaxObsRows> rowAmp{};
};

class GroupSolver : public LsqFunction {
 public:
  const ObsSet& observations() const { return obs_; }

  // The residuals of the last solution, into `r`.
  void residuals(FitResiduals& r) const;

  // Both residuals are (design x - observed) x A / 1000, the phase one wrapped, so
  // the exact Jacobian of either is the design matrix scaled by A / 1000 row by row.
  bool jacobian(const double* x, SparseJacobian& j) override;

 protected:
  // The group: size, position table, NCV, ICV, flag (1 north-south, 2 east-west).
  GroupSolver(ObsKind kind, int nant, std::span<const int32_t> pos, int ncv,
              std::span<const int32_t> icv, int flag, std::ostream& out,
              const SolverOptions& options);

  // Minimises from the starting values in x_ within the call limit of the options;
  // a condition other than 0 is reported under `name`. result[k - 1] =
  // toResult(x_(k)), k = 1..NUNK.
  GroupSolution minimise(double epsr, const char* name, std::span<float> result,
                         double (*toResult)(double));

  // Row i of the design matrix times x.
  double designTimes(int i, const double* x) const;

  ObsSet obs_;
  std::array<double, kMaxObsCols> x_{};  // parameters, column k at [k - 1]

 private:
  // Builds the observation set (before the minimiser's storage is sized from it).
  const ObsSet& built(ObsKind kind, int nant, std::span<const int32_t> pos, int ncv,
                      std::span<const int32_t> icv, int flag);
  // The dense reference minimiser with storage for the set's parameters and rows,
  // made only for the reference path.
  static std::unique_ptr<Dnolf1> referenceFor(const ObsSet& s, SolvePath path);

  std::ostream& out_;
  SolverOptions options_;
  std::unique_ptr<Dnolf1> reference_;
  FixedJacobianLm fast_;
  std::array<double, kMaxObsRows> f_{};
};

class AmplitudeSolver final : public GroupSolver {
 public:
  AmplitudeSolver(int nant, std::span<const int32_t> pos, int ncv, std::span<const int32_t> icv,
                  int flag, std::ostream& out, const SolverOptions& options = {});

  // amcal: result[k - 1] = e^AMX(k), k = 1..NUNK (antenna gains in column order, then
  // the class amplitudes).
  GroupSolution amcal(const CorrMatrix& corc, const CorrMatrix& cors, std::span<float> result);

  // amerr
  void fun(const double* x, double* f) override;

 private:
  std::array<int32_t, kMaxClasses> nsamp_{};
};

class PhaseSolver final : public GroupSolver {
 public:
  PhaseSolver(int nant, std::span<const int32_t> pos, int ncv, std::span<const int32_t> icv,
              int flag, std::ostream& out, const SolverOptions& options = {});

  // phcal: result[k - 1] = wrapDegrees(PHX(k)), k = 1..NUNK (antenna phases in column
  // order, then the class phases of classes 2..NCV), degrees.
  GroupSolution phcal(const CorrMatrix& corc, const CorrMatrix& cors, std::span<float> result);

  // pherr
  void fun(const double* x, double* f) override;

  // Starting values of the last call (PHX before the minimiser), columns at [col - 1].
  const std::array<double, kMaxObsCols>& startingValues() const { return start_; }

 private:
  void walkStartingValues();

  std::array<double, kMaxObsCols> start_{};
  std::array<int32_t, kMaxErst> erst_{};
  std::array<double, kMaxAng> ang_{};
};

} // namespace lum
