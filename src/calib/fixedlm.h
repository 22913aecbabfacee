// Levenberg-Marquardt minimisation of the residuals of an observation set whose
// Jacobian does not change while a solve runs:
//   f_r = w_r rho(d_r . x - y_r),  w_r = A_r / 1000,
// rho the identity (amplitude set, y = ln A) or the wrap into [-180, 180) (phase
// set; slope 1 wherever it is continuous). J = diag(w) x design is fixed by the
// observed amplitudes, so J'J is formed and factorised once per solve and an
// iteration costs a product with J' and two triangular solves.
//
// The iteration is lmloop.h's, starting undamped (Gauss-Newton): the first step that
// does not lower the sum of squares, or a normal matrix without a safe
// factorisation, hands over to the damped steps, each new damping value being one
// further factorisation; the undamped steps converge in fewer calls.
// An undamped step that leaves every row's wrap as it was (always, in the amplitude
// set) lands on the least squares of a linear problem: the solve ends there, as the
// next correction would be rounding and meet any convergence criterion from 1e-7 on
// (FixedJacobianLm::Run::run); the calls counted are then those made.
//
// The structure of J'J (the rows with weight, the columns they touch in an order
// that keeps the factor sparse, the entries the factor can hold, packed column by
// column, the place of every row's products among them and of every update of the
// factorisation) depends only on which rows carry no weight, that is on the antennas
// out of use; it is kept for the last such pattern and rebuilt when the pattern
// changes. Every row is taken as three design entries (a row of two has a third of
// value 0), so the row loops have no inner loop.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "calib/dnolf1.h"
#include "calib/obsset.h"

namespace lum {

class FixedJacobianLm {
 public:
  // Storage for the rows and parameter columns of s, allocated once.
  explicit FixedJacobianLm(const ObsSet& s);

  // Minimises the residuals of s (observed values and amplitudes as last read): x
  // holds the NUNK starting values and receives the solution, f the NROW residuals
  // at the solution. s must be the set this minimiser was made for: its design is
  // taken at construction, only the amplitudes and observed values may change.
  // kBadArgument when the sizes do not match that set or the options are out of range.
  Dnolf1::Summary solve(const Dnolf1::Options& options, const ObsSet& s, std::span<double> x,
                        std::span<double> f);

 private:
  struct Structure;  // the rows with weight and their compact columns
  class Run;         // one solve

  bool sameZeroRows(const ObsSet& s) const;
  void buildStructure(const ObsSet& s);
  using Columns = std::bitset<kMaxObsCols>;
  void adjacency(const ObsSet& s, int n);
  void orderForLittleFill(const ObsSet& s, int n);
  void factorPattern(int n);
  int packedPos(int row, int col) const;
  void placeProducts(const ObsSet& s, int n);
  void placeUpdates(int n);
  void normalMatrix(const ObsSet& s);

  int nrow_;
  int nunk_;
  // Structure, cached per pattern of rows without weight.
  bool haveStructure_ = false;
  std::vector<uint8_t> zeroRow_;  // 1 where A_r = 0
  std::vector<int32_t> rows_;     // rows with weight
  std::vector<int32_t> colOf_;    // compact index of each parameter column, -1 unused
  std::vector<int32_t> cols_;     // parameter column of each compact index
  std::vector<int32_t> order_;    // sort key of each parameter column
  std::vector<int32_t> rowCol_;   // the three parameter columns of each row (a third: the first)
  std::vector<double> rowVal_;    // their design values (a third: 0)
  std::vector<int32_t> entryCol_; // compact column of each, n where it adds nothing
  static constexpr int kRowPairs = kRowNz * (kRowNz + 1) / 2;
  std::vector<int32_t> pairPos_;  // where each row's products land in the packed J'J
  std::vector<double> pairVal_;   // the products v_p v_q
  std::vector<int32_t> pairCount_;
  // The factor's pattern: rows lRows_[lStart_[k] .. lStart_[k + 1]) of column k below
  // the diagonal, ascending; packed storage holds column k from lPos_[k], diagonal first.
  std::vector<int32_t> byDegree_; // scratch of the ordering: the new order, as old indices
  std::vector<Columns> adj_;      // scratch: columns sharing a row, then the factor's rows
  std::vector<int32_t> lStart_;
  std::vector<int32_t> lRows_;
  std::vector<int32_t> lPos_;
  std::vector<uint8_t> rowsFollow_;  // 1 where column k's rows are k + 1, k + 2, ...
  std::vector<uint16_t> updPos_;  // packed place of every update of the factorisation
  std::vector<int32_t> runPos_;   // per entry below a diagonal: first place of a run, or -1
  // Per solve.
  std::vector<double> w_;    // row weights A_r / 1000
  std::vector<double> a_;    // J'J, packed
  std::vector<double> l_;    // its Cholesky factor (damped or not), packed
  std::vector<double> d_;    // damping scale
  std::vector<double> g_;    // J'f, and a last slot that gathers what adds nothing
  std::vector<double> dx_;   // correction, compact
  std::vector<double> xt_;   // trial parameters
  std::vector<double> ft_;   // trial residuals
  std::vector<double> turns_;      // phase set: the turns each row's wrap takes off
  std::vector<double> trialTurns_; // the same at the trial parameters
};

} // namespace lum
