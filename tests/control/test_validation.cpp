// Physical validation: whole runs on simulated observations of the quiet-Sun
// disk with an off-centre compact source (so that a visibility cannot pass for
// its conjugate), compared with the truth of the simulation.
//
// Redundant calibration cannot see a phase gradient across the array; it fixes
// it by giving the spacing-1 class of each arm the phase 0. The calibrated
// visibility at (u, v) is therefore V(u, v) exp(-i (alpha u + beta v)) with
// alpha = arg V(1, 0), beta = arg V(0, 1) of the true sky, and the solved phase
// of the antenna at (x, y) is its true phase + alpha x + beta y.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <numbers>
#include <string>
#include <vector>

#include "quicklook/quicklook.h"
#include "rawdata/tables.h"
#include "sim/simulate.h"
#include "runprog.h"
#include "tempdir.h"
#include "validationday.h"

using namespace lum;

namespace {

struct Outcome {
  Truth truth;
  PhaseGradient g;
  int planes = 0;
  std::vector<VisComparison> withGradient, plain, conjugate; // per plane
  std::vector<std::array<int16_t, 168>> dump;
};

// Simulates 150 frames in `mode` (images every 30 frames, 11 frames each),
// runs lumcon34 on the run parameters the simulator wrote, and compares every
// plane of the products with the truth.
Outcome simulateAndRun(const lumtest::TempDir& dir, CalMode mode, double gainSpread) {
  SimOptions o = lumtest::validationDay(dir.path().string(), mode);
  o.force = true;
  o.gainSpread = gainSpread;
  o.phaseSpreadDeg = 30;
  std::ostringstream log;
  simulate(o, log);

  Outcome r;
  const lumtest::ProgResult run = lumtest::runProgram(LUMCON34_BIN, o.outDir);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("no valid frame"), std::string::npos) << run.out;
  r.truth = readTruth(dir.file(kSimTruthFile));
  r.g = truthGradient(r.truth);
  r.dump = readCalibDump(dir.file("calib.dat"));
  const std::string prefix = dir.file("sim");
  r.planes = readProductPlane(prefix, 1).planes;
  for (int k = 1; k <= r.planes; ++k) {
    const UvPlane p = readProductPlane(prefix, k);
    UvPlane conj = p;
    for (auto& s : conj.s) s = std::conj(s);
    r.withGradient.push_back(compareVisibilities(p, r.truth, r.g));
    r.plain.push_back(compareVisibilities(p, r.truth, PhaseGradient{}));
    r.conjugate.push_back(compareVisibilities(conj, r.truth, r.g));
  }
  return r;
}

} // namespace

