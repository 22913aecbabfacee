// The antenna health check in whole runs on simulated days: a dead receiver and an
// unlocked oscillator are named in OUTLIERS and in one warning line per antenna, in
// every calibration mode, from the first image after the fault starts; a healthy
// day names nobody. The products are those of the run without the check.
// With --auto-flag the antennas found are left out: the products and calib.dat are
// those of the truth without them, FLAGGED names them from the fault on, and a
// healthy day's run is the run without the option, byte for byte.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <algorithm>
#include <array>
#include <complex>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quicklook/quicklook.h"
#include "rawdata/tables.h"
#include "runprog.h"
#include "sim/simulate.h"
#include "synthesis/cells.h"
#include "tempdir.h"
#include "validationday.h"

using namespace lum;

namespace {

// A text column of the PLANES table of a product (OUTLIERS, FLAGGED), row by row.
std::vector<std::string> outliers(const std::string& product, const char* column = "OUTLIERS") {
  fitsfile* f = nullptr;
  int st = 0;
  ffopen(&f, (product + "[PLANES]").c_str(), READONLY, &st);
  long n = 0;
  ffgnrw(f, &n, &st);
  std::vector<std::vector<char>> buf(static_cast<std::size_t>(n), std::vector<char>(400, 0));
  std::vector<char*> p;
  for (auto& b : buf) p.push_back(b.data());
  int col = 0, anynul = 0;
  ffgcno(f, CASEINSEN, const_cast<char*>(column), &col, &st);
  if (n > 0) ffgcv(f, TSTRING, col, 1, 1, n, nullptr, p.data(), &anynul, &st);
  int cst = 0;
  ffclos(f, &cst);
  EXPECT_EQ(st, 0) << product;
  std::vector<std::string> out;
  for (auto& b : buf) {
    std::string text = b.data(); // trailing blanks carry no meaning in FITS text
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text);
  }
  return out;
}

bool names(const std::string& list, const std::string& antenna) {
  std::istringstream is(list);
  for (std::string w; is >> w;)
    if (w == antenna) return true;
  return false;
}

} // namespace

