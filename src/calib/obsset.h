// The redundant-baseline observation set of one calibration group: the pair
// search, the parameter columns, the design entries of each row (at most three
// non-zeros) and the observed amplitude, log amplitude or phase of each row.
// The structure depends only on the constant tables and is built once (ammat,
// phmat); the observed values are read from CORC/CORS at every call (amobs, phobs).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rawdata/types.h"

namespace lum {

inline constexpr int kMaxObsRows = 2000;  // rows of an observation set
inline constexpr int kMaxObsCols = 200;   // parameter columns
inline constexpr int kMaxAng = 50;        // ANG: samples of one class in one pass
inline constexpr int kMaxClasses = 100;   // NSAMP classes
inline constexpr int kMaxErst = 100;      // ERST: antenna columns
inline constexpr int kRowNz = 3;          // design non-zeros per row

enum class ObsKind { Amplitude, Phase };

struct ObsSet {
  ObsKind kind = ObsKind::Amplitude;
  int nant = 0;   // group size
  int ncent = 0;  // centre, group index (1-based)
  int flag = 1;   // 1 north-south, otherwise east-west
  int ncv = 0;
  int nrow = 0;
  int nunk = 0;
  int nrow1 = 0;  // positive-side rows
  int nrow2 = 0;  // positive- and negative-side rows
  std::array<int32_t, kMaxObsRows> nvco{};  // class 1..ncv
  std::array<int32_t, kMaxObsRows> ir1{};   // relative index of the first antenna
  std::array<int32_t, kMaxObsRows> ir2{};   // relative index of the second antenna
  std::array<int32_t, kMaxObsRows> ant1{};  // antenna index (1..84) of the first antenna
  std::array<int32_t, kMaxObsRows> ant2{};
  std::array<int32_t, kMaxObsRows> k1{};    // parameter column (1-based) of the first antenna, 0 = centre
  std::array<int32_t, kMaxObsRows> k2{};    // parameter column of the second antenna
  std::array<int32_t, kMaxObsRows> side{};  // +1 positive side and across the centre, -1 negative side
  std::array<int32_t, kMaxObsRows> nnz{};   // design entries of the row
  std::array<int32_t, kMaxObsRows * kRowNz> col{};  // their columns, counted from 0
  std::array<double, kMaxObsRows * kRowNz> val{};   // their values
  std::array<double, kMaxObsRows> amp{};   // observed amplitude A
  std::array<double, kMaxObsRows> obs{};   // ln A (amplitude set) or phase in degrees (phase set)

  // Parameter column (1-based) of class j: amplitude NANT + j - 1, phase NANT + j - 2 (j >= 2).
  int classColumn(int j) const { return kind == ObsKind::Amplitude ? nant + j - 1 : nant + j - 2; }
};

// ammat / phmat: the structure of the set. Throws std::length_error when the
// group exceeds the fixed limits of the set.
void ammat(ObsSet& s, int nant, std::span<const int32_t> pos, int ncv,
           std::span<const int32_t> icv, int flag);
void phmat(ObsSet& s, int nant, std::span<const int32_t> pos, int ncv,
           std::span<const int32_t> icv, int flag);

// amobs / phobs: observed values of every row.
void amobs(ObsSet& s, const CorrMatrix& corc, const CorrMatrix& cors);
void phobs(ObsSet& s, const CorrMatrix& corc, const CorrMatrix& cors);


// Mean of n >= 1 angles in degrees, in [-180, 180).
double dangmn(const double* a, int n);

// One pass of the phase starting values over rows [r0, r1) of a phase set.
// phx: parameters (1-based columns at [col - 1]); erst: 1 once an antenna column
// has its starting value ([col - 1]); ang: kMaxAng samples. With skipUnusable, a
// row whose amplitude is below 1.0E-4, or whose first antenna (other than the
// centre) has no starting value yet, takes no part, and no row hands a value on
// through a class whose phase has no sample yet; antennas cut off from the centre
// by such a gap are walked relative to one of them and then moved to the centre's
// reference through a row of a class whose phase is known.
void phaseStartPass(const ObsSet& s, int r0, int r1, double* phx, int32_t* erst, double* ang,
                    bool skipUnusable);

} // namespace lum
