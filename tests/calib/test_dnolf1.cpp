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
  std::vector<double> vw;
  double sums = -1.0;
  int32_t max = 0;
  int32_t icon = -1;
};

Result run(Dnolf1& d, LsqFunction& fn, std::vector<double> x0, int m, double epsr, int32_t max,
        int k = -1) {
  Result r;
  r.x = x0;
  const int n = static_cast<int>(x0.size());
  if (k < 0) k = m + n;
  r.f.assign(m > 0 ? m : 1, 0.0);
  r.vw.assign(static_cast<std::size_t>(std::max(k, 1)) * (n + 2), 0.0);
  r.max = max;
  d.dnolf1(r.x.data(), n, fn, m, epsr, r.max, r.f.data(), r.sums, r.vw.data(), k, r.icon);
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
    Dnolf1 d;
    LineFit fn(exact);
    Result r = run(d, fn, {0.0, 0.0}, 5, 1e-10, 1000);
    EXPECT_EQ(r.icon, 0) << exact;
    EXPECT_NEAR(r.x[0], a, 1e-7) << exact;
    EXPECT_NEAR(r.x[1], b, 1e-7) << exact;
    double s = 0;
    for (int i = 0; i < 5; ++i) {
      const double fi = r.x[0] + r.x[1] * fn.t[i] - fn.y[i];
      EXPECT_NEAR(r.f[i], fi, 1e-9);
      s += fi * fi;
    }
    EXPECT_NEAR(r.sums, s, 1e-9);
    EXPECT_EQ(r.max, fn.calls) << "count of calls returned in MAX";
  }
}

TEST(Dnolf1, RosenbrockBothJacobians) {
  for (bool exact : {true, false}) {
    Dnolf1 d;
    Rosenbrock fn(exact);
    Result r = run(d, fn, {-1.2, 1.0}, 2, 1e-9, 100000);
    EXPECT_EQ(r.icon, 0) << exact;
    EXPECT_NEAR(r.x[0], 1.0, 1e-6) << exact;
    EXPECT_NEAR(r.x[1], 1.0, 1e-6) << exact;
    EXPECT_LT(r.sums, 1e-12);
    EXPECT_GT(r.max, 2);
  }
}

TEST(Dnolf1, CallLimitGives10000) {
  for (bool exact : {true, false}) {
    Dnolf1 d;
    Rosenbrock fn(exact);
    Result r = run(d, fn, {-1.2, 1.0}, 2, 1e-9, 4);
    EXPECT_EQ(r.icon, 10000) << exact;
    EXPECT_LE(r.max, 4);
    // The best point so far is returned with its residuals.
    double f0 = 10.0 * (r.x[1] - r.x[0] * r.x[0]), f1 = 1.0 - r.x[0];
    EXPECT_NEAR(r.sums, f0 * f0 + f1 * f1, 1e-12);
    EXPECT_LE(r.sums, 24.2 + 1e-12);  // never above the starting sum
  }
}

TEST(Dnolf1, DampingLimitGives20000) {
  Dnolf1 d;
  Rosenbrock fn(true);
  fn.wrongSign = true;
  Result r = run(d, fn, {-1.2, 1.0}, 2, 0.0, 100000);
  EXPECT_EQ(r.icon, 20000);
  EXPECT_DOUBLE_EQ(r.x[0], -1.2);
  EXPECT_DOUBLE_EQ(r.x[1], 1.0);
  EXPECT_NEAR(r.sums, 24.2, 1e-12);
}

TEST(Dnolf1, ArgumentsOutOfRangeGive30000AndComputeNothing) {
  struct Case {
    const char* what;
    int n, m;
    double epsr;
    int32_t max;
    int k;
  } cases[] = {
      {"n < 1", 0, 5, 1e-6, 100, 10},     {"m < n", 2, 1, 1e-6, 100, 10},
      {"epsr < 0", 2, 5, -1e-6, 100, 10}, {"max = 0", 2, 5, 1e-6, 0, 10},
      {"k < m + n", 2, 5, 1e-6, 100, 6},
  };
  for (const Case& c : cases) {
    Dnolf1 d;
    LineFit fn(true);
    std::vector<double> x{3.0, 4.0, 5.0};
    std::vector<double> f(8, 0.0), vw(64, 0.0);
    int32_t max = c.max, icon = -1;
    double sums = -7.0;
    d.dnolf1(x.data(), c.n, fn, c.m, c.epsr, max, f.data(), sums, vw.data(), c.k, icon);
    EXPECT_EQ(icon, 30000) << c.what;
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
        j.col[i * 3] = i % 2;
        j.val[i * 3] = 0.0;
      }
      return true;
    }
  } fn;
  Dnolf1 d;
  Result r = run(d, fn, {1.0, -2.5}, 3, 1e-6, 100);
  EXPECT_EQ(r.icon, 0);
  EXPECT_EQ(r.x[0], 1.0);
  EXPECT_EQ(r.x[1], -2.5);
  EXPECT_EQ(r.sums, 0.0);
}

} // namespace