TEST(HealthRun, FaultyAntennasNamedFromTheirStartHealthyDaysNot) {
  const struct {
    const char* name;
    CalMode mode;
    FaultKind kind;
    const char* antenna; // "": a healthy day
    int antennaIndex;
    int32_t fromSec;     // -1: from the start
    int firstPlane;      // the first plane that must name it
  } cases[] = {
      {"healthy, per-frame", CalMode::PerFrame, FaultKind::Dead, "", 0, -1, 0},
      {"healthy, fixed", CalMode::Fixed, FaultKind::Dead, "", 0, -1, 0},
      {"dead W10, per-frame", CalMode::PerFrame, FaultKind::Dead, "W10", 66, -1, 1},
      {"unlocked E07, fixed", CalMode::Fixed, FaultKind::Unlocked, "E07", 50, -1, 1},
      {"dead N05, mode none", CalMode::None, FaultKind::Dead, "N05", 5, -1, 1},
      {"unlocked N12, per-frame phases", CalMode::PerFramePhases, FaultKind::Unlocked, "N12", 12, -1, 1},
      // Frames from 10:00:00, one a second, planes centred every 30 frames from frame 11:
      // plane 6 (centre 161, 10:02:40) is the first whose frames follow 10:02:30.
      {"W10 dies at 10:02:30, per-frame", CalMode::PerFrame, FaultKind::Dead, "W10", 66, 36150, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir t;
    SimOptions o;
    o.outDir = t.file("obs");
    o.frames = 300;
    o.iminc = 30;
    o.seed = 21;
    o.noise = 10;
    o.drift = true;
    o.mode = c.mode;
    o.flagged = {27, 28, 29, 30, 83, 84}; // the outer antennas out of use
    if (c.antennaIndex != 0) o.faults = {{c.kind, c.antennaIndex, c.fromSec}};
    std::ostringstream log;
    simulate(o, log);
    const lumtest::ProgResult r = lumtest::runProgram(LUMCON34_BIN, o.outDir, {"--describe"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> planes = outliers(o.outDir + "/simc.fits");
    ASSERT_EQ(planes.size(), 10u);
    if (c.antennaIndex == 0) {
      EXPECT_EQ(r.err, "");
      for (const std::string& p : planes) EXPECT_EQ(p, "");
      continue;
    }
    for (int k = 1; k <= 10; ++k)
      EXPECT_EQ(names(planes[static_cast<std::size_t>(k - 1)], c.antenna), k >= c.firstPlane) << "plane " << k;
    const std::string line = std::string("lumcon34: warning: antenna ") + c.antenna + " unhealthy in " +
                             std::to_string(11 - c.firstPlane) + " images, from image " +
                             std::to_string(c.firstPlane) + " (";
    EXPECT_EQ(r.err.find(line), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

namespace {

// The observation of the calibrated runs' validation (a disk and an off-centre
// source, noise 2, five images of 10 frames 30 frames apart) with one faulty antenna.
SimOptions faultyDay(const std::string& dir, CalMode mode, AntennaFault fault) {
  SimOptions o = lumtest::validationDay(dir, mode);
  o.faults = {fault};
  return o;
}

// The samples of the baselines of antenna a (a run without it leaves them 0).
SampleMask samplesOf(int a) {
  SampleMask m{};
  for (const auto& p : uvcells::rawPlacements())
    if (p.r == a || p.c == a) m[p.cell] = m[p.opp] = true;
  return m;
}

// The files a run writes, and what it printed.
std::string runFiles(const std::string& dir, const lumtest::ProgResult& r) {
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  return std::to_string(r.status) + "\n" + r.out + "\n" + r.err + "\n" + read(dir + "/simc.fits") +
         read(dir + "/sims.fits") + read(dir + "/calib.dat");
}

} // namespace

TEST(HealthRun, AutoFlagLeavesTheFaultyAntennaOutAsTheTruthWithoutIt) {
  const struct {
    const char* name;
    CalMode mode;
    FaultKind kind;
    int antenna;  // W10, N05 (north-south arm), E07, N12
  } cases[] = {
      {"dead W10, per-frame", CalMode::PerFrame, FaultKind::Dead, 66},
      {"dead N05, fixed", CalMode::Fixed, FaultKind::Dead, 5},
      {"unlocked E07, per-frame", CalMode::PerFrame, FaultKind::Unlocked, 50},
      {"unlocked N12, fixed", CalMode::Fixed, FaultKind::Unlocked, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir t;
    const SimOptions o = faultyDay(t.file("obs"), c.mode, {c.kind, c.antenna, -1});
    std::ostringstream log;
    simulate(o, log);
    const lumtest::ProgResult r = lumtest::runProgram(LUMCON34_BIN, o.outDir, {"--auto-flag", "--describe"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& p : outliers(o.outDir + "/simc.fits", "FLAGGED")) EXPECT_EQ(p, antennaName(c.antenna));
    Truth truth = readTruth(o.outDir + "/" + kSimTruthFile);
    leaveOut(truth, {c.antenna});
    const PhaseGradient g = truthGradient(truth);
    const SampleMask blank = samplesOf(c.antenna);
    for (int k = 1; k <= 5; ++k) {
      const UvPlane p = readProductPlane(o.outDir + "/sim", k);
      for (std::size_t i = 0; i < blank.size(); ++i)
        if (blank[i]) {
          ASSERT_EQ(std::abs(p.s[i]), 0.0f) << "plane " << k << " sample " << i;
        }
      const VisComparison v = compareVisibilities(p, truth, g, 0, &blank);
      EXPECT_LT(v.rmsResidual, 0.015 * v.rmsExpected) << "plane " << k;
      EXPECT_LT(v.maxResidual, 0.04 * v.rmsExpected) << "plane " << k;
    }
    const auto dump = readCalibDump(o.outDir + "/calib.dat");
    ASSERT_EQ(dump.size(), 5u);
    for (const auto& rec : dump) {
      for (int e = 0; e < kAnt; ++e)
        if (antennaOfElement(e) == c.antenna) {
          EXPECT_EQ(rec[std::size_t(e)], 0);
          EXPECT_EQ(rec[std::size_t(84 + e)], 0);
        }
      const GainComparison gc = compareGains(truth.gains.front(), rec, g);
      EXPECT_LT(gc.maxPhaseErrDeg, 3.0);
      EXPECT_LT(gc.rmsPhaseErrDeg, 1.0);
      EXPECT_LT(gc.maxGainErr, 0.01);
    }
  }
}

// Healthy days (noise up to 12, drifting gains, the outer antennas out of use, short
// blocks, a receiver whose gain halves at once): the option changes nothing, byte
// for byte.
TEST(HealthRun, AutoFlagChangesNothingOnHealthyDays) {
  const struct {
    CalMode mode;
    uint64_t seed;
    double noise;
    int ibox = 10;
    bool gainStep = false;  // W10's gain halves at 10:02:30
  } cases[] = {{CalMode::PerFrame, 3, 12}, {CalMode::PerFrame, 4, 8}, {CalMode::Fixed, 3, 12},
               {CalMode::PerFramePhases, 5, 10}, {CalMode::None, 4, 12}, {CalMode::PerFrame, 6, 12, 5},
               {CalMode::PerFramePhases, 7, 10, 7}, {CalMode::PerFrame, 8, 10, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(simModeWord(c.mode)) + ", seed " + std::to_string(c.seed));
    lumtest::TempDir t;
    std::string out[2];
    for (int with = 0; with < 2; ++with) {
      SimOptions o;
      o.outDir = t.file(with ? "with" : "without");
      o.frames = 300;
      o.iminc = 30;
      o.seed = c.seed;
      o.noise = c.noise;
      o.drift = true;
      o.mode = c.mode;
      o.ibox = c.ibox;
      o.dmpc = true;
      o.flagged = {27, 28, 29, 30, 83, 84}; // the outer antennas out of use
      if (c.gainStep) o.faults = {{FaultKind::GainStep, 66, 36150, -1, 0.5}};
      std::ostringstream log;
      simulate(o, log);
      const auto args = with ? std::vector<std::string>{"--auto-flag"} : std::vector<std::string>{};
      out[with] = runFiles(o.outDir, lumtest::runProgram(LUMCON34_BIN, o.outDir, args));
    }
    EXPECT_TRUE(out[0] == out[1]);
    EXPECT_EQ(out[0].substr(0, 2), "0\n");
    EXPECT_EQ(out[0].find("warning"), std::string::npos);
  }
}

// An antenna dying at 10:02:30 is left out from the first image after it, not
// before; one thread and three give the same run, with each progress line once.
TEST(HealthRun, AutoFlagFromTheFirstImageAfterTheFaultOnAnyThreads) {
  const struct {
    const char* name;
    CalMode mode;
    int antenna;
  } cases[] = {{"W10, per-frame", CalMode::PerFrame, 66}, {"N05, fixed", CalMode::Fixed, 5},
               {"E07, mode none", CalMode::None, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir t;
    std::string run[2];
    for (int k = 0; k < 2; ++k) {
      SimOptions o;
      o.outDir = t.file(k == 0 ? "one" : "three");
      o.frames = 300;
      o.iminc = 30;
      o.seed = 21;
      o.noise = 10;
      o.drift = true;
      o.mode = c.mode;
      o.dmpc = true;
      o.flagged = {27, 28, 29, 30, 83, 84};
      o.faults = {{FaultKind::Dead, c.antenna, 36150}};
      std::ostringstream log;
      simulate(o, log);
      const lumtest::ProgResult r = lumtest::runProgram(
          LUMCON34_BIN, o.outDir, {"--auto-flag", "--describe", "--threads", k == 0 ? "1" : "3"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      run[k] = runFiles(o.outDir, r);
      // A window begun ahead and made again takes its progress line along: each goes out once.
      std::vector<std::string> progress;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("==> ", 0) == 0) progress.push_back(line);
      ASSERT_EQ(progress.size(), 10u) << r.out;
      for (int p = 1; p <= 10; ++p)
        EXPECT_EQ(progress[std::size_t(p - 1)],
                  "==> " + std::to_string(10 * p) + "% of the requested frames have been processed ");
      const std::vector<std::string> flagged = outliers(o.outDir + "/simc.fits", "FLAGGED");
      ASSERT_EQ(flagged.size(), 10u);
      // Plane 6 (centre 161) is the first whose frames follow 10:02:30.
      for (int p = 1; p <= 10; ++p)
        EXPECT_EQ(flagged[std::size_t(p - 1)], p >= 6 ? antennaName(c.antenna) : "") << "plane " << p;
    }
    EXPECT_TRUE(run[0] == run[1]);
  }
}

// With --auto-flag the residual test is fed with the fits: a receiver whose
// correlations carry 100 times the noise (its amplitude and coherence normal
// enough) is found in the single calibration's fit, named once on standard error,
// and left out of the solution and of every image.
TEST(HealthRun, AutoFlagFeedsTheResidualTestWithTheFits) {
  lumtest::TempDir t;
  SimOptions o;
  o.outDir = t.file("obs");
  o.frames = 600;
  o.iminc = 60;
  o.noise = 10;
  o.drift = true;
  o.mode = CalMode::Fixed;
  o.dmpc = true;
  o.flagged = {28, 84, 29};  // N28, W28, E28
  o.noisy = {7};
  o.sky.sources.push_back({4.0, 3.0, 3000.0, 0.0});
  std::ostringstream log;
  simulate(o, log);
  const lumtest::ProgResult r = lumtest::runProgram(LUMCON34_BIN, o.outDir, {"--auto-flag", "--describe"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // One line; the frames judged one by one may see the noisy phase in some of them.
  const std::string head = "lumcon34: warning: antenna N07 unhealthy in the calibration frames 1 to 60 ";
  const std::string tail = "residual): left out of the single calibration and of every image\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(tail), r.err.size() - tail.size()) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const char* column : {"FLAGGED", "OUTLIERS"})
    for (const std::string& p : outliers(o.outDir + "/simc.fits", column)) EXPECT_EQ(p, "N07") << column;
  for (const auto& rec : readCalibDump(o.outDir + "/calib.dat")) EXPECT_EQ(rec[6] | rec[84 + 6], 0);
}

namespace {

// A run of lumcon34 --auto-flag --describe on `o` (simulated here), its FLAGGED and
// OUTLIERS columns.
struct FlaggedRun {
  lumtest::ProgResult r;
  std::vector<std::string> flagged, outliers;
};
FlaggedRun runFlagged(const SimOptions& o) {
  std::ostringstream log;
  simulate(o, log);
  FlaggedRun run{lumtest::runProgram(LUMCON34_BIN, o.outDir, {"--auto-flag", "--describe"}), {}, {}};
  if (run.r.status == 0) {
    run.flagged = outliers(o.outDir + "/simc.fits", "FLAGGED");
    run.outliers = outliers(o.outDir + "/simc.fits");
  }
  return run;
}

// Every plane k of the run in o.outDir against the truth of a run leaving out the
// antennas left[k - 1] of it (their samples 0 in the product): within the
// tolerances of the calibrated runs' validation; calib.dat has them at gain 0, phase 0.
void expectTruthLeavingOut(const SimOptions& o, const std::vector<std::vector<int>>& left) {
  const auto dump = readCalibDump(o.outDir + "/calib.dat");
  ASSERT_EQ(dump.size(), left.size());
  for (std::size_t k = 0; k < left.size(); ++k) {
    Truth truth = readTruth(o.outDir + "/" + kSimTruthFile);
    leaveOut(truth, left[k]);
    SampleMask blank{};
    for (int a : left[k]) {
      const SampleMask m = samplesOf(a);
      for (std::size_t i = 0; i < m.size(); ++i) blank[i] = blank[i] || m[i];
    }
    const UvPlane p = readProductPlane(o.outDir + "/sim", static_cast<int>(k) + 1);
    for (std::size_t i = 0; i < blank.size(); ++i)
      if (blank[i]) {
        ASSERT_EQ(std::abs(p.s[i]), 0.0f) << "plane " << k + 1 << " sample " << i;
      }
    const VisComparison v = compareVisibilities(p, truth, truthGradient(truth), 0, &blank);
    EXPECT_LT(v.rmsResidual, 0.015 * v.rmsExpected) << "plane " << k + 1;
    EXPECT_LT(v.maxResidual, 0.04 * v.rmsExpected) << "plane " << k + 1;
    for (int e = 0; e < kAnt; ++e)
      for (int a : left[k])
        if (antennaOfElement(e) == a) {
          EXPECT_EQ(dump[k][std::size_t(e)], 0) << "record " << k + 1;
          EXPECT_EQ(dump[k][std::size_t(84 + e)], 0) << "record " << k + 1;
        }
  }
}

// The names of a list of antennas, blank-separated in antenna order.
std::string namesOf(std::vector<int> antennas) {
  std::sort(antennas.begin(), antennas.end());
  std::string s;
  for (int a : antennas) s += (s.empty() ? "" : " ") + antennaName(a);
  return s;
}

} // namespace

// A fault starting or ending at the first, middle or last frame of a window (the
// third: frames 66 to 76 in per-frame calibration, 61 to 71 in fixed) leaves the
// antenna out of exactly the images whose windows hold one of its bad frames, and
// every plane is the truth of that run; fixed calibration keeps gain 0 and phase 0
// in calib.dat for those images.
TEST(HealthRun, AFaultInsideAWindowLeavesTheAntennaOutOfExactlyTheImagesHoldingIt) {
  const struct {
    const char* name;
    CalMode mode;
    FaultKind kind;
    int32_t fromSec, toSec;  // 10:00:00 is frame 1
    std::vector<int> planes; // the planes W10 is left out of
  } cases[] = {
      {"dies at the first frame", CalMode::PerFrame, FaultKind::Dead, 36065, -1, {3, 4, 5}},
      {"dies at the middle frame", CalMode::PerFrame, FaultKind::Dead, 36070, -1, {3, 4, 5}},
      {"dies at the last frame", CalMode::PerFrame, FaultKind::Dead, 36075, -1, {3, 4, 5}},
      {"recovers at the first frame", CalMode::PerFrame, FaultKind::Dead, -1, 36065, {1, 2}},
      {"recovers at the middle frame", CalMode::PerFrame, FaultKind::Dead, -1, 36070, {1, 2, 3}},
      {"recovers at the last frame", CalMode::PerFrame, FaultKind::Dead, -1, 36075, {1, 2, 3}},
      {"unlocked from the last frame", CalMode::PerFrame, FaultKind::Unlocked, 36075, -1, {3, 4, 5}},
      {"unlocked until the first frame", CalMode::PerFrame, FaultKind::Unlocked, -1, 36065, {1, 2}},
      {"unlocked in the middle frames", CalMode::PerFrame, FaultKind::Unlocked, 36068, 36073, {3}},
      {"fixed, dies at the last frame", CalMode::Fixed, FaultKind::Dead, 36070, -1, {3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir t;
    SimOptions o = faultyDay(t.file("obs"), c.mode, {c.kind, 66, c.fromSec, c.toSec});
    const FlaggedRun run = runFlagged(o);
    ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    std::vector<std::vector<int>> left(5);
    for (int k : c.planes) left[std::size_t(k - 1)] = {66};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(run.flagged[k], namesOf(left[k])) << "plane " << k + 1;
    expectTruthLeavingOut(o, left);
  }
}

// An unlocked oscillator with calibration blocks too short for the block's own
// coherence test is found in every image after it starts, and left out of them.
TEST(HealthRun, AnUnlockedOscillatorIsFoundWithShortBlocks) {
  for (const int antenna : {50, 71, 12})  // E07, W15, N12
    for (const int ibox : {5, 7, 10}) {
      SCOPED_TRACE(antennaName(antenna) + ", IBOX " + std::to_string(ibox));
      lumtest::TempDir t;
      SimOptions o = faultyDay(t.file("obs"), CalMode::PerFrame, {FaultKind::Unlocked, antenna, 36040});
      o.ibox = ibox;
      o.seed = 11 + static_cast<uint64_t>(ibox);
      const FlaggedRun run = runFlagged(o);
      ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
      std::vector<std::vector<int>> left(5);
      for (std::size_t k = 1; k < 5; ++k) left[k] = {antenna};  // from frame 41, in window 2 on
      for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(run.flagged[k], namesOf(left[k])) << "plane " << k + 1;
      expectTruthLeavingOut(o, left);
    }
}

// Several dead antennas in one arm, next to each other and apart, up to a third of
// it: exactly those are found (no healthy neighbour), in every image.
TEST(HealthRun, SeveralDeadAntennasInOneArmAreFoundAndNoOther) {
  const std::vector<int> cases[] = {
      {20, 21, 22, 23},                    // N20-N23
      {3, 7, 11, 15},                      // N03 N07 N11 N15
      {2, 5, 8, 11, 14, 17},               // six apart on the arm
      {47, 46, 45, 44, 43, 42, 41, 40},    // E10-E17, adjacent
      {59, 62, 65, 68, 71, 74, 77, 80},    // W03 to W24, every third
  };
  for (const auto& dead : cases) {
    SCOPED_TRACE(namesOf(dead));
    lumtest::TempDir t;
    SimOptions o = lumtest::validationDay(t.file("obs"), CalMode::PerFrame);
    for (int a : dead) o.faults.push_back({FaultKind::Dead, a, -1});
    const FlaggedRun run = runFlagged(o);
    ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(run.flagged[k], namesOf(dead)) << "plane " << k + 1;
      EXPECT_EQ(run.outliers[k], namesOf(dead)) << "plane " << k + 1;
    }
  }
}

// A death inside the single calibration's interval (frames 1 to 60; W10 from frame
// 40) is found frame by frame: W10 is left out of the solution, named once, and has
// gain 0 and phase 0 in every record.
TEST(HealthRun, ADeathInsideTheSingleCalibrationLeavesTheAntennaOutOfIt) {
  lumtest::TempDir t;
  SimOptions o = faultyDay(t.file("obs"), CalMode::Fixed, {FaultKind::Dead, 66, 36039});
  const FlaggedRun run = runFlagged(o);
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(run.r.err.rfind("lumcon34: warning: antenna W10 unhealthy in the calibration frames 1 to 60 "
                            "(in frames 40 to 60) (amplitude): left out of the single calibration and of "
                            "every image\n", 0), 0u) << run.r.err;
  for (const std::string& p : run.flagged) EXPECT_EQ(p, "W10");
  expectTruthLeavingOut(o, std::vector<std::vector<int>>(5, {66}));
}

// A source rising fast (100 units a frame, over its first 2 frames as much as the
// noise) neither hides a dead antenna nor is taken for one.
TEST(HealthRun, AFlareNeitherHidesADeadAntennaNorIsFound) {
  for (const bool dead : {true, false}) {
    SCOPED_TRACE(dead ? "W10 dead" : "healthy");
    lumtest::TempDir t;
    SimOptions o = lumtest::validationDay(t.file("obs"), CalMode::PerFrame);
    o.sky.sources.push_back({-5.0, 2.0, 0.0, 6000.0});  // flux per minute
    if (dead) o.faults = {{FaultKind::Dead, 66, -1}};
    const FlaggedRun run = runFlagged(o);
    ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    for (std::size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(run.flagged[k], dead ? "W10" : "") << "plane " << k + 1;
      EXPECT_EQ(run.outliers[k], dead ? "W10" : "") << "plane " << k + 1;
    }
    if (!dead) {
      EXPECT_EQ(run.r.err, "");
    }
  }
}

// The solar sky with drift (the flare example day's first three minutes): the fit of
// image 3's short block lifts the outer N22's residual far above its group's
// without any fault; one image's fit is not enough to name it.
TEST(HealthRun, AutoFlagNamesNoAntennaOnAHealthySolarSky) {
  lumtest::TempDir t;
  SimOptions o;
  o.outDir = t.file("obs");
  o.frames = 180;
  o.solarSky = true;
  o.drift = true;
  o.flagged = {5};
  const FlaggedRun run = runFlagged(o);
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(run.r.err, "");
  for (const std::string& p : run.flagged) EXPECT_EQ(p, "");
}

// A dead N01 (from frame 71) is named as the junction once, and the planes without
// it are marked; NANT counts the antennas each plane used.
TEST(HealthRun, ADeadJunctionIsSaidOnceAndItsPlanesMarked) {
  lumtest::TempDir t;
  SimOptions o = faultyDay(t.file("obs"), CalMode::PerFrame, {FaultKind::Dead, 1, 36070});
  const FlaggedRun run = runFlagged(o);
  ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  const std::string line = "lumcon34: warning: antenna N01, the junction of the north-south arm and the "
                           "east-west line, left out of 3 images, from image 3 ";
  EXPECT_NE(run.r.err.find(line), std::string::npos) << run.r.err;
  EXPECT_EQ(std::count(run.r.err.begin(), run.r.err.end(), '\n'), 2) << run.r.err;  // and the health line
  fitsfile* f = nullptr;
  int st = 0;
  ffopen(&f, (o.outDir + "/simc.fits[PLANES]").c_str(), READONLY, &st);
  int junction = 0, nant = 0, anynul = 0;
  ffgcno(f, CASEINSEN, const_cast<char*>("JUNCTION"), &junction, &st);
  ffgcno(f, CASEINSEN, const_cast<char*>("NANT"), &nant, &st);
  std::array<int, 5> j{}, n{};
  ffgcv(f, TINT, junction, 1, 1, 5, nullptr, j.data(), &anynul, &st);
  ffgcv(f, TINT, nant, 1, 1, 5, nullptr, n.data(), &anynul, &st);
  int cst = 0;
  ffclos(f, &cst);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(j, (std::array<int, 5>{0, 0, 1, 1, 1}));
  EXPECT_EQ(n, (std::array<int, 5>{84, 84, 83, 83, 83}));
}
