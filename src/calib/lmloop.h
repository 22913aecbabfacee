// The Levenberg-Marquardt iteration of the minimisers: the damping rule, the call
// budget and the condition codes, written once over the normal-equation solve of a
// problem.
//
// The damping is lambda x D (D: the diagonal of J'J, floored at 1e-12 of its
// largest element), from 1e-4, up 10x after a step that does not lower the sum of
// squares, down 10x (not below 1e-9) after one that does; past 1e16 the iteration
// ends with kDampingLimit. A problem may start undamped (Gauss-Newton): its first
// step that fails, or a normal matrix without a safe factorisation, hands over to
// the damped steps, and an undamped step that lands on the solution (the problem
// says when) ends the iteration. Calls of the residuals are counted against the
// budget |maxCalls|: the start one, the Jacobian (one when exact, n when differenced)
// and every trial point; kCallLimit when it runs out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace lum {

// Condition codes of a minimisation.
inline constexpr int32_t kConverged = 0;
inline constexpr int32_t kCallLimit = 10000;     // call limit reached
inline constexpr int32_t kDampingLimit = 20000;  // damping past its upper limit without lowering the sum
inline constexpr int32_t kBadArgument = 30000;   // argument out of range: nothing computed, x unchanged

struct LmOptions {
  // Success when the largest component of a correction is below
  // epsr * max(1, largest |parameter|); epsr >= 0.
  double epsr = 1.0e-6;
  // Limit on the number of calls of the residuals (not 0; its magnitude counts).
  int32_t maxCalls = 1000;
};

struct LmSummary {
  int32_t icon = kBadArgument;  // condition code
  int32_t calls = 0;            // calls of the residuals made
  double sums = 0.0;            // sum of squared residuals at the solution
};

namespace lm {
inline constexpr double kLambda0 = 1.0e-4;   // first damping (relative to D)
inline constexpr double kLambdaMin = 1.0e-9; // keeps null directions of J'J from growing noise
inline constexpr double kLambdaMax = 1.0e16; // damping past this: kDampingLimit
inline constexpr double kDiagFloor = 1.0e-12;

// D: the n diagonal elements diag(j) of J'J, floored at kDiagFloor of the largest
// (1 where all are 0), into d(j).
template <class Diag, class Out>
void dampingScale(int n, Diag diag, Out d) {
  double dmax = 0.0;
  for (int j = 0; j < n; ++j) dmax = std::max(dmax, diag(j));
  const double floor = dmax > 0.0 ? kDiagFloor * dmax : 1.0;
  for (int j = 0; j < n; ++j) d(j) = std::max(diag(j), floor);
}
}  // namespace lm

enum class LmStep { Unsolved, Converged, Ordinary };

// The iteration over a problem P, which holds the parameters x, their residuals and
// sum of squares, and provides:
//   static constexpr bool kUndampedFirst;
//   void start();                         // the residuals at the starting x
//   int64_t normalEquations(int64_t left); // J'J and J'f at x: calls spent, -1 past `left`
//   void dampingScale();                  // D from J'J
//   LmStep step(double lambda);           // the correction of (J'J + lambda D) dx = -J'f
//                                         // (lambda 0: undamped) and the convergence test
//   bool tryStep(bool acceptEqual);       // moves to x + dx when its sum is lower (or equal)
//   bool landedOnSolution() const;        // after an undamped step taken: nothing is left to do
//   double sum() const;
template <class P>
LmSummary lmIterate(P& p, const LmOptions& o) {
  const int64_t budget = std::abs(static_cast<int64_t>(o.maxCalls));
  int64_t calls = 1;
  p.start();
  auto finish = [&](int32_t code) { return LmSummary{code, static_cast<int32_t>(calls), p.sum()}; };
  bool damped = !P::kUndampedFirst;
  double lambda = lm::kLambda0;
  for (;;) {
    if (calls >= budget) return finish(kCallLimit);
    const int64_t spent = p.normalEquations(budget - calls);
    if (spent < 0) return finish(kCallLimit);
    calls += spent;
    if (damped) p.dampingScale();
    for (;;) {  // steps from x until one lowers the sum of squares
      const LmStep step = p.step(damped ? lambda : 0.0);
      if (step == LmStep::Converged) {
        // The final correction is taken when it does not raise the sum.
        if (calls < budget) {
          ++calls;
          p.tryStep(true);
        }
        return finish(kConverged);
      }
      if (step == LmStep::Ordinary) {
        if (calls >= budget) return finish(kCallLimit);
        ++calls;
        if (p.tryStep(false)) {
          if (!damped && calls < budget && p.landedOnSolution()) return finish(kConverged);
          if (damped) lambda = std::max(lambda * 0.1, lm::kLambdaMin);
          break;
        }
      }
      if (!damped) {
        damped = true;
        p.dampingScale();
      } else if ((lambda *= 10.0) > lm::kLambdaMax) {
        return finish(kDampingLimit);
      }
    }
  }
}

}  // namespace lum
