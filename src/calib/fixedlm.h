// Levenberg-Marquardt minimisation of the residuals of an observation set whose
// Jacobian does not change while a solve runs:
//   f_r = w_r rho(d_r . x - y_r),  w_r = A_r / 1000,
// rho the identity (amplitude set, y = ln A) or the wrap into [-180, 180) (phase
// set; slope 1 wherever it is continuous). J = diag(w) x design is fixed by the
// observed amplitudes, so J'J is formed and factorised once per solve and an
// iteration costs a product with J' and two triangular solves.
//
// The steps are undamped (Gauss-Newton) while they lower the sum of squares; the
// first step that does not, or a normal matrix without a safe factorisation, hands
// over to dnolf1's damping rule (lambda x diag(J'J) from 1e-4, up 10x after a
// failure, down 10x after a success, condition 20000 past 1e16), each new damping
// value being one further factorisation. Calls are counted and the call limit and
// convergence test applied as in dnolf1; the undamped steps converge in fewer calls.
//
// The structure of J'J (the rows with weight, the columns they touch in an order
// that keeps the factor sparse, the entries the factor can hold, and the place
// of every row's entries in the compact normal matrix) depends only on which rows
// carry no weight, that is on the antennas out of use; it is kept for the last such
// pattern and rebuilt when the pattern changes.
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
  // at the solution. kBadArgument when the sizes do not match the set this
  // minimiser was made for or the options are out of range.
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
  void placeProducts(const ObsSet& s, int n);
  void factorPattern(int n);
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
  std::vector<int32_t> entryCol_; // compact column of each design entry of each row
  static constexpr int kRowPairs = kRowNz * (kRowNz + 1) / 2;
  std::vector<int32_t> pairPos_;  // where each row's products land in J'J
  std::vector<double> pairVal_;   // the products v_p v_q
  std::vector<int32_t> pairCount_;
  // Per solve.
  std::vector<double> w_;    // row weights A_r / 1000
  std::vector<double> a_;    // J'J, compact, column-major, lower triangle
  std::vector<double> l_;    // its Cholesky factor (damped or not), lower triangle
  std::vector<double> d_;    // damping scale
  std::vector<double> g_;    // J'f
  std::vector<double> dx_;   // correction, compact
  std::vector<double> xt_;   // trial parameters
  std::vector<double> ft_;   // trial residuals
  // The order of the columns and the entries of the factor that can differ from 0
  // (rows lRows_[lStart_[k] .. lStart_[k + 1]) of column k), kept with the structure.
  std::vector<int32_t> byDegree_; // scratch of the ordering: the new order, as old indices
  std::vector<Columns> adj_;      // scratch: columns sharing a row, then the factor's rows
  std::vector<int32_t> lStart_;
  std::vector<int32_t> lRows_;
};

} // namespace lum
