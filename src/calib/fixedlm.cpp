#include "calib/fixedlm.h"
#include "common/angles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace lum {

namespace {

// An undamped factorisation whose pivot keeps less than this part of its diagonal
// meets a direction the data hardly fix: the damped steps take over.
constexpr double kPivotFloor = 1.0e-10;
// Above this part of its diagonal, every pivot of the undamped factorisation: the
// solve's rounding stays far below the convergence test (see Run::run).
constexpr double kSteadyPivot = 1.0e-6;
// The early stop stands for the convergence test only where that test is looser
// than the solve's rounding: from this convergence criterion on.
constexpr double kEarlyStopEpsr = 1.0e-7;

static_assert(kMaxObsCols * (kMaxObsCols + 1) / 2 <= 65535, "packed places fit 16 bits");

// The factor of J'J, packed column by column: column k from pos[k], its diagonal
// first, then the rows rows[start[k] .. start[k + 1]) below it (ascending, fill
// included); upd: the packed place of every update of the factorisation, in order;
// run: for each entry below a diagonal, the packed place where its updates begin when
// they fall on consecutive places (else -1).
struct Packed {
  int n;
  const int32_t* start;
  const int32_t* rows;
  const int32_t* pos;
  const uint16_t* upd;
  const int32_t* run;
  const uint8_t* rowsFollow;  // 1 where column k's rows are k + 1, k + 2, ...
};

// dst[u] -= f src[u], u < len (vectorised; each place on its own).
void subtractMultiple(double* __restrict dst, const double* __restrict src, double f, int len) {
  for (int u = 0; u < len; ++u) dst[u] -= f * src[u];
}

// In place: the lower Cholesky factor of the packed l. Column k's multiples of its
// entries t <= u are taken from the entry (row u, column t); a column entry of 0 is
// passed over. False when a pivot is not above 0 and floor x a's diagonal element,
// or not a number; steady tells whether every pivot is above kSteadyPivot x it.
bool cholesky(double* l, const double* a, const Packed& p, double floor, bool& steady) {
  const uint16_t* upd = p.upd;
  steady = true;
  for (int k = 0; k < p.n; ++k) {
    double* ck = l + p.pos[k];
    const double piv = ck[0];
    if (!(piv > 0.0) || !(piv > floor * a[p.pos[k]])) return false;
    steady = steady && piv > kSteadyPivot * a[p.pos[k]];
    const double r = std::sqrt(piv);
    ck[0] = r;
    const double inv = 1.0 / r;
    const int m = p.start[k + 1] - p.start[k];
    const int32_t* run = p.run + p.start[k];  // run[t - 1] for entry t >= 1
    for (int t = 1; t <= m; ++t) ck[t] *= inv;
    for (int t = 1; t <= m; ++t) {
      const double f = ck[t];
      const int len = m - t + 1;
      if (f != 0.0 && run[t - 1] >= 0) {
        subtractMultiple(l + run[t - 1], ck + t, f, len);
      } else if (f != 0.0) {
        for (int u = 0; u < len; ++u) l[upd[u]] -= f * ck[t + u];
      }
      upd += len;
    }
  }
  return true;
}

// v := (L L')^-1 v for the factor of cholesky. A column whose rows below the diagonal
// are consecutive (p.rowsFollow[k]) is worked on as one run.
void choleskySolve(const double* l, const Packed& p, double* v) {
  for (int k = 0; k < p.n; ++k) {
    const double* ck = l + p.pos[k];
    const double t = v[k] / ck[0];
    v[k] = t;
    if (t == 0.0) continue;
    const int32_t* rk = p.rows + p.start[k];
    const int m = p.start[k + 1] - p.start[k];
    if (p.rowsFollow[k]) {
      subtractMultiple(v + k + 1, ck + 1, t, m);
    } else {
      for (int u = 0; u < m; ++u) v[rk[u]] -= t * ck[1 + u];
    }
  }
  for (int k = p.n - 1; k >= 0; --k) {
    const double* ck = l + p.pos[k];
    const int32_t* rk = p.rows + p.start[k];
    const int m = p.start[k + 1] - p.start[k];
    double t = v[k];
    if (p.rowsFollow[k]) {
      const double* vk = v + k + 1;
      for (int u = 0; u < m; ++u) t -= ck[1 + u] * vk[u];
    } else {
      for (int u = 0; u < m; ++u) t -= ck[1 + u] * v[rk[u]];
    }
    v[k] = t / ck[0];
  }
}

} // namespace

