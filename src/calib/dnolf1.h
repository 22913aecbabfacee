// dnolf1: double-precision minimisation of a sum of squares of M functions of
// N parameters by a Levenberg-Marquardt iteration.
//
// The residual routine may supply its Jacobian exactly, as sparse rows of at most
// SparseJacobian::kRowNz non-zeros (the calibration's residuals do: each row of the
// redundant-baseline observation set touches at most three parameters, and the
// wrapped phase residual is piecewise linear). A routine that supplies none gets a
// forward-difference Jacobian, which costs N further calls per iteration.
#pragma once

#include <cstdint>
#include <memory>

namespace lum {

// Exact Jacobian of the residuals, row by row: row i has nnz[i] entries
// (col[i * kRowNz + t], val[i * kRowNz + t]), columns counted from 0.
struct SparseJacobian {
  static constexpr int kRowNz = 3;
  int32_t* nnz = nullptr;
  int32_t* col = nullptr;
  double* val = nullptr;
};

class LsqFunction {
 public:
  virtual ~LsqFunction() = default;
  // FUN(X, F): the M residuals f at the N parameters x.
  virtual void fun(const double* x, double* f) = 0;
  // The Jacobian at x; false when the routine supplies none (then the minimiser
  // differences fun).
  virtual bool jacobian(const double* /*x*/, SparseJacobian& /*j*/) { return false; }
};

class Dnolf1 {
 public:
  // Largest N and M + N the minimiser's own storage holds (work area of 200 columns).
  static constexpr int kMaxN = 198;
  static constexpr int kMaxMN = 2200;

  Dnolf1();
  ~Dnolf1();
  Dnolf1(const Dnolf1&) = delete;
  Dnolf1& operator=(const Dnolf1&) = delete;

  // The eleven arguments:
  //  x     N starting values in, the solution out
  //  n     number of parameters
  //  fun   residual routine
  //  m     number of residuals, m >= n
  //  epsr  convergence criterion >= 0: success when the largest component of a
  //        correction is below epsr * max(1, largest |parameter|)
  //  max   in: limit on the number of calls of fun (not 0); out: calls made. A call
  //        that delivers the exact Jacobian counts as one call, a forward-difference
  //        Jacobian as n calls.
  //  f     out: the m residuals at the solution
  //  sums  out: sum of squared residuals at the solution
  //  vw    work area of k * (n + 2) doubles
  //  k     first dimension of vw, k >= m + n
  //  icon  out: 0 converged; 10000 call limit reached; 20000 damping past its upper
  //        limit without lowering the sum of squares; 30000 argument out of range
  //        (nothing computed, x unchanged)
  void dnolf1(double* x, int n, LsqFunction& fun, int m, double epsr, int32_t& max, double* f,
              double& sums, double* vw, int k, int32_t& icon);

 private:
  struct Work;
  std::unique_ptr<Work> w_; // normal equations and sparse Jacobian, allocated once
};

} // namespace lum
