/*
 * Drives the least-squares minimiser through each of its condition codes: 0 for convergence, 10000
 * for the call limit, 20000 for the damping limit and 30000 for refused arguments. Small problems
 * derived from LsqFunction supply residuals through fun and, if jacobian returns true, exact
 * derivatives; otherwise the solver has to manage with fun alone. run() sizes the solver to the
 * problem and returns parameters, residuals and summary together, so the tests can check that the
 * three belong to the same point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calib/dnolf1.h"

namespace {

using lum::Dnolf1;
using lum::LsqFunction;
using lum::SparseJacobian;

// Straight-line fit y = p0 + p1 t to five points.
struct LineFit : LsqFunction {
  bool exact;
  int calls = 0;
  // The best line through these points has slope (5 x 69.8 - 10 x 25.1) / (5 x 30 - 10 x 10) =
  // 1.96 and intercept (25.1 - 1.96 x 10) / 5 = 1.1.
  std::vector<double> t{0, 1, 2, 3, 4}, y{1.1, 2.9, 5.2, 7.1, 8.8};
  explicit LineFit(bool e) : exact(e) {}
  void fun(const double* x, double* f) override {
    ++calls;
    for (int i = 0; i < 5; ++i) f[i] = x[0] + x[1] * t[i] - y[i];
  }
  bool jacobian(const double*, SparseJacobian& j) override {
    if (!exact) return false;
    ++calls;  // an exact Jacobian counts as one call
    for (int i = 0; i < 5; ++i) {
      j.nnz[i] = 2;
      // Row i owns three slots starting at i * 3, of which the first nnz[i] are used; with two
      // parameters the third stays free.
      j.col[i * 3] = 0;
      j.val[i * 3] = 1.0;
      j.col[i * 3 + 1] = 1;
      j.val[i * 3 + 1] = t[i];
    }
    return true;
  }
};

// Rosenbrock as residuals: 10 (x1 - x0^2), 1 - x0; minimum 0 at (1, 1).
// wrongSign supplies the negated Jacobian, so no step ever lowers the sum.
struct Rosenbrock : LsqFunction {
  bool exact;
  bool wrongSign = false;
  explicit Rosenbrock(bool e) : exact(e) {}
  void fun(const double* x, double* f) override {
    f[0] = 10.0 * (x[1] - x[0] * x[0]);
    f[1] = 1.0 - x[0];
  }
  bool jacobian(const double* x, SparseJacobian& j) override {
    if (!exact) return false;
    const double s = wrongSign ? -1.0 : 1.0;
    j.nnz[0] = 2;
    j.col[0] = 0;
    // The derivatives of 10 (x1 - x0^2) are -20 x0 and 10. The second residual depends on x0
    // alone, so its row, starting at slot 3, has one entry.
    j.val[0] = s * -20.0 * x[0];
    j.col[1] = 1;
    j.val[1] = s * 10.0;
    j.nnz[1] = 1;
    j.col[3] = 0;
    j.val[3] = s * -1.0;
    return true;
  }
};

struct Result {
  std::vector<double> x;
  std::vector<double> f;
  Dnolf1::Summary sum;
};

// x0 is copied into r.x, which solve() takes as the start and overwrites with the solution.
Result run(LsqFunction& fn, std::vector<double> x0, int m, double epsr, int32_t maxCalls) {
  Result r;
  r.x = x0;
  r.f.assign(m, 0.0);
  Dnolf1 d(static_cast<int>(x0.size()), m);
  r.sum = d.solve({epsr, maxCalls}, fn, r.x, r.f);
  return r;
}

TEST(Dnolf1, LinearFitBothJacobians) {
  // Least-squares line: slope and intercept from the normal equations.
  LineFit data(true);
  double st = 0, stt = 0, sy = 0, sty = 0, n = 5;
  for (int i = 0; i < 5; ++i) {
    st += data.t[i];
    stt += data.t[i] * data.t[i];
    sy += data.y[i];
    sty += data.t[i] * data.y[i];
  }
  const double b = (n * sty - st * sy) / (n * stt - st * st);
  const double a = (sy - b * st) / n;
  for (bool exact : {true, false}) {
    LineFit fn(exact);
    Result r = run(fn, {0.0, 0.0}, 5, 1e-10, 1000);
    EXPECT_EQ(r.sum.icon, 0) << exact;
    EXPECT_NEAR(r.x[0], a, 1e-7) << exact;
    EXPECT_NEAR(r.x[1], b, 1e-7) << exact;
    double s = 0;
    for (int i = 0; i < 5; ++i) {
      const double fi = r.x[0] + r.x[1] * fn.t[i] - fn.y[i];
      // The returned residuals must be those of the returned parameters, not of a trial step that
      // was tried last and rejected.
      EXPECT_NEAR(r.f[i], fi, 1e-9);
      s += fi * fi;
    }
    EXPECT_NEAR(r.sum.sums, s, 1e-9);
    // fn counts its own evaluations, so this checks the solver's tally in both forms, including
    // the calls made when no Jacobian is supplied.
    EXPECT_EQ(r.sum.calls, fn.calls) << "count of calls returned";
  }
}

TEST(Dnolf1, RosenbrockBothJacobians) {
  for (bool exact : {true, false}) {
    Rosenbrock fn(exact);
    Result r = run(fn, {-1.2, 1.0}, 2, 1e-9, 100000);
    EXPECT_EQ(r.sum.icon, 0) << exact;
    EXPECT_NEAR(r.x[0], 1.0, 1e-6) << exact;
    EXPECT_NEAR(r.x[1], 1.0, 1e-6) << exact;
    EXPECT_LT(r.sum.sums, 1e-12);
    EXPECT_GT(r.sum.calls, 2);
  }
}

TEST(Dnolf1, CallLimitGives10000) {
  for (bool exact : {true, false}) {
    Rosenbrock fn(exact);
    Result r = run(fn, {-1.2, 1.0}, 2, 1e-9, 4);
    EXPECT_EQ(r.sum.icon, 10000) << exact;
    EXPECT_LE(r.sum.calls, 4);
    // The best point so far is returned with its residuals.
    double f0 = 10.0 * (r.x[1] - r.x[0] * r.x[0]), f1 = 1.0 - r.x[0];
    EXPECT_NEAR(r.sum.sums, f0 * f0 + f1 * f1, 1e-12);
    // At (-1.2, 1) the residuals are 10 x (1 - 1.44) = -4.4 and 2.2, whose squares add up to 19.36
    // + 4.84 = 24.2.
    EXPECT_LE(r.sum.sums, 24.2 + 1e-12);  // never above the starting sum
  }
}

TEST(Dnolf1, DampingLimitGives20000) {
  Rosenbrock fn(true);
  fn.wrongSign = true;
  // epsr = 0 is accepted; only negative values and NaN are refused. With every step going uphill,
  // the parameters must come back exactly as they went in.
  Result r = run(fn, {-1.2, 1.0}, 2, 0.0, 100000);
  EXPECT_EQ(r.sum.icon, 20000);
  EXPECT_DOUBLE_EQ(r.x[0], -1.2);
  EXPECT_DOUBLE_EQ(r.x[1], 1.0);
  EXPECT_NEAR(r.sum.sums, 24.2, 1e-12);
}

TEST(Dnolf1, ArgumentsOutOfRangeGive30000AndComputeNothing) {
  // The storage holds 2 parameters and 5 residuals.
  struct Case {
    const char* what;
    int n, m;
    double epsr;
    int32_t maxCalls;
  } cases[] = {
      {"n < 1", 0, 5, 1e-6, 100},          {"m < n", 2, 1, 1e-6, 100},
      {"epsr < 0", 2, 5, -1e-6, 100},      {"epsr NaN", 2, 5, std::nan(""), 100},
      {"maxCalls = 0", 2, 5, 1e-6, 0},     {"more residuals than the storage", 2, 6, 1e-6, 100},
      {"more parameters than the storage", 3, 5, 1e-6, 100},
  };
  // Each case breaks one rule. The vectors below are longer than the solver's storage, so the
  // spans with 3 parameters or 6 residuals are still valid memory and only the solver's own check
  // can refuse them.
  Dnolf1 d(2, 5);
  for (const Case& c : cases) {
    LineFit fn(true);
    std::vector<double> x{3.0, 4.0, 5.0};
    std::vector<double> f(8, 0.0);
    const Dnolf1::Summary sum =
        d.solve({c.epsr, c.maxCalls}, fn, std::span(x.data(), c.n), std::span(f.data(), c.m));
    EXPECT_EQ(sum.icon, 30000) << c.what;
    EXPECT_EQ(sum.calls, 0) << c.what;
    EXPECT_EQ(fn.calls, 0) << c.what;
    EXPECT_EQ(x[0], 3.0);
    EXPECT_EQ(x[1], 4.0);
  }
}

TEST(Dnolf1, ZeroResidualsReturnTheStartingValues) {
  struct Zero : LsqFunction {
    void fun(const double*, double* f) override { f[0] = f[1] = f[2] = 0.0; }
    bool jacobian(const double*, SparseJacobian& j) override {
      for (int i = 0; i < 3; ++i) {
        j.nnz[i] = 1;
        // The columns run 0, 1, 0, so both parameters appear, but with all values 0 the normal
        // equations are singular. The solve must still end as converged without moving x.
        j.col[i * 3] = i % 2;
        j.val[i * 3] = 0.0;
      }
      return true;
    }
  } fn;
  Result r = run(fn, {1.0, -2.5}, 3, 1e-6, 100);
  EXPECT_EQ(r.sum.icon, 0);
  EXPECT_EQ(r.x[0], 1.0);
  EXPECT_EQ(r.x[1], -2.5);
  EXPECT_EQ(r.sum.sums, 0.0);
}

} // namespace