FixedJacobianLm::FixedJacobianLm(const ObsSet& s)
    : nrow_(s.nrow), nunk_(s.nunk), zeroRow_(nrow_), rows_(nrow_), colOf_(nunk_), cols_(nunk_),
      order_(nunk_), rowCol_(static_cast<std::size_t>(nrow_) * kRowNz),
      rowVal_(rowCol_.size()), entryCol_(rowCol_.size()),
      pairPos_(static_cast<std::size_t>(nrow_) * kRowPairs),
      pairVal_(static_cast<std::size_t>(nrow_) * kRowPairs), pairCount_(nrow_),
      byDegree_(nunk_), adj_(nunk_), lStart_(nunk_ + 1),
      lRows_(static_cast<std::size_t>(nunk_) * nunk_), lPos_(nunk_ + 1), rowsFollow_(nunk_),
      runPos_(lRows_.size()),
      w_(nrow_),
      a_(static_cast<std::size_t>(nunk_) * (nunk_ + 1) / 2), l_(a_.size()), d_(nunk_),
      g_(nunk_ + 1), dx_(nunk_), xt_(nunk_), ft_(nrow_), turns_(nrow_), trialTurns_(nrow_) {
  // The design is the set's own and does not change: three entries per row.
  for (int r = 0; r < nrow_; ++r)
    for (int p = 0; p < kRowNz; ++p) {
      const bool real = p < s.nnz[r];
      rowCol_[r * kRowNz + p] = s.col[r * kRowNz + (real ? p : 0)];
      rowVal_[r * kRowNz + p] = real ? s.val[r * kRowNz + p] : 0.0;
    }
}

bool FixedJacobianLm::sameZeroRows(const ObsSet& s) const {
  if (!haveStructure_) return false;
  for (int r = 0; r < nrow_; ++r)
    if (zeroRow_[r] != (s.amp[r] == 0.0 ? 1 : 0)) return false;
  return true;
}

void FixedJacobianLm::buildStructure(const ObsSet& s) {
  std::fill(colOf_.begin(), colOf_.end(), -1);
  rows_.clear();
  for (int r = 0; r < nrow_; ++r) {
    zeroRow_[r] = s.amp[r] == 0.0 ? 1 : 0;
    if (zeroRow_[r]) continue;
    rows_.push_back(r);
    for (int p = 0; p < s.nnz[r]; ++p)
      if (s.val[r * kRowNz + p] != 0.0) colOf_[s.col[r * kRowNz + p]] = 0;
  }
  // A first order: antenna columns from the centre outward, both sides in turn, then
  // the classes; the order that fills in little is found from there.
  for (int c = 0; c < nunk_; ++c) order_[c] = kMaxObsRows;  // class columns last
  for (int r = 0; r < nrow_; ++r) {
    if (s.k1[r] != 0) order_[s.k1[r] - 1] = 2 * std::abs(s.ir1[r]) + (s.ir1[r] < 0 ? 1 : 0);
    order_[s.k2[r] - 1] = 2 * std::abs(s.ir2[r]) + (s.ir2[r] < 0 ? 1 : 0);
  }
  cols_.clear();
  for (int c = 0; c < nunk_; ++c)
    if (colOf_[c] == 0) cols_.push_back(c);
  std::sort(cols_.begin(), cols_.end(), [this](int a, int b) {
    return order_[a] != order_[b] ? order_[a] < order_[b] : a < b;
  });
  const int n = static_cast<int>(cols_.size());
  for (int j = 0; j < n; ++j) colOf_[cols_[j]] = j;
  orderForLittleFill(s, n);
  adjacency(s, n);  // again: the ordering joined neighbours; the pattern starts afresh
  factorPattern(n);
  placeProducts(s, n);
  placeUpdates(n);
  haveStructure_ = true;
}

