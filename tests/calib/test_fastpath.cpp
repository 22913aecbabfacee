// The fast solve against the reference form (dnolf1 on the residual routines): the
// same condition codes, and results within the tolerances of the calibration file
// once the phase gradient that redundant calibration cannot see is taken out of
// the difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "calib/rdcl34.h"
#include "calib/solvers.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/tables.h"
#include "synth.h"

namespace {

using namespace lum;
using namespace calibtest;

// Largest phase (degrees) and gain (units of 1e-4) differences between two packed
// solutions over the antennas in use, after the least-squares phase gradient of each
// group (north-south along y, east-west along x) is removed from the phase difference.
struct Difference {
  double phase = 0.0;
  double gain = 0.0;
};

Difference compare(const CalSolution& a, const CalSolution& b, const AntennaStatus& st) {
  Difference d;
  for (int group = 0; group < 2; ++group) {
    auto inGroup = [group](int e) { return group == 0 ? e < 28 : e >= 28; };
    auto pos = [group](int e) {
      const int i = antennaOfElement(e);
      return static_cast<double>(group == 0 ? antennaY(i) : antennaX(i));
    };
    auto dphi = [&](int e) { return std::remainder((a[e] - b[e]) / 100.0, 360.0); };
    double sxy = 0.0, sxx = 0.0;
    for (int e = 0; e < 84; ++e)
      if (inGroup(e) && st[antennaOfElement(e) - 1] != 1) {
        sxy += pos(e) * dphi(e);
        sxx += pos(e) * pos(e);
      }
    const double slope = sxx > 0.0 ? sxy / sxx : 0.0;
    for (int e = 0; e < 84; ++e) {
      if (!inGroup(e) || st[antennaOfElement(e) - 1] == 1) continue;
      d.phase = std::max(d.phase, std::abs(dphi(e) - slope * pos(e)));
      d.gain = std::max(d.gain, std::abs(static_cast<double>(a[84 + e]) - b[84 + e]));
    }
  }
  return d;
}

struct Case {
  std::string what;
  Antennas a;
  std::vector<int> out;    // antennas out of use
  double noise = 0.0;      // standard deviation added to every word
  double quantum = 0.0;    // words rounded to this step
  bool empty = false;      // no valid frame: all correlations 0
  bool infinite = false;   // one infinite correlation (N27-N28)
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"random gains and phases", randomAntennas(101, 0.6, 1.6), {}});
  c.push_back({"out of use mid-arm", randomAntennas(102, 0.7, 1.4), {7, 15, 61, 47, 76}});
  c.push_back({"out of use next to the junction", randomAntennas(103, 0.7, 1.4), {2, 57, 56}});
  c.push_back({"noisy", randomAntennas(104, 0.7, 1.4), {}, 20.0});
  c.push_back({"noisy, out of use", randomAntennas(105, 0.7, 1.4), {7, 61}, 20.0});
  c.push_back({"quantised", randomAntennas(106, 0.7, 1.4), {}, 0.0, 8.0});
  // Noise of the order of the weak rows' amplitude: residuals near half a turn, some
  // of which the first step carries over it (so that the solve goes on past that step).
  c.push_back({"noisy to the wrap", randomAntennas(108, 0.7, 1.4), {}, 600.0});
  c.push_back({"no valid frame", Antennas{}, {}, 0.0, 0.0, true});
  c.push_back({"infinite correlation", randomAntennas(107, 0.7, 1.4), {}, 0.0, 0.0, false, true});
  return c;
}

struct Data {
  CorrMatrix corc{}, cors{};
  AntennaStatus st{};
};

