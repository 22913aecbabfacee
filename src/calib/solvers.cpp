/*
 * Fits one unknown per antenna column and per class column to observed correlations, by least
 * squares weighted with amplitude. Construction builds the design matrix in obs_; amcal() or
 * phcal() then loads the observations, sets starting values in x_ and calls minimise(), which runs
 * the minimiser the options choose. The solution stays in x_, so residuals() describes the latest
 * solve and must follow one. Solves share obs_, x_ and the work arrays, so one object cannot run
 * two at once.
 */
#include "calib/solvers.h"
#include "common/angles.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>

namespace lum {

// jacobian() copies rows entry for entry between the two layouts, so both must have the same
// number of slots per row.
static_assert(SparseJacobian::kRowNz == kRowNz);

// ---------------------------------------------------------------- shared

GroupSolver::GroupSolver(ObsKind kind, int nant, std::span<const int32_t> pos, int ncv,
                         std::span<const int32_t> icv, int flag, std::ostream& out,
                         const SolverOptions& options)
    : out_(out), options_(options),
      reference_(referenceFor(built(kind, nant, pos, ncv, icv, flag), options.path)),
      fast_(obs_) {}

std::unique_ptr<Dnolf1> GroupSolver::referenceFor(const ObsSet& s, SolvePath path) {
  if (path != SolvePath::Reference) return nullptr;
  return std::make_unique<Dnolf1>(s.nunk, s.nrow);
}

// Runs while reference_ is being initialised. This relies on obs_ being declared before reference_
// and fast_: the set is filled before Dnolf1 takes its sizes and before fast_ receives it.
const ObsSet& GroupSolver::built(ObsKind kind, int nant, std::span<const int32_t> pos, int ncv,
                                 std::span<const int32_t> icv, int flag) {
  if (kind == ObsKind::Amplitude) ammat(obs_, nant, pos, ncv, icv, flag);
  else phmat(obs_, nant, pos, ncv, icv, flag);
  return obs_;
}

// The column numbers in obs_.col count from 0 here, unlike classColumn(), which counts from 1.
double GroupSolver::designTimes(int i, const double* x) const {
  const int32_t* c = &obs_.col[i * kRowNz];
  const double* v = &obs_.val[i * kRowNz];
  double t = 0.0;
  for (int p = 0; p < obs_.nnz[i]; ++p) t += v[p] * x[c[p]];
  return t;
}

void GroupSolver::residuals(FitResiduals& r) const {
  // The float 1.0E-4 widened to double lies slightly below the double 1.0E-4, so an amplitude that
  // came from that same float still counts as signal.
  const double weak = static_cast<double>(1.0E-4f);
  r.sumSq = 0.0;
  r.rows = 0;
  r.start.fill(0);
  auto antennas = [&](int i) { return std::array<int32_t, 2>{obs_.ant1[i], obs_.ant2[i]}; };
  auto valid = [](int32_t a) { return a >= 1 && a <= kAnt; };
  for (int i = 0; i < obs_.nrow; ++i) {  // sizes, and rows per antenna
    // A real size is never negative, so -1 marks a skipped row for the grouping loop below.
    r.rowSize[i] = -1.0f;
    if (obs_.amp[i] < weak) continue;
    double d = designTimes(i, x_.data()) - obs_.obs[i];
    if (obs_.kind == ObsKind::Phase) d = wrapDegrees(d);
    r.sumSq += d * d;
    r.rowAmp[static_cast<std::size_t>(r.rows++)] = static_cast<float>(obs_.amp[i]);
    r.rowSize[i] = static_cast<float>(std::abs(d) * obs_.amp[i]);
    for (const int32_t a : antennas(i))
      if (valid(a)) ++r.start[static_cast<std::size_t>(a) + 1];
  }
  r.ampMedian = 0.0f;
  if (r.rows > 0) {
    float* mid = r.rowAmp.data() + r.rows / 2;
    // Takes the upper middle for an even count: of 4 amplitudes, the third smallest. Reordering
    // rowAmp is harmless because it is packed and not indexed by row.
    std::nth_element(r.rowAmp.data(), mid, r.rowAmp.data() + r.rows);
    r.ampMedian = *mid;
  }
  // Counts were stored one place up, so these running sums make start[a] the first slot of antenna
  // a and start[a + 1] its end. With 3 rows for antenna 1 and 2 for antenna 2, start[2] becomes 3
  // and start[3] becomes 5, giving antenna 2 slots 3 and 4.
  for (int a = 1; a <= kAnt; ++a) r.start[a + 1] += r.start[a];
  std::array<int32_t, kAnt + 1> fill{};
  for (int i = 0; i < obs_.nrow; ++i) {  // the sizes grouped by antenna
    if (r.rowSize[i] < 0.0f) continue;
    for (const int32_t a : antennas(i))
      if (valid(a)) r.bySize[static_cast<std::size_t>(r.start[a] + fill[a]++)] = r.rowSize[i];
  }
  for (int a = 1; a <= kAnt; ++a) {
    float* first = r.bySize.data() + r.start[a];
    float* last = r.bySize.data() + r.start[a + 1];
    if (first == last) {
      r.antMedian[a] = -1.0f;
      continue;
    }
    float* mid = first + (last - first) / 2;
    std::nth_element(first, mid, last);
    r.antMedian[a] = *mid;
  }
}

// The point x is not needed: the model is linear, and wrapping only shifts a phase by whole turns,
// which leaves the slopes unchanged. The weight must stay the same as in both fun() methods.
bool GroupSolver::jacobian(const double*, SparseJacobian& j) {
  const ObsSet& s = obs_;
  for (int i = 0; i < s.nrow; ++i) {
    const double w = s.amp[i] / 1000.0;
    j.nnz[i] = s.nnz[i];
    for (int p = 0; p < s.nnz[i]; ++p) {
      j.col[i * SparseJacobian::kRowNz + p] = s.col[i * kRowNz + p];
      j.val[i * SparseJacobian::kRowNz + p] = s.val[i * kRowNz + p] * w;
    }
  }
  return true;
}

GroupSolution GroupSolver::minimise(double epsr, const char* name, std::span<float> result,
                                    double (*toResult)(double)) {
  const int nunk = obs_.nunk;
  const Dnolf1::Options options{
      epsr, options_.maxCalls != 0 ? options_.maxCalls : 100 * obs_.nrow * nunk};
  const std::span<double> x(x_.data(), nunk);
  const std::span<double> f(f_.data(), obs_.nrow);
  const Dnolf1::Summary sum = options_.path == SolvePath::Fast
                                  ? fast_.solve(options, obs_, x, f)
                                  : reference_->solve(options, *this, x, f);
  if (sum.icon != 0) out_ << "  " << name << " : icon of dnolf1 =" << std::setw(6) << sum.icon << '\n';
  // A short result span receives only the leading columns. x_ keeps every parameter unconverted,
  // as residuals() needs it.
  const int filled = std::min(nunk, static_cast<int>(result.size()));
  for (int k = 0; k < filled; ++k) result[k] = static_cast<float>(toResult(x_[k]));
  return {result.first(filled), static_cast<float>(sum.sums), sum.calls, sum.icon};
}

// ---------------------------------------------------------------- amplitudes

AmplitudeSolver::AmplitudeSolver(int nant, std::span<const int32_t> pos, int ncv,
                                 std::span<const int32_t> icv, int flag, std::ostream& out,
                                 const SolverOptions& options)
    : GroupSolver(ObsKind::Amplitude, nant, pos, ncv, icv, flag, out, options) {}

void AmplitudeSolver::fun(const double* x, double* f) {
  const ObsSet& s = obs_;
  for (int i = 0; i < s.nrow; ++i) f[i] = (designTimes(i, x) - s.obs[i]) * s.amp[i] / 1000.0;
}

GroupSolution AmplitudeSolver::amcal(const CorrMatrix& corc, const CorrMatrix& cors,
                                     std::span<float> result) {
  ObsSet& s = obs_;
  amobs(s, corc, cors);
  // Starting values: antenna gains e^1, class amplitudes the mean log amplitude of the class.
  for (int k = 0; k < s.nant - 1; ++k) x_[k] = 1.0;
  for (int k = s.nant - 1; k < s.nunk; ++k) x_[k] = 0.0;
  std::fill(nsamp_.begin(), nsamp_.begin() + s.ncv, 0);
  for (int i = 0; i < s.nrow; ++i) {
    const int j = s.nvco[i];
    x_[s.classColumn(j) - 1] += s.obs[i];
    ++nsamp_[j - 1];
  }
  // Turns the sums into means: observations 2.0 and 3.0 start the class at 2.5. A class without
  // rows keeps 0, an amplitude of e^0 = 1, and avoids dividing by zero.
  for (int j = 1; j <= s.ncv; ++j)
    if (nsamp_[j - 1] > 0) x_[s.classColumn(j) - 1] /= nsamp_[j - 1];
  return minimise(1.0e-6, "amcal", result, [](double v) { return std::exp(v); });
}

// ---------------------------------------------------------------- phases

PhaseSolver::PhaseSolver(int nant, std::span<const int32_t> pos, int ncv,
                         std::span<const int32_t> icv, int flag, std::ostream& out,
                         const SolverOptions& options)
    : GroupSolver(ObsKind::Phase, nant, pos, ncv, icv, flag, out, options) {}

// The difference is wrapped before weighting, so a model of 179 against an observed -179 gives -2
// degrees, not 358; at amplitude 500 the residual is -1.
void PhaseSolver::fun(const double* x, double* f) {
  const ObsSet& s = obs_;
  for (int i = 0; i < s.nrow; ++i)
    f[i] = wrapDegrees(designTimes(i, x) - s.obs[i]) * s.amp[i] / 1000.0;
}

// Starting values: walk outward along each side. Rows of antennas out of use
// (amplitude below 1.0E-4) and rows whose first antenna has no value yet take no
// part, so one dead antenna does not hand a wrong value to every antenna beyond
// it; an antenna no row reaches starts at 0. Where a dead antenna next to the
// centre cuts the class-1 chain, the antennas beyond it are first walked among
// themselves and then tied to the centre through a class whose phase is known.
void PhaseSolver::walkStartingValues() {
  const ObsSet& s = obs_;
  const int nunk = s.nunk;
  std::fill(erst_.begin(), erst_.begin() + (s.nant - 1), 0);
  std::fill(x_.begin(), x_.begin() + nunk, 0.0);
  const int firstClass = s.nant;  // 1-based column of class 2
  if (s.nrow2 > s.nrow1) {
    phaseStartPass(s, s.nrow1, s.nrow2, x_.data(), erst_.data(), ang_.data(), true);
    for (int k = firstClass; k <= nunk; ++k) x_[k - 1] = -x_[k - 1];
  }
  if (s.nrow1 > 0) {
    // Only the class columns are reset between the passes; the antenna values and erst_ enter the
    // second pass as the first left them. Without class-1 rows, the negated class phases from the
    // first pass remain.
    for (int k = firstClass; k <= nunk; ++k) x_[k - 1] = 0.0;
    phaseStartPass(s, 0, s.nrow1, x_.data(), erst_.data(), ang_.data(), true);
  }
  // Saved now because the minimiser overwrites x_.
  std::copy(x_.begin(), x_.begin() + nunk, start_.begin());
}

GroupSolution PhaseSolver::phcal(const CorrMatrix& corc, const CorrMatrix& cors,
                                 std::span<float> result) {
  phobs(obs_, corc, cors);
  walkStartingValues();
  return minimise(0.001, "phcal", result, &wrapDegrees);
}

} // namespace lum
