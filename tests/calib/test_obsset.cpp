#include <gtest/gtest.h>
#include <sstream>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "calib/obsset.h"
#include "calib/solvers.h"
#include "common/angles.h"
#include "calib/arccos.h"
#include "calib/natlog.h"
#include "rawdata/tables.h"
#include "synth.h"

namespace {

using namespace lum;

TEST(ObsSet, RowCountsColumnsAndAntennaIndices) {
  static ObsSet ns, ew, ans, aew;
  phmat(ns, NANTNS, IPOSNS, NCV, ICV, 1);
  phmat(ew, NANTEW, IPOSEW, NCV, ICV, 2);
  ammat(ans, NANTNS, IPOSNS, NCV, ICV, 1);
  ammat(aew, NANTEW, IPOSEW, NCV, ICV, 2);
  EXPECT_EQ(ns.nrow, 105);
  EXPECT_EQ(ns.nrow1, 105);
  EXPECT_EQ(ns.nrow2, 105);
  EXPECT_EQ(ns.nunk, 35);
  EXPECT_EQ(ns.ncent, 1);
  EXPECT_EQ(ew.nrow, 266);
  EXPECT_EQ(ew.nrow1, 107);
  EXPECT_EQ(ew.nrow2, 214);
  EXPECT_EQ(ew.nunk, 64);
  EXPECT_EQ(ew.ncent, 29);
  EXPECT_EQ(ans.nrow, 105);
  EXPECT_EQ(ans.nunk, 36);
  EXPECT_EQ(aew.nrow, 266);
  EXPECT_EQ(aew.nunk, 65);

  // Antennas of the rows: the centre is N01 in both groups, the east end E28 (29).
  EXPECT_EQ(ew.ant1[0], 1);
  EXPECT_EQ(ew.ant2[0], 57);
  EXPECT_EQ(ns.ant1[0], 1);
  EXPECT_EQ(ns.ant2[0], 2);
  for (int r = 0; r < ew.nrow; ++r)
    if (ew.ir2[r] == -28) {
      EXPECT_EQ(ew.ant2[r], 29) << r;
    }

  // First rows of each row group of the east-west phase set, with their entries.
  // Row 1: class 1, N01 -> W01: -1 in column 1 (W01) only.
  EXPECT_EQ(ew.nvco[0], 1);
  EXPECT_EQ(ew.ir1[0], 0);
  EXPECT_EQ(ew.ir2[0], 1);
  ASSERT_EQ(ew.nnz[0], 1);
  EXPECT_EQ(ew.col[0], 0);
  EXPECT_EQ(ew.val[0], -1.0);
  // First negative-side row: class 1, N01 -> E01 (column 29).
  const int rn = ew.nrow1;
  EXPECT_EQ(ew.ir1[rn], 0);
  EXPECT_EQ(ew.ir2[rn], -1);
  EXPECT_EQ(ew.ant2[rn], 56);
  EXPECT_EQ(ew.k2[rn], 29);
  // First across-centre row: class 2 (spacing 2), E01 -> W01, entries +1 E01, -1 W01, +1 class 2.
  const int ra = ew.nrow2;
  EXPECT_EQ(ew.nvco[ra], 2);
  EXPECT_EQ(ew.ir1[ra], -1);
  EXPECT_EQ(ew.ir2[ra], 1);
  ASSERT_EQ(ew.nnz[ra], 3);
  EXPECT_EQ(ew.col[ra * 3 + 0], 28);
  EXPECT_EQ(ew.val[ra * 3 + 0], 1.0);
  EXPECT_EQ(ew.col[ra * 3 + 1], 0);
  EXPECT_EQ(ew.val[ra * 3 + 1], -1.0);
  EXPECT_EQ(ew.col[ra * 3 + 2], 57 + 2 - 2 - 1);
  EXPECT_EQ(ew.val[ra * 3 + 2], 1.0);
  // A negative-side row of class 2 carries -1 in its class column.
  for (int r = ew.nrow1; r < ew.nrow2; ++r)
    if (ew.nvco[r] >= 2) {
      EXPECT_EQ(ew.val[r * 3 + ew.nnz[r] - 1], -1.0);
    }
  // Amplitude rows: +1 on both antennas and the class (class j in column NANT + j - 1).
  EXPECT_EQ(aew.nnz[ra], 3);
  EXPECT_EQ(aew.col[ra * 3 + 2], 57 + 2 - 1 - 1);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(aew.val[ra * 3 + t], 1.0);

  // Within one class of one side every row has a different second antenna.
  for (const ObsSet* s : {&ns, &ew}) {
    std::set<std::tuple<int, int, int>> seen;
    for (int r = 0; r < s->nrow; ++r) {
      const int side = r < s->nrow1 ? 0 : (r < s->nrow2 ? 1 : 2);
      EXPECT_TRUE(seen.insert({side, s->nvco[r], s->ir2[r]}).second);
    }
  }
}

TEST(ObsSet, LimitsAreGuardedWhereTheSetIsBuilt) {
  static ObsSet s;
  std::vector<int32_t> pos(150);
  for (int i = 0; i < 150; ++i) pos[i] = i;
  std::vector<int32_t> icv{1};
  EXPECT_THROW(phmat(s, 150, pos, 1, icv, 1), std::length_error);  // > 100 antenna columns
  std::vector<int32_t> pos60(60);
  for (int i = 0; i < 60; ++i) pos60[i] = i;
  EXPECT_THROW(phmat(s, 60, pos60, 1, icv, 1), std::length_error);  // 59 rows of one class
}

TEST(ObsSet, ObservedAmplitudeAndPhase) {
  static ObsSet s;
  phmat(s, NANTNS, IPOSNS, NCV, ICV, 1);
  static CorrMatrix corc, cors;
  corc.fill(0.0f);
  cors.fill(0.0f);
  // Row 1 is N01-N02, row 2 N02-N03, row 3 N03-N04, row 4 N04-N05.
  corc(1, 2) = corc(2, 1) = 3.0f;
  cors(1, 2) = cors(2, 1) = -4.0f;            // negative S: 360 - arccos(0.6)
  corc(2, 3) = corc(3, 2) = 0.5e-4f;          // weak row: phase 0
  cors(3, 4) = cors(4, 3) = -0.5e-4f;         // weak row with negative S: 360
  corc(4, 5) = corc(5, 4) = -2.0f;            // 180
  phobs(s, corc, cors);
  EXPECT_DOUBLE_EQ(s.amp[0], 5.0);
  EXPECT_NEAR(s.obs[0], 360.0 - std::acos(0.6) * 57.2958, 1e-9);
  EXPECT_EQ(s.obs[1], 0.0);
  EXPECT_EQ(s.obs[2], 360.0);
  EXPECT_NEAR(s.obs[3], 3.14159265358979 * 57.2958, 1e-9);

  static ObsSet a;
  ammat(a, NANTNS, IPOSNS, NCV, ICV, 1);
  amobs(a, corc, cors);
  EXPECT_NEAR(a.obs[0], std::log(5.0), 1e-12);
  EXPECT_EQ(a.amp[5], 0.0);
  EXPECT_EQ(a.obs[5], 0.0);
}

// The rows of both sets are worked on two at a time; every row must come out bit for
// bit as the one-row rule gives it, over every sign, weak and strong amplitudes, quotients at
// and beyond the clamp, and infinite correlations.
TEST(ObsSet, ObservedValuesBitForBitWhateverTheRowsNeighbours) {
  static ObsSet s;
  phmat(s, NANTEW, IPOSEW, NCV, ICV, 2);
  static CorrMatrix corc, cors;
  const float inf = std::numeric_limits<float>::infinity();
  const float special[] = {0.0f, -0.0f, 1e-5f, -1e-5f, 0.7e-4f, 1e-4f, 2.0f, -2.0f, 1e30f, -1e30f,
                           1e-30f, inf, -inf};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-500.0f, 500.0f);
  std::uniform_int_distribution<int> which(0, 3 * static_cast<int>(std::size(special)));
  for (int k = 1; k <= 84; ++k)
    for (int j = 1; j <= 85; ++j) {
      auto draw = [&] {
        const int w = which(rng);
        return w < static_cast<int>(std::size(special)) ? special[w] : value(rng);
      };
      corc(k, j) = draw();
      cors(k, j) = draw();
    }
  phobs(s, corc, cors);
  static ObsSet am;
  ammat(am, NANTEW, IPOSEW, NCV, ICV, 2);
  amobs(am, corc, cors);
  const double weak = static_cast<double>(1.0E-4f);
  for (int r = 0; r < s.nrow; ++r) {
    const double c = corc(s.ant1[r], s.ant2[r]), sn = cors(s.ant1[r], s.ant2[r]);
    const double a = std::sqrt(c * c + sn * sn);
    double phi = 0.0;
    if (a >= weak) phi = arcCosine(std::clamp(c / a, -1.0, 1.0)) * 57.2958;
    if (sn < 0.0) phi = 360.0 - phi;
    EXPECT_EQ(std::memcmp(&s.amp[r], &a, sizeof a), 0) << "row " << r;
    EXPECT_EQ(std::memcmp(&s.obs[r], &phi, sizeof phi), 0)
        << "row " << r << ": " << s.obs[r] << " against " << phi << " (C " << c << ", S " << sn << ")";
    // The amplitude set, rows two at a time as well: its A and ln A (0 where A = 0).
    const double lnA = a != 0.0 ? naturalLog(a) : 0.0;
    EXPECT_EQ(std::memcmp(&am.amp[r], &a, sizeof a), 0) << "amplitude row " << r;
    EXPECT_EQ(std::memcmp(&am.obs[r], &lnA, sizeof lnA), 0)
        << "amplitude row " << r << ": " << am.obs[r] << " against " << lnA;
  }
}