Data dataOf(const Case& c) {
  Data d;
  d.st.fill(0);
  for (int i : c.out) d.st[i - 1] = 1;
  if (c.empty) return d;
  std::vector<Source> sky{{1000.0, 0.0, 0.0}, {250.0, 0.011, -0.017}, {120.0, -0.03, 0.006}};
  buildCorr(c.a, sky, d.corc, d.cors, &d.st);
  std::mt19937 rng(7);
  std::normal_distribution<double> nz(0.0, c.noise > 0.0 ? c.noise : 1.0);
  for (int r = 2; r <= 84; ++r)
    for (int k = 1; k < r; ++k) {
      if (d.st[r - 1] == 1 || d.st[k - 1] == 1) continue;
      double re = d.corc(r, k), im = d.cors(r, k);
      if (c.noise > 0.0) {
        re += nz(rng);
        im += nz(rng);
      }
      if (c.quantum > 0.0) {
        re = c.quantum * std::round(re / c.quantum);
        im = c.quantum * std::round(im / c.quantum);
      }
      d.corc(r, k) = d.corc(k, r) = static_cast<float>(re);
      d.cors(r, k) = d.cors(k, r) = static_cast<float>(im);
    }
  if (c.infinite) d.corc(27, 28) = d.corc(28, 27) = std::numeric_limits<float>::infinity();
  return d;
}

struct Calibrators {
  std::ostringstream fastOut, refOut;
  FrameReader reader{"", fastOut};
  FrameIntegrator integ{reader, AntennaStatus{}, fastOut};
  BlockCalibrator fast{integ, fastOut, SolvePath::Fast};
  BlockCalibrator ref{integ, refOut, SolvePath::Reference};
};

TEST(FastSolve, BlockSolutionsMatchTheReferenceOverATableOfCases) {
  Calibrators k;  // one pair for all cases: the fast solvers' structure follows the status
  for (const Case& c : cases()) {
    const Data d = dataOf(c);
    for (bool amplitude : {true, false}) {
      CalSolution fast{}, ref{};
      k.fastOut.str("");
      k.refOut.str("");
      k.fast.calibrate(d.corc, d.cors, amplitude, d.st, fast);
      k.ref.calibrate(d.corc, d.cors, amplitude, d.st, ref);
      const std::string what = c.what + (amplitude ? "" : ", phases only");
      // The same messages: the same condition codes and the same antennas without a solution.
      EXPECT_EQ(k.fastOut.str(), k.refOut.str()) << what;
      const Difference diff = compare(fast, ref, d.st);
      EXPECT_LE(diff.phase, 0.03) << what;
      EXPECT_LE(diff.gain, 1.0) << what;
    }
  }
}

// Each solver alone: the condition code of the fast path is dnolf1's, with the
// budget of the solvers and with a call limit of three calls (the residuals at the
// start, the Jacobian and one step), which stops both before they converge unless
// the starting values already meet the criterion.
TEST(FastSolve, ConditionCodesOfEachSolverMatchTheReference) {
  struct Group {
    int nant, flag;
    std::span<const int32_t> pos;
  } groups[] = {{NANTNS, 1, IPOSNS}, {NANTEW, 2, IPOSEW}};
  std::ostringstream out;
  for (int32_t maxCalls : {0, 3}) {
    for (const Group& g : groups) {
      const SolverOptions fastOpt{SolvePath::Fast, maxCalls}, refOpt{SolvePath::Reference, maxCalls};
      PhaseSolver phf(g.nant, g.pos, NCV, ICV, g.flag, out, fastOpt);
      PhaseSolver phr(g.nant, g.pos, NCV, ICV, g.flag, out, refOpt);
      AmplitudeSolver amf(g.nant, g.pos, NCV, ICV, g.flag, out, fastOpt);
      AmplitudeSolver amr(g.nant, g.pos, NCV, ICV, g.flag, out, refOpt);
      std::array<float, 200> rf{}, rr{};
      for (const Case& c : cases()) {
        const Data d = dataOf(c);
        const std::string what = c.what + ", group " + std::to_string(g.flag) +
                                 ", call limit " + std::to_string(maxCalls);
        const GroupSolution pf = phf.phcal(d.corc, d.cors, rf), pr = phr.phcal(d.corc, d.cors, rr);
        EXPECT_EQ(pf.icon, pr.icon) << "phases, " << what;
        const GroupSolution af = amf.amcal(d.corc, d.cors, rf), ar = amr.amcal(d.corc, d.cors, rr);
        EXPECT_EQ(af.icon, ar.icon) << "amplitudes, " << what;
        // The amplitudes start far from the solution (gains e): three calls never suffice.
        if (maxCalls == 3 && !c.empty && !c.infinite) {
          EXPECT_EQ(af.icon, kCallLimit) << what;
        }
        EXPECT_LE(pf.calls, pr.calls) << what;  // the undamped steps need no more calls
      }
    }
  }
}

