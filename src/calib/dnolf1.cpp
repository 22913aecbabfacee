#include "calib/dnolf1.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace lum {

namespace {

double sumOfSquares(const double* v, int m) {
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += v[i] * v[i];
  return s;
}

} // namespace

// Storage of the largest problem, allocated once; a call works on the leading
// n x n block (in-place Cholesky, no allocation).
struct LmStorage {
  Eigen::MatrixXd a;        // J'J
  Eigen::MatrixXd s;        // J'J + lambda * D, factorised in place
  Eigen::VectorXd g;        // J'f
  Eigen::VectorXd d;        // damping scale
  Eigen::VectorXd dx;       // correction
  std::vector<int32_t> nnz; // exact Jacobian, maxM rows
  std::vector<int32_t> col;
  std::vector<double> val;
  std::vector<double> jac;  // forward-difference Jacobian, column j at [j * maxM]
  std::vector<double> ft;   // trial residuals
  std::vector<double> xt;   // trial parameters
  LmStorage(int maxN, int maxM)
      : a(maxN, maxN), s(maxN, maxN), g(maxN), d(maxN), dx(maxN), nnz(maxM),
        col(static_cast<std::size_t>(maxM) * SparseJacobian::kRowNz),
        val(static_cast<std::size_t>(maxM) * SparseJacobian::kRowNz),
        jac(static_cast<std::size_t>(maxM) * maxN), ft(maxM), xt(maxN) {}
};

namespace {

// One minimisation, as the iteration's problem: the iterate, its residuals and sum
// of squares.
class Minimisation {
 public:
  static constexpr bool kUndampedFirst = false;

  Minimisation(LmStorage& w, int maxM, LsqFunction& fun, std::span<double> x, std::span<double> f,
               double epsr)
      : w_(w), maxM_(maxM), fun_(fun), x_(x.data()), f_(f.data()),
        n_(static_cast<int>(x.size())), m_(static_cast<int>(f.size())), epsr_(epsr) {}

  void start() {
    fun_.fun(x_, f_);
    s_ = sumOfSquares(f_, m_);
  }
  int64_t normalEquations(int64_t left);
  void dampingScale();
  LmStep step(double lambda);
  bool tryStep(bool acceptEqual);
  bool landedOnSolution() const { return false; }
  double sum() const { return s_; }

 private:
  void exactNormalEquations(const SparseJacobian& sj);
  void differencedNormalEquations();

  LmStorage& w_;
  int maxM_;
  LsqFunction& fun_;
  double* x_;
  double* f_;
  int n_;
  int m_;
  double epsr_;
  double s_ = 0.0;
};

// J'J and J'f at x; the calls spent, -1 when a forward-difference Jacobian would
// take more than the `left` calls.
int64_t Minimisation::normalEquations(int64_t left) {
  SparseJacobian sj{w_.nnz.data(), w_.col.data(), w_.val.data()};
  const bool exact = fun_.jacobian(x_, sj);
  w_.a.topLeftCorner(n_, n_).setZero();
  w_.g.head(n_).setZero();
  if (exact) {
    exactNormalEquations(sj);
    return 1;
  }
  if (n_ > left) return -1;
  differencedNormalEquations();
  return n_;
}

void Minimisation::exactNormalEquations(const SparseJacobian& sj) {
  auto A = w_.a.topLeftCorner(n_, n_);
  auto G = w_.g.head(n_);
  for (int i = 0; i < m_; ++i) {
    const int nz = sj.nnz[i];
    const int32_t* c = sj.col + i * SparseJacobian::kRowNz;
    const double* v = sj.val + i * SparseJacobian::kRowNz;
    for (int p = 0; p < nz; ++p) {
      G(c[p]) += v[p] * f_[i];
      for (int q = 0; q < nz; ++q) A(c[p], c[q]) += v[p] * v[q];
    }
  }
}

void Minimisation::differencedNormalEquations() {
  auto column = [this](int j) { return w_.jac.data() + static_cast<std::ptrdiff_t>(maxM_) * j; };
  for (int j = 0; j < n_; ++j) {
    const double xj = x_[j];
    const double h = 1.4901161193847656e-8 * std::max(std::abs(xj), 1.0);
    x_[j] = xj + h;
    double* jc = column(j);
    fun_.fun(x_, jc);
    x_[j] = xj;
    const double hh = (xj + h) - xj;
    for (int i = 0; i < m_; ++i) jc[i] = (jc[i] - f_[i]) / hh;
  }
  auto A = w_.a.topLeftCorner(n_, n_);
  for (int p = 0; p < n_; ++p) {
    const double* jp = column(p);
    double gp = 0.0;
    for (int i = 0; i < m_; ++i) gp += jp[i] * f_[i];
    w_.g(p) = gp;
    for (int q = 0; q <= p; ++q) {
      const double* jq = column(q);
      double apq = 0.0;
      for (int i = 0; i < m_; ++i) apq += jp[i] * jq[i];
      A(p, q) = apq;
      A(q, p) = apq;
    }
  }
}

void Minimisation::dampingScale() {
  lm::dampingScale(n_, [this](int j) { return w_.a(j, j); }, [this](int j) -> double& { return w_.d(j); });
}

// The correction of (J'J + lambda D) dx = -J'f and whether it meets the criterion.
LmStep Minimisation::step(double lambda) {
  auto S = w_.s.topLeftCorner(n_, n_);
  auto DX = w_.dx.head(n_);
  S = w_.a.topLeftCorner(n_, n_);
  S.diagonal() += lambda * w_.d.head(n_);
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(S);
  if (llt.info() != Eigen::Success) return LmStep::Unsolved;
  DX = -w_.g.head(n_);
  llt.solveInPlace(DX);
  double step = 0.0;
  double xmax = 0.0;
  for (int j = 0; j < n_; ++j) {
    step = std::max(step, std::abs(DX(j)));
    xmax = std::max(xmax, std::abs(x_[j]));
  }
  if (!DX.allFinite()) return LmStep::Unsolved;
  return step < epsr_ * std::max(1.0, xmax) ? LmStep::Converged : LmStep::Ordinary;
}

// Evaluates x + dx and moves there when its sum of squares is lower (or, with
// acceptEqual, not higher).
bool Minimisation::tryStep(bool acceptEqual) {
  double* xt = w_.xt.data();
  double* ft = w_.ft.data();
  for (int j = 0; j < n_; ++j) xt[j] = x_[j] + w_.dx(j);
  fun_.fun(xt, ft);
  const double st = sumOfSquares(ft, m_);
  const bool better = acceptEqual ? st <= s_ : st < s_;
  if (!better) return false;
  std::copy(xt, xt + n_, x_);
  std::copy(ft, ft + m_, f_);
  s_ = st;
  return true;
}

} // namespace

Dnolf1::Dnolf1(int maxN, int maxM)
    : maxN_(std::clamp(maxN, 1, kMaxN)), maxM_(std::clamp(maxM, 1, kMaxMN - maxN_)),
      w_(std::make_unique<LmStorage>(maxN_, maxM_)) {}

Dnolf1::~Dnolf1() = default;

Dnolf1::Summary Dnolf1::solve(const Options& options, LsqFunction& fun, std::span<double> x,
                              std::span<double> f) {
  const auto n = static_cast<int64_t>(x.size());
  const auto m = static_cast<int64_t>(f.size());
  if (n < 1 || m < n || !(options.epsr >= 0.0) || options.maxCalls == 0 || n > maxN_ ||
      m > maxM_)
    return Summary{};
  Minimisation problem(*w_, maxM_, fun, x, f, options.epsr);
  return lmIterate(problem, options);
}

} // namespace lum
