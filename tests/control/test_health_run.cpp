// The antenna health check in whole runs on simulated days: a dead receiver and an
// unlocked oscillator are named in OUTLIERS and in one warning line per antenna, in
// every calibration mode, from the first image after the fault starts; a healthy
// day names nobody. The products are those of the run without the check.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "runprog.h"
#include "sim/simulate.h"
#include "tempdir.h"

using namespace lum;

namespace {

// The OUTLIERS column of the PLANES table of a product, row by row.
std::vector<std::string> outliers(const std::string& product) {
  fitsfile* f = nullptr;
  int st = 0;
  ffopen(&f, (product + "[PLANES]").c_str(), READONLY, &st);
  long n = 0;
  ffgnrw(f, &n, &st);
  std::vector<std::vector<char>> buf(static_cast<std::size_t>(n), std::vector<char>(400, 0));
  std::vector<char*> p;
  for (auto& b : buf) p.push_back(b.data());
  int col = 0, anynul = 0;
  ffgcno(f, CASEINSEN, const_cast<char*>("OUTLIERS"), &col, &st);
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