// The early stop: an undamped step that leaves every wrap as it was ends the solve
// after the calls of that step (start, Jacobian, step); a step that carries a
// residual over half a turn does not, and the solve goes on to converge.
TEST(FastSolve, EarlyStopOnlyWithinOneLinearPiece) {
  std::ostringstream out;
  std::array<float, 200> res{};
  const std::vector<Case> table = cases();
  auto named = [&](const std::string& what) {
    return *std::find_if(table.begin(), table.end(), [&](const Case& c) { return c.what == what; });
  };
  const Data clean = dataOf(named("random gains and phases"));
  const Data wrapping = dataOf(named("noisy to the wrap"));
  int wentOn = 0;
  for (int flag : {1, 2}) {
    const int nant = flag == 1 ? NANTNS : NANTEW;
    const std::span<const int32_t> pos = flag == 1 ? std::span<const int32_t>(IPOSNS) : IPOSEW;
    PhaseSolver ph(nant, pos, NCV, ICV, flag, out);
    AmplitudeSolver am(nant, pos, NCV, ICV, flag, out);
    const GroupSolution p = ph.phcal(clean.corc, clean.cors, res);
    EXPECT_EQ(p.icon, kConverged);
    EXPECT_EQ(p.calls, 3) << "group " << flag;
    const GroupSolution a = am.amcal(wrapping.corc, wrapping.cors, res);  // linear: at once
    EXPECT_EQ(a.icon, kConverged);
    EXPECT_EQ(a.calls, 3) << "group " << flag;
    const GroupSolution w = ph.phcal(wrapping.corc, wrapping.cors, res);
    EXPECT_EQ(w.icon, kConverged);
    wentOn += w.calls > 3 ? 1 : 0;
  }
  EXPECT_GE(wentOn, 1);
}

// The data that send the reference minimiser to each of its stops do the same to
// the fast one: a block without a valid frame converges at once on the starting
// values (gain e, phase 0), an infinite correlation ends on the damping limit.
TEST(FastSolve, StopsOfTheMinimiser) {
  std::ostringstream out;
  std::array<float, 200> res{};
  for (SolvePath path : {SolvePath::Fast, SolvePath::Reference}) {
    PhaseSolver ph(NANTNS, IPOSNS, NCV, ICV, 1, out, {path, 0});
    AmplitudeSolver am(NANTNS, IPOSNS, NCV, ICV, 1, out, {path, 0});
    Case empty{"empty", Antennas{}, {}, 0.0, 0.0, true};
    Data d = dataOf(empty);
    EXPECT_EQ(ph.phcal(d.corc, d.cors, res).icon, kConverged);
    for (int k = 0; k < 27; ++k) EXPECT_EQ(res[k], 0.0f);
    EXPECT_EQ(am.amcal(d.corc, d.cors, res).icon, kConverged);
    for (int k = 0; k < 27; ++k) EXPECT_FLOAT_EQ(res[k], static_cast<float>(std::exp(1.0)));
    Case inf{"infinite", randomAntennas(3, 0.7, 1.4), {}, 0.0, 0.0, false, true};
    d = dataOf(inf);
    EXPECT_EQ(ph.phcal(d.corc, d.cors, res).icon, kDampingLimit);
  }
}

// The structure the fast solvers keep follows the antenna status: solving a block
// with antennas out of use and then again one with all in use gives what fresh
// solvers give.
TEST(FastSolve, StructureFollowsTheAntennaStatus) {
  std::ostringstream out;
  PhaseSolver kept(NANTEW, IPOSEW, NCV, ICV, 2, out);
  std::array<float, 200> r1{}, r2{};
  const std::vector<Case> all = cases();
  for (int i : {1, 0, 2, 0}) {  // mid-arm out, all in use, next to the junction, all in use
    const Data d = dataOf(all[i]);
    PhaseSolver fresh(NANTEW, IPOSEW, NCV, ICV, 2, out);
    kept.phcal(d.corc, d.cors, r1);
    fresh.phcal(d.corc, d.cors, r2);
    for (int k = 0; k < kept.observations().nunk; ++k) EXPECT_EQ(r1[k], r2[k]) << all[i].what << " " << k;
  }
}

} // namespace
