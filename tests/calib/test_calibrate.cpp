/*
 * Feeds synthetic correlations of known antenna gains and phases through the block calibration and
 * compares the packed result with the solution computed directly from those inputs. buildCorr
 * fills corc and cors, calibrate turns them and the antenna status into icald, and expectSolution
 * checks icald against expected(). Other tests call the group solvers, the walk for the starting
 * values or the packing functions directly, which places a failure in one stage. The status given
 * to buildCorr blanks data and the one given to calibrate steers the packing, so a test that flags
 * an antenna in use needs both to agree, N01 excepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "calib/obsset.h"
#include "calib/packing.h"
#include "calib/rdcl34.h"
#include "calib/solvers.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/tables.h"
#include "synth.h"

namespace {

using namespace lum;
using namespace calibtest;

// Members are constructed in declaration order and each is built from earlier ones, so out has to
// precede reader, reader integ, and integ cal.
struct Calib {
  std::ostringstream out;
  FrameReader reader{"", out};
  FrameIntegrator integ{reader, AntennaStatus{}, out};
  BlockCalibrator cal{integ, out};
  CorrMatrix corc{}, cors{};
  CalSolution icald{};
};

// The status is indexed by antenna index less 1 (N05 is st[4]), whereas icald goes by element;
// antennaOfElement converts between them.
AntennaStatus allInUse() {
  AntennaStatus s{};
  s.fill(0);
  return s;
}

// Every antenna in use has its phase and gain; N01 is 0 / 10000.
void expectSolution(const CalSolution& icald, const Expected& x, const AntennaStatus& st,
                    const std::string& what, double phaseTol = 2.0, double gainTol = 2.0) {
  // icald holds 84 phases in hundredths of a degree, then 84 gains in units of 1e-4: element e has
  // its gain at 84 + e, and the default tolerances are 0.02 degrees and 0.0002.
  EXPECT_EQ(icald[0], 0) << what;
  EXPECT_EQ(icald[84], 10000) << what;
  for (int e = 1; e < 84; ++e) {
    const int i = antennaOfElement(e);
    EXPECT_GE(icald[e], -18000);
    EXPECT_LE(icald[e], 17999);
    // Gain 0 marks an antenna out of use. Its phase must still lie in the packed range, but the
    // value is not compared, since blanked correlations say nothing about it.
    if (st[i - 1] == 1) {
      EXPECT_EQ(icald[84 + e], 0) << what << " " << antennaName(i);
      continue;
    }
    // The distance is angular: -17999 against 179.99 degrees counts as 2 hundredths, not as a full
    // turn.
    EXPECT_LE(phaseErr(icald[e], x.phase[e]), phaseTol)
        << what << " phase of " << antennaName(i) << ": " << icald[e] << " vs " << x.phase[e];
    EXPECT_NEAR(icald[84 + e], x.gain[e] * 10000.0, gainTol) << what << " gain of " << antennaName(i);
  }
}

TEST(Calibrate, RecoversPhasesAndGainsOfATableOfGainSets) {
  struct Case {
    const char* what;
    Antennas a;
    std::vector<int> flagged;
  };
  std::vector<Case> cases;
  cases.push_back({"unit gains", Antennas{}, {}});
  cases.push_back({"random", randomAntennas(11, 0.6, 1.6), {}});
  {
    Antennas a = randomAntennas(12, 0.8, 1.25);
    // Odd antennas sit just below +180 and even ones just above -180: N01 gets 179.71 and N02
    // -179.58, a raw difference of -359.29 that must come out as 0.71 degrees.
    for (int i = 1; i <= 84; ++i) a.th[i] = (i % 2 ? 179.7 : -179.6) + 0.01 * (i % 5);
    cases.push_back({"phases near +-180", a, {}});
  }
  // N antennas have index n, W antennas 56 + n and E antennas 57 - n, so 76 is W20 and 52 is E05.
  cases.push_back({"flagged N15 and W20", randomAntennas(13, 0.7, 1.4), {15, 76}});
  cases.push_back({"flagged E05 and N28", randomAntennas(14, 0.7, 1.4), {52, 28}});
  // The second sky is one source off centre, so its class-1 phases are not 0 (1.44 degrees per
  // spacing north-south, 0.72 east-west) and the gradient has to be removed from the solution.
  for (const std::vector<Source>& sky : {defaultSky(), std::vector<Source>{{800.0, 0.002, 0.004}}}) {
    for (Case& c : cases) {
      Calib k;
      AntennaStatus st = allInUse();
      for (int i : c.flagged) st[i - 1] = 1;
      buildCorr(c.a, sky, k.corc, k.cors, &st);
      k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
      expectSolution(k.icald, expected(c.a, sky), st, c.what);
      EXPECT_EQ(k.out.str(), "") << c.what;
    }
  }
}

// A common factor on all correlations cannot be told from a brighter sky, so the class amplitudes
// must absorb it and the antenna gains and phases must stay as they were.
TEST(Calibrate, ScalingAGroupChangesOnlyClassAmplitudes) {
  std::ostringstream out;
  Antennas a = randomAntennas(21, 0.7, 1.4);
  static CorrMatrix c1, s1, c2, s2;
  const double scale = 3.7;
  buildCorr(a, defaultSky(), c1, s1);
  buildCorr(a, defaultSky(), c2, s2, nullptr, scale);
  struct G {
    int nant, flag;
    std::span<const int32_t> pos;
  } groups[] = {{NANTNS, 1, IPOSNS}, {NANTEW, 2, IPOSEW}};
  for (const G& g : groups) {
    AmplitudeSolver am(g.nant, g.pos, NCV, ICV, g.flag, out);
    PhaseSolver ph(g.nant, g.pos, NCV, ICV, g.flag, out);
    std::array<float, 200> r1{}, r2{}, p1{}, p2{};
    am.amcal(c1, s1, r1);
    am.amcal(c2, s2, r2);
    ph.phcal(c1, s1, p1);
    ph.phcal(c2, s2, p2);
    // The first nant - 1 columns are the antennas without the reference N01; the class columns
    // follow up to nunk.
    for (int k = 0; k < g.nant - 1; ++k) {
      EXPECT_NEAR(r2[k], r1[k], 2e-5 * r1[k]) << g.flag << " antenna column " << k + 1;
      EXPECT_NEAR(p2[k], p1[k], 1e-3);
    }
    for (int k = g.nant - 1; k < am.observations().nunk; ++k)
      EXPECT_NEAR(r2[k], scale * r1[k], 2e-5 * scale * r1[k]) << g.flag << " class column " << k + 1;
  }
  EXPECT_EQ(out.str(), "");
}

// Without signal the solvers stay at their starting values, phase 0 and gain e. 2.71828 in units
// of 1e-4 is 27182.8, which truncates to 27182.
TEST(Calibrate, AllZeroCorrelationsGivePhaseZeroAndGainE) {
  Calib k;
  AntennaStatus st = allInUse();
  st[4] = 1;   // N05
  st[0] = 1;   // N01: keeps 10000
  st[60] = 2;  // W05: status 2 flags nothing
  k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
  for (int e = 0; e < 84; ++e) EXPECT_EQ(k.icald[e], 0);
  EXPECT_EQ(k.icald[84], 10000);
  for (int e = 1; e < 84; ++e) {
    const int i = antennaOfElement(e);
    EXPECT_EQ(k.icald[84 + e], i == 5 ? 0 : 27182) << antennaName(i);
  }
  EXPECT_EQ(k.out.str(), "");
}

TEST(Calibrate, AmplitudeSwitchAndStatusRules) {
  Calib k;
  Antennas a = randomAntennas(31, 0.7, 1.4);
  AntennaStatus st = allInUse();
  st[9] = 1;    // N10
  st[40] = 1;   // E16
  st[70] = 2;   // W14: flags nothing
  st[80] = -1;  // W24: flags nothing
  // The data are built before N01's status is set to 1 below; otherwise buildCorr would blank
  // every pair with N01 and the phase and gain reference would be lost.
  buildCorr(a, defaultSky(), k.corc, k.cors, &st);
  Expected x = expected(a, defaultSky());
  // With the amplitude calibration on. N01's status 1 does not enter the packing
  // (its data are kept here so that the reference stands).
  st[0] = 1;
  k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
  st[0] = 0;
  expectSolution(k.icald, x, st, "amplitude on");
  EXPECT_EQ(k.icald[84 + 9], 0);   // N10
  EXPECT_EQ(k.icald[84 + 71], 0);  // E16 is element 72
  st[0] = 1;
  CalSolution on = k.icald;
  // Off: every gain 10000 except status 1, the phases as before.
  k.cal.calibrate(k.corc, k.cors, false, st, k.icald);
  // Exact equality holds because the amplitude switch must not touch the phase solution in any
  // way.
  for (int e = 0; e < 84; ++e) EXPECT_EQ(k.icald[e], on[e]);
  EXPECT_EQ(k.icald[84], 10000);
  for (int e = 1; e < 84; ++e) {
    const int i = antennaOfElement(e);
    EXPECT_EQ(k.icald[84 + e], st[i - 1] == 1 ? 0 : 10000) << antennaName(i);
  }
}

TEST(Calibrate, AntennasOutOfUseDoNotSpoilThePhasesBeyondThem) {
  for (unsigned seed : {41u, 42u, 43u, 44u, 45u}) {
    Calib k;
    Antennas a = randomAntennas(seed, 0.7, 1.4);
    AntennaStatus st = allInUse();
    st[7 - 1] = 1;   // N07
    st[61 - 1] = 1;  // W05
    st[47 - 1] = 1;  // E10
    buildCorr(a, defaultSky(), k.corc, k.cors, &st);
    k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
    expectSolution(k.icald, expected(a, defaultSky()), st, "seed " + std::to_string(seed));
  }
}

// An antenna out of use next to the junction cuts the class-1 chain from the centre:
// the starting values of every antenna in use must still be right (up to the rounding
// of the data), and so must the solved phases, on both groups.
TEST(Calibrate, AntennaOutOfUseNextToTheJunction) {
  struct Case {
    const char* what;
    std::vector<int> out;
  } cases[] = {{"N02", {2}}, {"W01", {57}}, {"E01", {56}}, {"E02", {55}}, {"N02 and W01", {2, 57}},
               {"N02, N07, W01, W05, E01 and E10", {2, 7, 57, 61, 56, 47}}};
  std::ostringstream out;
  // These solvers serve all cases and seeds. They are given no status, so the correlations blanked
  // by buildCorr are their only sign of an antenna out of use.
  PhaseSolver ns(NANTNS, IPOSNS, NCV, ICV, 1, out), ew(NANTEW, IPOSEW, NCV, ICV, 2, out);
  std::array<float, 200> res{};
  for (const Case& c : cases)
    for (unsigned seed : {61u, 62u, 63u, 64u}) {
      const std::string what = std::string(c.what) + " out, seed " + std::to_string(seed);
      Calib k;
      Antennas a = randomAntennas(seed, 0.7, 1.4);
      AntennaStatus st = allInUse();
      for (int i : c.out) st[i - 1] = 1;
      buildCorr(a, defaultSky(), k.corc, k.cors, &st);
      const Expected x = expected(a, defaultSky());
      k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
      expectSolution(k.icald, x, st, what);
      // The starting values: columns N02..N28, then W01..W28, E01..E28, as the elements.
      ns.phcal(k.corc, k.cors, res);
      // Overwriting res is harmless, as only the starting values kept inside each solver are read
      // afterwards.
      ew.phcal(k.corc, k.cors, res);
      for (int e = 1; e <= 83; ++e) {  // column e of the north-south, e - 27 of the east-west group
        const int i = antennaOfElement(e);
        if (st[i - 1] == 1) continue;
        // Element 0 is N01 and has no column: N02 (e = 1) is entry 0 of the north-south group, W01
        // (e = 28) entry 0 of the east-west group.
        const double start = e <= 27 ? ns.startingValues()[e - 1] : ew.startingValues()[e - 28];
        EXPECT_LT(std::abs(wrapDeg(start - x.phase[e])), 0.05) << what << " start of " << antennaName(i);
      }
    }
}

// The plain walk hands the wrong value beyond a dead antenna: the data of the test
// above do catch the fault that skipping the unusable rows mends.
TEST(Calibrate, PlainWalkGoesWrongBeyondADeadAntenna) {
  Antennas a = randomAntennas(41, 0.7, 1.4);
  AntennaStatus st = allInUse();
  st[7 - 1] = 1;
  static CorrMatrix corc, cors;
  buildCorr(a, defaultSky(), corc, cors, &st);
  static ObsSet s;
  // phmat lays out the rows of the group and phobs then fills in the observed values, so the order
  // is fixed. Both passes below read the same rows and differ only in the last argument, which
  // turns on the skipping of unusable rows.
  phmat(s, NANTNS, IPOSNS, NCV, ICV, 1);
  phobs(s, corc, cors);
  std::array<double, 200> plain{}, mended{};
  std::array<int32_t, 100> e1{}, e2{};
  std::array<double, 50> ang{};
  phaseStartPass(s, 0, s.nrow1, plain.data(), e1.data(), ang.data(), false);
  phaseStartPass(s, 0, s.nrow1, mended.data(), e2.data(), ang.data(), true);
  Expected x = expected(a, defaultSky());
  double worstPlain = 0, worstMended = 0;
  for (int k = 1; k <= 27; ++k) {
    // Entry k - 1 belongs to antenna N(k + 1). N07 itself has no usable data and would spoil both
    // maxima.
    if (k + 1 == 7) continue;
    worstPlain = std::max(worstPlain, std::abs(wrapDeg(plain[k - 1] - x.phase[k])));
    worstMended = std::max(worstMended, std::abs(wrapDeg(mended[k - 1] - x.phase[k])));
  }
  EXPECT_GT(worstPlain, 10.0);
  EXPECT_LT(worstMended, 1e-3);
}

TEST(Packing, TruncationWrapAndSaturation) {
  // Phases truncate towards zero and +180 wraps to -18000, as 18000 lies outside the range:
  // -12.345 degrees gives -1234, where rounding down would give -1235.
  EXPECT_EQ(packPhase(180.0f), -18000);
  EXPECT_EQ(packPhase(-180.0f), -18000);
  EXPECT_EQ(packPhase(-0.009f), 0);
  EXPECT_EQ(packPhase(179.999f), 17999);
  EXPECT_EQ(packPhase(-12.345f), -1234);
  EXPECT_EQ(packGain(0.99999f), 9999);
  EXPECT_EQ(packGain(1.0f), 10000);
  EXPECT_EQ(packGain(2.5f), 25000);
  // 3.2768 is 32768 in units of 1e-4, one more than a signed 16-bit word holds, so this is the
  // first value that saturates.
  EXPECT_EQ(packGain(3.2768f), 32767);
  EXPECT_EQ(packGain(50.0f), 32767);
  EXPECT_EQ(packGain(0.0f), 0);
}

TEST(Calibrate, LargeGainSaturatesAndPhase180PacksInRange) {
  Calib k;
  Antennas a;  // unit gains, zero phases
  a.g[20] = 4.0;      // N20: gain 4 saturates
  a.th[57] = 180.0;   // W01 at exactly 180 degrees
  a.th[3] = -180.0;   // N03
  AntennaStatus st = allInUse();
  // A single source at the centre has phase 0 on every spacing, so no gradient is subtracted and
  // the phases of 180 degrees reach the packing unshifted.
  std::vector<Source> sky{{1000.0, 0.0, 0.0}};
  buildCorr(a, sky, k.corc, k.cors, &st);
  k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
  EXPECT_EQ(k.icald[84 + 19], 32767);
  EXPECT_LE(phaseErr(k.icald[28], 180.0), 2.0);
  EXPECT_LE(phaseErr(k.icald[2], 180.0), 2.0);
  for (int e = 0; e < 84; ++e) {
    EXPECT_GE(k.icald[e], -18000);
    EXPECT_LE(k.icald[e], 17999);
  }
}

TEST(Calibrate, NonFiniteSolutionPacksPhaseZeroGainOneAndNamesTheAntenna) {
  Calib k;
  Antennas a = randomAntennas(51, 0.7, 1.4);
  AntennaStatus st = allInUse();
  buildCorr(a, defaultSky(), k.corc, k.cors, &st);
  // N27-N28 (spacing 16, the row that first reaches N28): an infinite correlation.
  k.corc(27, 28) = k.corc(28, 27) = std::numeric_limits<float>::infinity();
  k.cal.calibrate(k.corc, k.cors, true, st, k.icald);
  const std::string out = k.out.str();
  EXPECT_NE(out.find("antenna N28"), std::string::npos) << out;
  EXPECT_NE(out.find("  phcal : icon of dnolf1 = 20000\n"), std::string::npos) << out;
  // N28 is element 27. Its gain becomes 10000 and not 0, which keeps a failed solution distinct
  // from an antenna flagged by its status.
  EXPECT_EQ(k.icald[27], 0);
  EXPECT_EQ(k.icald[84 + 27], 10000);
  // The east-west group is untouched.
  Expected x = expected(a, defaultSky());
  for (int e = 28; e < 84; ++e) EXPECT_LE(phaseErr(k.icald[e], x.phase[e]), 2.0);
  // One line per antenna, none of them twice.
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line))
    if (line.find("rdcl34") != std::string::npos) {
      EXPECT_TRUE(seen.insert(line).second) << line;
    }
}

} // namespace
