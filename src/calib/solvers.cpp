#include "calib/solvers.h"
#include "common/angles.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

namespace lum {

namespace {

// Row i of the design matrix times x.
inline double designTimes(const ObsSet& s, int i, const double* x) {
  const int32_t* c = &s.col[i * kRowNz];
  const double* v = &s.val[i * kRowNz];
  double t = 0.0;
  for (int p = 0; p < s.nnz[i]; ++p) t += v[p] * x[c[p]];
  return t;
}

// Both residuals are (design x - observed) x A / 1000, the phase one wrapped; the
// wrap has slope 1 wherever it is continuous, so the exact Jacobian of either is
// the design matrix scaled by A / 1000 row by row.
void weightedDesign(const ObsSet& s, SparseJacobian& j) {
  for (int i = 0; i < s.nrow; ++i) {
    const double w = s.amp[i] / 1000.0;
    j.nnz[i] = s.nnz[i];
    for (int p = 0; p < s.nnz[i]; ++p) {
      j.col[i * SparseJacobian::kRowNz + p] = s.col[i * kRowNz + p];
      j.val[i * SparseJacobian::kRowNz + p] = s.val[i * kRowNz + p] * w;
    }
  }
}

static_assert(SparseJacobian::kRowNz == kRowNz);

} // namespace

// ---------------------------------------------------------------- amplitudes

AmplitudeSolver::AmplitudeSolver(int nant, std::span<const int32_t> pos, int ncv,
                                 std::span<const int32_t> icv, int flag, std::ostream& out)
    : out_(out) {
  ammat(obs_, nant, pos, ncv, icv, flag);
  vw_.assign(static_cast<std::size_t>(kDnolfK) * (obs_.nunk + 2), 0.0);
}

void AmplitudeSolver::fun(const double* x, double* f) {
  const ObsSet& s = obs_;
  for (int i = 0; i < s.nrow; ++i) f[i] = (designTimes(s, i, x) - s.obs[i]) * s.amp[i] / 1000.0;
}

bool AmplitudeSolver::jacobian(const double*, SparseJacobian& j) {
  weightedDesign(obs_, j);
  return true;
}

void AmplitudeSolver::amcal(const CorrMatrix& corc, const CorrMatrix& cors,
                            std::span<float> result, float& sums, int32_t& nmax) {
  ObsSet& s = obs_;
  amobs(s, corc, cors);
  const int nunk = s.nunk;
  for (int k = 0; k < s.nant - 1; ++k) amx_[k] = 1.0;
  for (int k = s.nant - 1; k < nunk; ++k) amx_[k] = 0.0;
  std::fill(nsamp_.begin(), nsamp_.begin() + s.ncv, 0);
  for (int i = 0; i < s.nrow; ++i) {
    const int j = s.nvco[i];
    amx_[s.classColumn(j) - 1] += s.obs[i];
    ++nsamp_[j - 1];
  }
  for (int j = 1; j <= s.ncv; ++j)
    if (nsamp_[j - 1] > 0) amx_[s.classColumn(j) - 1] /= nsamp_[j - 1];

  nmax = 100 * s.nrow * nunk;
  double dsums = 0.0;
  min_.dnolf1(amx_.data(), nunk, *this, s.nrow, 1.0e-6, nmax, amc_.data(), dsums, vw_.data(),
              kDnolfK, icon_);
  if (icon_ != 0) out_ << "  amcal : icon of dnolf1 =" << std::setw(6) << icon_ << '\n';
  for (int k = 0; k < nunk && k < static_cast<int>(result.size()); ++k)
    result[k] = static_cast<float>(std::exp(amx_[k]));
  sums = static_cast<float>(dsums);
}

// ---------------------------------------------------------------- phases

PhaseSolver::PhaseSolver(int nant, std::span<const int32_t> pos, int ncv,
                         std::span<const int32_t> icv, int flag, std::ostream& out)
    : out_(out) {
  phmat(obs_, nant, pos, ncv, icv, flag);
  vw_.assign(static_cast<std::size_t>(kDnolfK) * (obs_.nunk + 2), 0.0);
}

void PhaseSolver::fun(const double* x, double* f) {
  const ObsSet& s = obs_;
  for (int i = 0; i < s.nrow; ++i)
    f[i] = wrapDegrees(designTimes(s, i, x) - s.obs[i]) * s.amp[i] / 1000.0;
}

bool PhaseSolver::jacobian(const double*, SparseJacobian& j) {
  weightedDesign(obs_, j);
  return true;
}

void PhaseSolver::phcal(const CorrMatrix& corc, const CorrMatrix& cors, std::span<float> result,
                        float& sums, int32_t& nmax) {
  ObsSet& s = obs_;
  phobs(s, corc, cors);
  const int nunk = s.nunk;

  // Starting values: walk outward along each side. Rows of antennas out of use
  // (amplitude below 1.0E-4) and rows whose first antenna has no value yet take no
  // part, so one dead antenna does not hand a wrong value to every antenna beyond
  // it; an antenna no row reaches starts at 0. Where a dead antenna next to the
  // centre cuts the class-1 chain, the antennas beyond it are first walked among
  // themselves and then tied to the centre through a class whose phase is known.
  std::fill(erst_.begin(), erst_.begin() + (s.nant - 1), 0);
  std::fill(phx_.begin(), phx_.begin() + nunk, 0.0);
  const int firstClass = s.nant;  // 1-based column of class 2
  if (s.nrow2 > s.nrow1) {
    phaseStartPass(s, s.nrow1, s.nrow2, phx_.data(), erst_.data(), ang_.data(), true);
    for (int k = firstClass; k <= nunk; ++k) phx_[k - 1] = -phx_[k - 1];
  }
  if (s.nrow1 > 0) {
    for (int k = firstClass; k <= nunk; ++k) phx_[k - 1] = 0.0;
    phaseStartPass(s, 0, s.nrow1, phx_.data(), erst_.data(), ang_.data(), true);
  }
  std::copy(phx_.begin(), phx_.begin() + nunk, start_.begin());

  nmax = 100 * s.nrow * nunk;
  double dsums = 0.0;
  min_.dnolf1(phx_.data(), nunk, *this, s.nrow, 0.001, nmax, phc_.data(), dsums, vw_.data(),
              kDnolfK, icon_);
  if (icon_ != 0) out_ << "  phcal : icon of dnolf1 =" << std::setw(6) << icon_ << '\n';
  for (int k = 0; k < nunk && k < static_cast<int>(result.size()); ++k)
    result[k] = static_cast<float>(wrapDegrees(phx_[k]));
  sums = static_cast<float>(dsums);
}

} // namespace lum
