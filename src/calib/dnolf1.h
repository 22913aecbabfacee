// dnolf1: double-precision minimisation of a sum of squares of M functions of
// N parameters by the Levenberg-Marquardt iteration (lmloop.h), on dense normal
// equations formed afresh at every iterate. The calibration's reference form.
//
// The residual routine may supply its Jacobian exactly, as sparse rows of at most
// SparseJacobian::kRowNz non-zeros (the calibration's residuals do: each row of the
// redundant-baseline observation set touches at most three parameters, and the
// wrapped phase residual is piecewise linear). A routine that supplies none gets a
// forward-difference Jacobian, which costs N further calls per iteration.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "calib/lmloop.h"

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

struct LmStorage;  // the minimiser's working storage

class Dnolf1 {
 public:
  // Largest N and M + N the minimiser's storage may be sized for.
  static constexpr int kMaxN = 198;
  static constexpr int kMaxMN = 2200;

  using Options = LmOptions;  // a call that delivers the exact Jacobian counts as one
                              // call, a forward-difference Jacobian as n calls
  using Summary = LmSummary;

  // Storage for up to maxN parameters and maxM residuals (maxN <= kMaxN,
  // maxN + maxM <= kMaxMN), allocated once.
  Dnolf1(int maxN, int maxM);
  ~Dnolf1();
  Dnolf1(const Dnolf1&) = delete;
  Dnolf1& operator=(const Dnolf1&) = delete;

  // Minimises the sum of squares of the f.size() residuals of fun over the x.size()
  // parameters: x holds the starting values and receives the solution, f receives the
  // residuals at the solution. kBadArgument when x is empty, f is shorter than x, the
  // options are out of range or the problem exceeds the storage.
  Summary solve(const Options& options, LsqFunction& fun, std::span<double> x,
                std::span<double> f);


 private:
  int maxN_;
  int maxM_;
  std::unique_ptr<LmStorage> w_;  // normal equations, Jacobian, trial point
};

} // namespace lum
