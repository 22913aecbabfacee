// The amplitude solver amcal (residuals amerr) and the phase solver phcal
// (residuals pherr) of one calibration group. Each owns its observation set,
// built once from the group's tables, its parameters and the minimiser's work area.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

#include "calib/dnolf1.h"
#include "calib/obsset.h"
#include "rawdata/types.h"

namespace lum {

inline constexpr int kDnolfK = 2200;  // first dimension of the minimiser's work area

class AmplitudeSolver final : public LsqFunction {
 public:
  // The group: size, position table, NCV, ICV, flag (1 north-south, 2 east-west).
  AmplitudeSolver(int nant, std::span<const int32_t> pos, int ncv, std::span<const int32_t> icv,
                  int flag, std::ostream& out);

  // amcal: result[k - 1] = e^AMX(k), k = 1..NUNK (antenna gains in column order, then the
  // class amplitudes); sums: final sum of squares; nmax: the budget, then the calls made.
  void amcal(const CorrMatrix& corc, const CorrMatrix& cors, std::span<float> result, float& sums,
             int32_t& nmax);

  // amerr
  void fun(const double* x, double* f) override;
  bool jacobian(const double* x, SparseJacobian& j) override;

  const ObsSet& observations() const { return obs_; }
  int32_t icon() const { return icon_; }

 private:
  ObsSet obs_;
  std::ostream& out_;
  Dnolf1 min_;
  std::array<double, kMaxObsCols> amx_{};
  std::array<double, kMaxObsRows> amc_{};
  std::array<int32_t, kMaxClasses> nsamp_{};
  std::vector<double> vw_;  // kDnolfK x (NUNK + 2), allocated once
  int32_t icon_ = 0;
};

class PhaseSolver final : public LsqFunction {
 public:
  PhaseSolver(int nant, std::span<const int32_t> pos, int ncv, std::span<const int32_t> icv,
              int flag, std::ostream& out);

  // phcal: result[k - 1] = wrapDegrees(PHX(k)), k = 1..NUNK (antenna phases in column order, then
  // the class phases of classes 2..NCV), degrees.
  void phcal(const CorrMatrix& corc, const CorrMatrix& cors, std::span<float> result, float& sums,
             int32_t& nmax);

  // pherr
  void fun(const double* x, double* f) override;
  bool jacobian(const double* x, SparseJacobian& j) override;

  const ObsSet& observations() const { return obs_; }
  // Starting values of the last call (PHX before the minimiser), columns at [col - 1].
  const std::array<double, kMaxObsCols>& startingValues() const { return start_; }
  int32_t icon() const { return icon_; }

 private:
  ObsSet obs_;
  std::ostream& out_;
  Dnolf1 min_;
  std::array<double, kMaxObsCols> phx_{};
  std::array<double, kMaxObsCols> start_{};
  std::array<double, kMaxObsRows> phc_{};
  std::array<int32_t, kMaxErst> erst_{};
  std::array<double, kMaxAng> ang_{};
  std::vector<double> vw_;
  int32_t icon_ = 0;
};

} // namespace lum