// The columns that share a row of the set, as sets of compact columns.
void FixedJacobianLm::adjacency(const ObsSet& s, int n) {
  for (int j = 0; j < n; ++j) adj_[j].reset();
  for (int r : rows_)
    for (int p = 0; p < s.nnz[r]; ++p)
      for (int q = 0; q < s.nnz[r]; ++q) {
        const int cp = colOf_[s.col[r * kRowNz + p]], cq = colOf_[s.col[r * kRowNz + q]];
        if (cp >= 0 && cq >= 0 && cp != cq) adj_[cp].set(static_cast<std::size_t>(cq));
      }
}

// Reorders the antenna columns by minimum degree (the classes, which every antenna
// meets, stay last), so that the factor of J'J fills in little: each step takes the
// antenna column with the fewest neighbours left (the first of equals) and joins
// its neighbours to one another, as its elimination will.
void FixedJacobianLm::orderForLittleFill(const ObsSet& s, int n) {
  adjacency(s, n);
  int nb = 0;
  while (nb < n && order_[cols_[nb]] != kMaxObsRows) ++nb;
  Columns left;
  for (int j = 0; j < n; ++j) left.set(static_cast<std::size_t>(j));
  std::vector<int32_t>& byDegree = byDegree_;
  for (int step = 0; step < nb; ++step) {
    int best = -1;
    std::size_t fewest = 0;
    for (int v = 0; v < nb; ++v) {
      if (!left.test(static_cast<std::size_t>(v))) continue;
      const std::size_t d = (adj_[v] & left).count();
      if (best < 0 || d < fewest) best = v, fewest = d;
    }
    const Columns nbrs = adj_[best] & left;
    for (int u = 0; u < n; ++u)
      if (nbrs.test(static_cast<std::size_t>(u))) {
        adj_[u] |= nbrs;
        adj_[u].reset(static_cast<std::size_t>(u));
      }
    left.reset(static_cast<std::size_t>(best));
    byDegree[step] = best;
  }
  for (int j = nb; j < n; ++j) byDegree[j] = j;
  for (int j = 0; j < n; ++j) order_[j] = cols_[byDegree[j]];  // order_ as scratch
  for (int j = 0; j < n; ++j) {
    cols_[j] = order_[j];
    colOf_[cols_[j]] = j;
  }
}

// The entries of the factor that can differ from 0, from the columns sharing a row
// (adj_, in the final order): those of J'J, and the fill of every elimination
// (column k's rows below row j reach column j). Then the packed column starts.
void FixedJacobianLm::factorPattern(int n) {
  lStart_[0] = 0;
  for (int k = 0; k < n; ++k) {
    int m = lStart_[k];
    for (int j = k + 1; j < n; ++j) {
      if (!adj_[k].test(static_cast<std::size_t>(j))) continue;
      lRows_[m++] = j;
      for (int i = j + 1; i < n; ++i)
        if (adj_[k].test(static_cast<std::size_t>(i))) adj_[j].set(static_cast<std::size_t>(i));
    }
    lStart_[k + 1] = m;
  }
  lPos_[0] = 0;
  for (int k = 0; k < n; ++k) {
    lPos_[k + 1] = lPos_[k] + 1 + (lStart_[k + 1] - lStart_[k]);
    rowsFollow_[k] = 1;
    for (int t = lStart_[k]; t < lStart_[k + 1]; ++t)
      if (lRows_[t] != k + 1 + (t - lStart_[k])) rowsFollow_[k] = 0;
  }
}

