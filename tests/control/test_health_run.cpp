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

// Healthy days (noise up to 12, drifting gains, the outer antennas out of use): the
// option changes nothing, byte for byte.
TEST(HealthRun, AutoFlagChangesNothingOnHealthyDays) {
  const struct {
    CalMode mode;
    uint64_t seed;
    double noise;
  } cases[] = {{CalMode::PerFrame, 3, 12}, {CalMode::PerFrame, 4, 8}, {CalMode::Fixed, 3, 12},
               {CalMode::PerFramePhases, 5, 10}, {CalMode::None, 4, 12}};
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
      o.dmpc = true;
      o.flagged = {27, 28, 29, 30, 83, 84}; // the outer antennas out of use
      std::ostringstream log;
      simulate(o, log);
      const auto args = with ? std::vector<std::string>{"--auto-flag"} : std::vector<std::string>{};
      out[with] = runFiles(o.outDir, lumtest::runProgram(LUMCON34_BIN, o.outDir, args));
    }
    EXPECT_TRUE(out[0] == out[1]);
    EXPECT_EQ(out[0].substr(0, 2), "0\n");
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
  EXPECT_EQ(r.err, "lumcon34: warning: antenna N07 unhealthy in the calibration frames 1 to 60 (residual): "
                   "left out of the single calibration and of every image\n");
  for (const char* column : {"FLAGGED", "OUTLIERS"})
    for (const std::string& p : outliers(o.outDir + "/simc.fits", column)) EXPECT_EQ(p, "N07") << column;
  for (const auto& rec : readCalibDump(o.outDir + "/calib.dat")) EXPECT_EQ(rec[6] | rec[84 + 6], 0);
}