TEST(Angles, WrapAndDangmn) {
  EXPECT_EQ(wrapDegrees(180.0), -180.0);
  EXPECT_EQ(wrapDegrees(-180.0), -180.0);
  EXPECT_EQ(wrapDegrees(-358.0), 2.0);
  EXPECT_EQ(wrapDegrees(540.0), -180.0);
  EXPECT_NEAR(wrapDegrees(359.5), -0.5, 1e-12);
  struct {
    std::vector<double> a;
    double mean;
  } cases[] = {{{10, 20, 30}, 20}, {{350, 10}, 0}, {{170, -170}, -180}, {{0, 120, 240}, 0},
               {{45}, 45}, {{200}, -160}};
  for (auto& c : cases)
    EXPECT_NEAR(dangmn(c.a.data(), static_cast<int>(c.a.size())), c.mean, 1e-9) << c.a[0];
}

TEST(PhaseResiduals, WrappedResidualAndZeroWeight) {
  std::ostringstream out;
  PhaseSolver ph(NANTNS, IPOSNS, NCV, ICV, 1, out);
  static CorrMatrix corc, cors;
  corc.fill(0.0f);
  cors.fill(0.0f);
  // Row 1 (N01-N02, class 1): f = wrapDegrees(-x(N02) - phi) A / 1000. Observed 179 degrees.
  const double A = 2000.0;
  corc(1, 2) = corc(2, 1) = static_cast<float>(A * std::cos(179.0 * calibtest::kDeg));
  cors(1, 2) = cors(2, 1) = static_cast<float>(A * std::sin(179.0 * calibtest::kDeg));
  std::array<float, 200> res{};
  ph.phcal(corc, cors, res);  // fills the observed values
  std::vector<double> x(35, 0.0), f(105, 1.0);
  x[0] = 179.0;  // model phase -179
  ph.fun(x.data(), f.data());
  EXPECT_NEAR(f[0], 2.0 * ph.observations().amp[0] / 1000.0, 1e-3);
  EXPECT_NEAR(ph.observations().amp[0], A, 1e-3);
  for (int i = 1; i < 105; ++i) EXPECT_EQ(f[i], 0.0);  // A = 0 rows do not count
}

