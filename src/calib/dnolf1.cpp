#include "calib/dnolf1.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace lum {

namespace {


constexpr double kLambda0 = 1.0e-4;   // initial Marquardt damping (relative to diag(J'J))
constexpr double kLambdaMin = 1.0e-9; // keeps null directions of J'J from growing noise
constexpr double kLambdaMax = 1.0e16; // damping past this: condition 20000
constexpr double kDiagFloor = 1.0e-12;

} // namespace

// Storage of the largest problem, allocated once; a call works on the leading
// n x n block (in-place Cholesky, no allocation).
struct Dnolf1::Work {
  Eigen::MatrixXd a;   // J'J
  Eigen::MatrixXd s;   // J'J + lambda * D, factorised in place
  Eigen::VectorXd g;   // J'f
  Eigen::VectorXd d;   // damping scale
  Eigen::VectorXd dx;  // correction
  std::array<int32_t, kMaxMN> nnz{};
  std::array<int32_t, kMaxMN * SparseJacobian::kRowNz> col{};
  std::array<double, kMaxMN * SparseJacobian::kRowNz> val{};
  Work() : a(kMaxN, kMaxN), s(kMaxN, kMaxN), g(kMaxN), d(kMaxN), dx(kMaxN) {}
};

Dnolf1::Dnolf1() : w_(std::make_unique<Work>()) {}
Dnolf1::~Dnolf1() = default;

void Dnolf1::dnolf1(double* x, int n, LsqFunction& fun, int m, double epsr, int32_t& max,
                    double* f, double& sums, double* vw, int k, int32_t& icon) {
  if (n < 1 || m < n || !(epsr >= 0.0) || max == 0 || k < m + n || n > kMaxN ||
      m + n > kMaxMN) {
    icon = 30000;
    return;
  }
  Work& w = *w_;
  const int64_t budget = std::abs(static_cast<int64_t>(max));
  int64_t calls = 0;

  // Work area: columns 0..n-1 the forward-difference Jacobian, column n the trial
  // residuals, column n + 1 the trial parameters.
  double* ft = vw + static_cast<std::ptrdiff_t>(k) * n;
  double* xt = vw + static_cast<std::ptrdiff_t>(k) * (n + 1);

  auto sumsq = [m](const double* v) {
    double s = 0.0;
    for (int i = 0; i < m; ++i) s += v[i] * v[i];
    return s;
  };
  auto finish = [&](int32_t code, double s) {
    icon = code;
    sums = s;
    max = static_cast<int32_t>(calls);
  };

  fun.fun(x, f);
  ++calls;
  double s = sumsq(f);
  double lambda = kLambda0;

  auto A = w.a.topLeftCorner(n, n);
  auto S = w.s.topLeftCorner(n, n);
  auto G = w.g.head(n);
  auto D = w.d.head(n);
  auto DX = w.dx.head(n);

  SparseJacobian sj{w.nnz.data(), w.col.data(), w.val.data()};
  for (;;) {
    // Jacobian and normal equations at x.
    if (calls >= budget) return finish(10000, s);
    bool exact = fun.jacobian(x, sj);
    A.setZero();
    G.setZero();
    if (exact) {
      ++calls;
      for (int i = 0; i < m; ++i) {
        const int nz = sj.nnz[i];
        const int32_t* c = sj.col + i * SparseJacobian::kRowNz;
        const double* v = sj.val + i * SparseJacobian::kRowNz;
        for (int p = 0; p < nz; ++p) {
          G(c[p]) += v[p] * f[i];
          for (int q = 0; q < nz; ++q) A(c[p], c[q]) += v[p] * v[q];
        }
      }
    } else {
      if (calls + n > budget) return finish(10000, s);
      for (int j = 0; j < n; ++j) {
        const double xj = x[j];
        const double h = 1.4901161193847656e-8 * std::max(std::abs(xj), 1.0);
        x[j] = xj + h;
        double* jc = vw + static_cast<std::ptrdiff_t>(k) * j;
        fun.fun(x, jc);
        x[j] = xj;
        const double hh = (xj + h) - xj;
        for (int i = 0; i < m; ++i) jc[i] = (jc[i] - f[i]) / hh;
      }
      calls += n;
      for (int p = 0; p < n; ++p) {
        const double* jp = vw + static_cast<std::ptrdiff_t>(k) * p;
        double gp = 0.0;
        for (int i = 0; i < m; ++i) gp += jp[i] * f[i];
        G(p) = gp;
        for (int q = 0; q <= p; ++q) {
          const double* jq = vw + static_cast<std::ptrdiff_t>(k) * q;
          double apq = 0.0;
          for (int i = 0; i < m; ++i) apq += jp[i] * jq[i];
          A(p, q) = apq;
          A(q, p) = apq;
        }
      }
    }
    double dmax = 0.0;
    for (int j = 0; j < n; ++j) dmax = std::max(dmax, A(j, j));
    const double floor = dmax > 0.0 ? kDiagFloor * dmax : 1.0;
    for (int j = 0; j < n; ++j) D(j) = std::max(A(j, j), floor);

    // Damped steps from x until one lowers the sum of squares.
    for (;;) {
      S = A;
      S.diagonal() += lambda * D;
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(S);
      bool solved = llt.info() == Eigen::Success;
      if (solved) {
        DX = -G;
        llt.solveInPlace(DX);
        double step = 0.0;
        double xmax = 0.0;
        for (int j = 0; j < n; ++j) {
          step = std::max(step, std::abs(DX(j)));
          xmax = std::max(xmax, std::abs(x[j]));
        }
        if (!DX.allFinite()) {
          solved = false;
        } else if (step < epsr * std::max(1.0, xmax)) {
          // Converged: take the final correction when it does not raise the sum.
          if (calls < budget) {
            for (int j = 0; j < n; ++j) xt[j] = x[j] + DX(j);
            fun.fun(xt, ft);
            ++calls;
            const double st = sumsq(ft);
            if (st <= s) {
              std::copy(xt, xt + n, x);
              std::copy(ft, ft + m, f);
              s = st;
            }
          }
          return finish(0, s);
        } else {
          if (calls >= budget) return finish(10000, s);
          for (int j = 0; j < n; ++j) xt[j] = x[j] + DX(j);
          fun.fun(xt, ft);
          ++calls;
          const double st = sumsq(ft);
          if (st < s) {
            std::copy(xt, xt + n, x);
            std::copy(ft, ft + m, f);
            s = st;
            lambda = std::max(lambda * 0.1, kLambdaMin);
            break;
          }
        }
      }
      lambda *= 10.0;
      if (lambda > kLambdaMax) return finish(20000, s);
    }
  }
}

} // namespace lum