// The packed place of the factor's entry (row, col), row >= col, within the pattern.
int FixedJacobianLm::packedPos(int row, int col) const {
  if (row == col) return lPos_[col];
  const int32_t* first = lRows_.data() + lStart_[col];
  const int32_t* last = lRows_.data() + lStart_[col + 1];
  return lPos_[col] + 1 + static_cast<int>(std::lower_bound(first, last, row) - first);
}

// Each row adds w^2 v_p v_q at the entry (max(c_p, c_q), min(c_p, c_q)) of J'J, and
// w v_p f to the gradient at c_p (the last slot where the entry adds nothing).
void FixedJacobianLm::placeProducts(const ObsSet& s, int n) {
  for (int r = 0; r < nrow_; ++r)
    for (int p = 0; p < kRowNz; ++p) {
      const int cp = colOf_[rowCol_[r * kRowNz + p]];
      entryCol_[r * kRowNz + p] = rowVal_[r * kRowNz + p] != 0.0 && cp >= 0 ? cp : n;
    }
  for (int r : rows_) {
    int t = 0;
    for (int p = 0; p < s.nnz[r]; ++p) {
      const int cp = colOf_[s.col[r * kRowNz + p]];
      for (int q = 0; q <= p; ++q) {
        const int cq = colOf_[s.col[r * kRowNz + q]];
        if (cp < 0 || cq < 0) continue;
        pairPos_[r * kRowPairs + t] = packedPos(std::max(cp, cq), std::min(cp, cq));
        pairVal_[r * kRowPairs + t] = s.val[r * kRowNz + p] * s.val[r * kRowNz + q];
        ++t;
      }
    }
    pairCount_[r] = t;
  }
}

// The packed place of every update of the factorisation, in the order cholesky makes
// them: column k's entries t <= u update the entry (row u, row t).
// An entry's updates that fall on consecutive places (as in the dense last columns,
// and wherever a column's rows are those of the column it updates) are made as one
// run.
void FixedJacobianLm::placeUpdates(int n) {
  updPos_.clear();
  for (int k = 0; k < n; ++k) {
    const int32_t* rk = lRows_.data() + lStart_[k];
    const int m = lStart_[k + 1] - lStart_[k];
    for (int t = 0; t < m; ++t) {
      const std::size_t first = updPos_.size();
      for (int u = t; u < m; ++u) updPos_.push_back(static_cast<uint16_t>(packedPos(rk[u], rk[t])));
      bool consecutive = true;
      for (std::size_t q = first + 1; q < updPos_.size(); ++q)
        consecutive = consecutive && updPos_[q] == updPos_[q - 1] + 1;
      runPos_[lStart_[k] + t] = consecutive ? updPos_[first] : -1;
    }
  }
}

// The row weights and the packed J'J over the columns in use.
void FixedJacobianLm::normalMatrix(const ObsSet& s) {
  const int n = static_cast<int>(cols_.size());
  std::fill_n(a_.begin(), lPos_[n], 0.0);
  for (int r = 0; r < nrow_; ++r) w_[r] = s.amp[r] / 1000.0;
  for (int r : rows_) {
    const double ww = w_[r] * w_[r];
    for (int t = 0; t < pairCount_[r]; ++t) a_[pairPos_[r * kRowPairs + t]] += pairVal_[r * kRowPairs + t] * ww;
  }
}

// ------------------------------------------------------------------ one solve

// One solve, as the iteration's problem (undamped steps first; the factor of J'J is
// kept while the damping stays).
class FixedJacobianLm::Run {
 public:
  static constexpr bool kUndampedFirst = true;

  Run(FixedJacobianLm& m, const ObsSet& s, double epsr, std::span<double> x, std::span<double> f)
      : m_(m), s_(s), x_(x.data()), f_(f.data()), n_(static_cast<int>(m.cols_.size())),
        epsr_(epsr) {}