// Calibrated runs: every plane equals the true sky (with the gradient) within
// the noise and the calibration error, and differs from the sky itself and
// from its conjugate; the dumped gains are the true gains relative to N01.
TEST(Validation, CalibratedRunsRecoverTheSkyAndTheGains) {
  struct Case {
    const char* name;
    CalMode mode;
    double gainSpread;   // amplitude gains; 0 where amplitudes are not calibrated
  } cases[] = {{"per-frame", CalMode::PerFrame, 0.1},
               {"per-frame, phases only", CalMode::PerFramePhases, 0.0},
               {"fixed", CalMode::Fixed, 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir dir;
    const Outcome r = simulateAndRun(dir, c.mode, c.gainSpread);
    ASSERT_EQ(r.planes, 5); // five image centres, 30 frames apart
    // The sky is no real symmetric disk: its unit-spacing phases are far from 0.
    EXPECT_GT(std::abs(r.g.alphaDeg) + std::abs(r.g.betaDeg), 30.0);
    for (int k = 0; k < r.planes; ++k) {
      SCOPED_TRACE(k + 1);
      const double ref = r.withGradient[std::size_t(k)].rmsExpected;
      // Per-frame solutions from 10 noisy frames err by about 0.3 deg rms.
      EXPECT_LT(r.withGradient[std::size_t(k)].rmsResidual, 0.015 * ref);
      EXPECT_LT(r.withGradient[std::size_t(k)].maxResidual, 0.04 * ref);
      EXPECT_GT(r.plain[std::size_t(k)].rmsResidual, 0.5 * ref);
      EXPECT_GT(r.conjugate[std::size_t(k)].rmsResidual, 0.5 * ref);
    }
    ASSERT_EQ(r.dump.size(), 5u);
    for (const auto& rec : r.dump) {
      const GainComparison gc = compareGains(r.truth.gains.front(), rec, r.g);
      EXPECT_LT(gc.maxPhaseErrDeg, 3.0);
      EXPECT_LT(gc.rmsPhaseErrDeg, 1.0);
      EXPECT_LT(gc.maxGainErr, 0.01);
    }
  }
}

// Without calibration the products are the correlations as the antennas gave
// them: far from the true sky; the dump holds no solution. With ideal antennas
// the same run gives the true sky itself, with no gradient: the simulator's
// correlator orientation and the gridding agree.
TEST(Validation, UncalibratedRunsShowTheAntennaGains) {
  {
    lumtest::TempDir dir;
    const Outcome r = simulateAndRun(dir, CalMode::None, 0.1);
    ASSERT_EQ(r.planes, 5);
    for (int k = 0; k < r.planes; ++k) {
      EXPECT_GT(r.withGradient[std::size_t(k)].rmsResidual, 0.3 * r.withGradient[std::size_t(k)].rmsExpected);
      EXPECT_GT(r.plain[std::size_t(k)].rmsResidual, 0.3 * r.plain[std::size_t(k)].rmsExpected);
    }
    ASSERT_EQ(r.dump.size(), 5u);
    const GainComparison gc = compareGains(r.truth.gains.front(), r.dump.front(), r.g);
    EXPECT_GT(gc.maxPhaseErrDeg, 30.0);
    EXPECT_GT(gc.maxGainErr, 0.1);
  }
  {
    lumtest::TempDir dir;
    // Unit gains and phases: the words are the sky plus noise.
    {
      SimOptions o;
      o.outDir = dir.path().string();
      o.force = true;
      o.seed = 11;
      o.frames = 60;
      o.mode = CalMode::None;
      o.iminc = 30;
      o.gainSpread = 0;
      o.phaseSpreadDeg = 0;
      o.sky.sources.push_back({4.0, -3.0, 3000.0, 0.0});
      std::ostringstream log;
      simulate(o, log);
      const lumtest::ProgResult run = lumtest::runProgram(LUMCON34_BIN, o.outDir);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    const Truth t = readTruth(dir.file(kSimTruthFile));
    const UvPlane p = readProductPlane(dir.file("sim"), 1);
    const VisComparison v = compareVisibilities(p, t, PhaseGradient{});
    EXPECT_LT(v.rmsResidual, 1.0); // noise 2 per word over 11 frames, and rounding
    EXPECT_LT(v.maxResidual, 4.0);
    UvPlane conj = p;
    for (auto& s : conj.s) s = std::conj(s);
    EXPECT_GT(compareVisibilities(conj, t, PhaseGradient{}).rmsResidual, 0.5 * v.rmsExpected);
  }
}

namespace {

// The gradient that fits plane `p` best near `g`: the weighted least-squares slope,
// along u and v, of the phases the plane leaves against the truth (two rounds).
PhaseGradient fittedGradient(const UvPlane& p, const Truth& t, PhaseGradient g, double tSec) {
  for (int round = 0; round < 2; ++round) {
    double suu = 0, suv = 0, svv = 0, sur = 0, svr = 0;
    for (int l = -27; l <= 27; ++l)
      for (int i = -28; i <= 28; ++i) {
        const double u = ipos(i), v = ipos(l);
        const std::complex<double> e = truthVisibility(t, i, l, tSec) *
                                       std::polar(1.0, -(g.alphaDeg * u + g.betaDeg * v) * std::numbers::pi / 180);
        const std::complex<double> got(p.at(i, l).real(), p.at(i, l).imag());
        const double w = std::abs(got) * std::abs(e), r = std::arg(got * std::conj(e)) * 180 / std::numbers::pi;
        suu += w * u * u, suv += w * u * v, svv += w * v * v, sur += w * u * r, svr += w * v * r;
      }
    const double det = suu * svv - suv * suv;
    g.alphaDeg -= (svv * sur - suv * svr) / det;
    g.betaDeg -= (suu * svr - suv * sur) / det;
  }
  return g;
}

// GRADJUMP of every plane of a product's PLANES.
// The header's GRADALGN must say whether the blocks were aligned.
std::vector<float> gradientJumps(const std::string& path, bool aligned) {
  int st = 0, col = 0, anynul = 0, said = -1;
  long n = 0;
  fitsfile* f = nullptr;
  ffdopn(&f, path.c_str(), READONLY, &st);
  ffmnhd(f, BINARY_TBL, const_cast<char*>("PLANES"), 0, &st);
  ffgkyl(f, "GRADALGN", &said, nullptr, &st);
  EXPECT_EQ(said, aligned ? 1 : 0);
  ffgnrw(f, &n, &st);
  ffgcno(f, CASEINSEN, const_cast<char*>("GRADJUMP"), &col, &st);
  std::vector<float> v(std::size_t(std::max(n, 0L)));
  if (st == 0 && n > 0) ffgcv(f, TFLOAT, col, 1, 1, n, nullptr, v.data(), &anynul, &st);
  int cst = 0;
  if (f != nullptr) ffclos(f, &cst);
  EXPECT_EQ(st, 0) << path;
  return v;
}

} // namespace

// Just beyond the disk's first null the disk's spacing-1 visibilities are small and
// negative; a source at the centre growing through them turns them positive inside
// the window of plane 3 (frames 66..76), and the free gradient the blocks are solved
// with turns by 180 degrees there. (A second source half the field west and north
// keeps V(1, 0) and V(0, 1) real, so that the true gradient is 180 degrees before the
// turn and 0 after it, while the sky is no symmetric one.) GRADJUMP says so on that
// plane alone. As solved, the plane averages frames shifted by half the field against
// each other; with --align-gradient every frame takes the gradient of the window's
// first block (the block at the turn, solved into another minimum, its neighbour's
// solution) and the plane is the true sky with that gradient.
TEST(Validation, AGradientJumpInsideAWindowIsMeasuredAndCanBeAligned) {
  struct Case {
    const char* name;
    bool align;
  } cases[] = {{"as solved", false}, {"aligned", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir dir;
    SimOptions o = lumtest::validationDay(dir.path().string(), CalMode::PerFrame);
    o.force = true;
    o.sky.diskRadiusArcmin = 13.0;  // the disk's V(1, 0) and V(0, 1) about -800
    const double half = 0.5 / 170.0 * 10800.0 / std::numbers::pi;  // half the field, arcmin
    // V(1, 0) = V(0, 1) = -800 - 200 + 14.22 per second: 0 at frame 71.3
    o.sky.sources = {{0.0, 0.0, 0.0, 853.3}, {half, half, 200.0, 0.0}};
    std::ostringstream log;
    simulate(o, log);
    std::vector<std::string> args{"--describe"};
    if (c.align) args.push_back("--align-gradient");
    const lumtest::ProgResult run = lumtest::runProgram(LUMCON34_BIN, o.outDir, args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<float> jump = gradientJumps(dir.file("simc.fits"), c.align);
    const Truth truth = readTruth(dir.file(kSimTruthFile));
    ASSERT_EQ(jump.size(), 5u);
    for (int k = 1; k <= 5; ++k) {
      SCOPED_TRACE(k);
      const int centre = 11 + 30 * (k - 1), first = centre - 5;  // frame f at f - 1 s
      // The first block (frames first - 4 .. first + 5) sees the sky of its mean time;
      // near the null its own gradient is known only to a fraction of a degree, and
      // the plane is compared with the true sky shifted as a whole as fits it best.
      const PhaseGradient g0 = truthGradient(truth, first - 0.5);
      const UvPlane plane = readProductPlane(dir.file("sim"), k);
      const PhaseGradient g = fittedGradient(plane, truth, g0, centre - 1.0);
      EXPECT_LT(std::abs(g.alphaDeg - g0.alphaDeg) + std::abs(g.betaDeg - g0.betaDeg), 0.5);
      const VisComparison v = compareVisibilities(plane, truth, g, centre - 1.0);
      if (k == 3) {
        EXPECT_GT(jump[2], 120.0f);
        if (c.align) EXPECT_LT(v.rmsResidual, 0.01 * v.rmsExpected);  // 0.11 %
        else EXPECT_GT(v.rmsResidual, 0.3 * v.rmsExpected);           // 51 %
      } else {
        EXPECT_LT(jump[std::size_t(k - 1)], 0.5f);                    // 0.01 to 0.03
        EXPECT_LT(v.rmsResidual, 0.01 * v.rmsExpected);               // 0.06 to 0.33 %
      }
    }
  }
}