// The starting-value walk with rows of antennas out of use skipped is the plain walk
// whenever no row is weak: on the constant tables every row's first antenna already
// has its value when the row is reached.
TEST(PhaseStart, SkippingChangesNothingWithoutWeakRows) {
  using namespace calibtest;
  Antennas a = randomAntennas(7, 0.7, 1.4);
  static CorrMatrix corc, cors;
  buildCorr(a, defaultSky(), corc, cors);
  for (int flag : {1, 2}) {
    static ObsSet s;
    if (flag == 1) phmat(s, NANTNS, IPOSNS, NCV, ICV, 1);
    else phmat(s, NANTEW, IPOSEW, NCV, ICV, 2);
    phobs(s, corc, cors);
    for (int r = 0; r < s.nrow; ++r) ASSERT_GT(s.amp[r], 1e-4);
    std::array<double, 200> p1{}, p2{};
    std::array<int32_t, 100> e1{}, e2{};
    std::array<double, 50> ang{};
    phaseStartPass(s, s.nrow1, s.nrow2, p1.data(), e1.data(), ang.data(), true);
    phaseStartPass(s, s.nrow1, s.nrow2, p2.data(), e2.data(), ang.data(), false);
    phaseStartPass(s, 0, s.nrow1, p1.data(), e1.data(), ang.data(), true);
    phaseStartPass(s, 0, s.nrow1, p2.data(), e2.data(), ang.data(), false);
    for (int k = 0; k < s.nunk; ++k) EXPECT_EQ(p1[k], p2[k]) << flag << " column " << k + 1;
    for (int k = 0; k < s.nant - 1; ++k) EXPECT_EQ(e1[k], 1);
  }
}

} // namespace