  void start() { sum_ = residuals(x_, f_, m_.g_.data(), m_.turns_.data()); }
  int64_t normalEquations(int64_t /*left*/) {
    if (gradientDue_) gradient();
    return 1;  // the Jacobian, counted as dnolf1 counts an exact one
  }
  void dampingScale() {
    lm::dampingScale(n_, [this](int j) { return m_.a_[m_.lPos_[j]]; },
                     [this](int j) -> double& { return m_.d_[j]; });
  }
  LmStep step(double lambda);
  bool tryStep(bool acceptEqual);
  // An undamped step that left every wrap as it was (see below).
  bool landedOnSolution() const { return steady_ && sameTurns_ && epsr_ >= kEarlyStopEpsr; }
  double sum() const { return sum_; }

 private:
  double residuals(const double* x, double* f, double* g, double* turns) const;
  void gradient();

  FixedJacobianLm& m_;
  const ObsSet& s_;
  double* x_;
  double* f_;
  int n_;  // columns in use
  double epsr_;
  double sum_ = 0.0;
  bool factorised_ = false;  // the factor belongs to damping factorLambda_ (0: undamped)
  double factorLambda_ = 0.0;
  bool factorOk_ = false;
  bool steady_ = false;      // and its pivots keep more than kSteadyPivot of the diagonal
  bool gradientDue_ = false; // J'f not yet formed at the current parameters
  bool sameTurns_ = false;   // the last step taken left every wrap as it was
};

// An undamped step that leaves every row's wrap as it was moves within one piece on
// which the residuals are linear: it lands on that piece's least squares, where the
// gradient vanishes. The next correction would be rounding of the solve (with the
// factor's pivots above kSteadyPivot of their diagonal, parts in 1e8 of the
// parameters, against the callers' criteria of 1e-6 and 1e-3; not below
// kEarlyStopEpsr), and it would meet the convergence test at once: the solve stops
// there, without forming that correction and trying it. The count of calls is then
// that of the steps made: three (start, Jacobian, step) instead of five.
// The amplitude set, without a wrap, is linear everywhere: its first undamped step
// is its solution.

// f = rho(design x - observed) w; returns the sum of squares. With g, also the
// gradient J'f there (g[n_] gathers what adds nothing). A row without weight adds
// w f = +-0 to its columns, which changes no sum that starts at +0. In the phase set
// the whole turns each row's wrap takes off go to turns.
double FixedJacobianLm::Run::residuals(const double* x, double* f, double* g,
                                       double* turns) const {
  const ObsSet& s = s_;
  const bool phase = s.kind == ObsKind::Phase;
  const int32_t* c = m_.rowCol_.data();
  const double* v = m_.rowVal_.data();
  const double* w = m_.w_.data();
  double sum = 0.0;
  if (g == nullptr) {
    for (int r = 0; r < s.nrow; ++r, c += kRowNz, v += kRowNz) {
      double t = v[0] * x[c[0]] + v[1] * x[c[1]] + v[2] * x[c[2]] - s.obs[r];
      if (phase) t = wrapFloorDegrees(t, turns[r]);
      f[r] = t * w[r];
      sum += f[r] * f[r];
    }
    return sum;
  }
  std::fill(g, g + n_ + 1, 0.0);
  const int32_t* e = m_.entryCol_.data();
  for (int r = 0; r < s.nrow; ++r, c += kRowNz, v += kRowNz, e += kRowNz) {
    double t = v[0] * x[c[0]] + v[1] * x[c[1]] + v[2] * x[c[2]] - s.obs[r];
    if (phase) t = wrapFloorDegrees(t, turns[r]);
    f[r] = t * w[r];
    sum += f[r] * f[r];
    const double wf = w[r] * f[r];
    g[e[0]] += v[0] * wf;
    g[e[1]] += v[1] * wf;
    g[e[2]] += v[2] * wf;
  }
  return sum;
}

void FixedJacobianLm::Run::gradient() {
  double* g = m_.g_.data();
  std::fill(g, g + n_ + 1, 0.0);
  for (int r : m_.rows_) {
    const double wf = m_.w_[r] * f_[r];
    const int32_t* c = &m_.entryCol_[r * kRowNz];
    const double* v = &m_.rowVal_[r * kRowNz];
    g[c[0]] += v[0] * wf;
    g[c[1]] += v[1] * wf;
    g[c[2]] += v[2] * wf;
  }
  gradientDue_ = false;
}

// The correction for the current damping (factorising once per damping value) and
// whether it meets the convergence criterion.
LmStep FixedJacobianLm::Run::step(double lambda) {
  const Packed packed{n_,          m_.lStart_.data(),  m_.lRows_.data(), m_.lPos_.data(),
                      m_.updPos_.data(), m_.runPos_.data(), m_.rowsFollow_.data()};
  if (!factorised_ || factorLambda_ != lambda) {
    std::copy_n(m_.a_.begin(), m_.lPos_[n_], m_.l_.begin());
    const bool damped = lambda != 0.0;
    if (damped)
      for (int j = 0; j < n_; ++j) m_.l_[m_.lPos_[j]] += lambda * m_.d_[j];
    factorOk_ = cholesky(m_.l_.data(), m_.a_.data(), packed, damped ? 0.0 : kPivotFloor, steady_);
    factorised_ = true;
    factorLambda_ = lambda;
  }
  if (!factorOk_) return LmStep::Unsolved;
  double* dx = m_.dx_.data();
  for (int j = 0; j < n_; ++j) dx[j] = -m_.g_[j];
  choleskySolve(m_.l_.data(), packed, dx);
  double step = 0.0;
  bool finite = true;
  for (int j = 0; j < n_; ++j) {
    step = std::max(step, std::abs(dx[j]));
    finite = finite && std::isfinite(dx[j]);
  }
  if (!finite) return LmStep::Unsolved;
  double xmax = 0.0;
  for (int j = 0; j < m_.nunk_; ++j) xmax = std::max(xmax, std::abs(x_[j]));
  return step < epsr_ * std::max(1.0, xmax) ? LmStep::Converged : LmStep::Ordinary;
}

// The trial x + dx, taken when its sum of squares is lower (or, with acceptEqual, not
// higher). The gradient there is formed only when the iteration goes on from it.
bool FixedJacobianLm::Run::tryStep(bool acceptEqual) {
  double* xt = m_.xt_.data();
  double* ft = m_.ft_.data();
  std::copy(x_, x_ + m_.nunk_, xt);
  for (int j = 0; j < n_; ++j) xt[m_.cols_[j]] += m_.dx_[j];
  const double st = residuals(xt, ft, nullptr, m_.trialTurns_.data());
  const bool better = acceptEqual ? st <= sum_ : st < sum_;
  if (!better) return false;
  sameTurns_ = true;
  if (s_.kind == ObsKind::Phase) {
    for (int r : m_.rows_) sameTurns_ = sameTurns_ && m_.trialTurns_[r] == m_.turns_[r];
    m_.turns_.swap(m_.trialTurns_);
  }
  std::copy(xt, xt + m_.nunk_, x_);
  std::copy(ft, ft + m_.nrow_, f_);
  gradientDue_ = true;
  sum_ = st;
  return true;
}

// ------------------------------------------------------------------ entry

Dnolf1::Summary FixedJacobianLm::solve(const Dnolf1::Options& options, const ObsSet& s,
                                       std::span<double> x, std::span<double> f) {
  const int n = static_cast<int>(x.size());
  const int m = static_cast<int>(f.size());
  if (n != nunk_ || m != nrow_ || s.nunk != nunk_ || s.nrow != nrow_ || n < 1 || m < n ||
      !(options.epsr >= 0.0) || options.maxCalls == 0 || n > Dnolf1::kMaxN ||
      m + n > Dnolf1::kMaxMN)
    return Dnolf1::Summary{};
  if (!sameZeroRows(s)) buildStructure(s);
  normalMatrix(s);
  Run run(*this, s, options.epsr, x, f);
  return lmIterate(run, options);
}

} // namespace lum
