// Flares of the simulator: the time profile, the words of the frames before, at and
// after the peak, in 1 s and 50 ms frames, and the truth file's flare lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/text.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/tables.h"
#include "sim/simulate.h"
#include "tempdir.h"

using namespace lum;
using lumtest::TempDir;
namespace fs = std::filesystem;

namespace {

// The amplitude of the pair N28 x W28 (a long spacing: the disk is below 1 % there).
double longPairAmplitude(FrameReader& rd, int32_t frame) {
  WordMatrix c{}, s{};
  rd.rdfrm34(frame, c, s);
  return std::abs(std::complex<double>(c(84, 28), s(84, 28)));
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

} // namespace

TEST(Flares, ProfileRisesAsHalfACosineAndDecaysExponentially) {
  FlareProfile f{1000.0, 10.0, 20.0, 30.0};
  EXPECT_EQ(f.fluxAt(5.0), 0.0);
  EXPECT_EQ(f.fluxAt(10.0), 0.0);
  EXPECT_NEAR(f.fluxAt(20.0), 500.0, 1e-9);
  EXPECT_NEAR(f.fluxAt(30.0), 1000.0, 1e-9);
  EXPECT_NEAR(f.fluxAt(60.0), 1000.0 / std::exp(1.0), 1e-9);
  EXPECT_NEAR(f.fluxAt(f.endSec()), 50.0, 1e-9);
  EXPECT_EQ(FlareProfile{}.fluxAt(100.0), 0.0);
}

// The tool's --flare in 50 ms frames: nothing before the start, the peak at
// START + RISE on the long spacings, and the truth's line with its UTC times.
TEST(Flares, EventFramesCarryTheFlareAndTheTruthListsIt) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumsim";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumsim not built";
  TempDir t;
  const std::string dir = t.file("obs");
  const std::string cmd = tool + " --out " + dir + " --event --frames 200 --start 120000 --unit-gains"
                          " --noise 0 --flare 2,3,3000,120002.5,2,1 >" + t.file("log") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(t.file("log"));
  std::ostringstream msg;
  FrameReader rd(padField(dir + "/event.dat"), msg);
  const double before = longPairAmplitude(rd, 50);      // 2.45 s: before the start
  const double peak = longPairAmplitude(rd, 91);        // 4.50 s: the peak
  const double decayed = longPairAmplitude(rd, 111);    // one e-folding later
  EXPECT_LT(before, 0.01 * 20000);
  EXPECT_NEAR(peak, 3000.0, 0.01 * 20000);
  EXPECT_NEAR(decayed - before, 3000.0 / std::exp(1.0), 0.01 * 20000);
  const std::string truth = slurp(dir + "/truth.txt");
  EXPECT_NE(truth.find("flare 2.000000 3.000000 3000.000000 2.500 2.000 1.000 2024-05-17T03:00:02.5 "
                       "2024-05-17T03:00:04.5 2024-05-17T03:00:07.5"),
            std::string::npos)
      << truth;
  const Truth tr = readTruth(dir + "/truth.txt");
  ASSERT_EQ(tr.sky.sources.size(), 1u);
  EXPECT_EQ(tr.sky.sources[0].flare.riseSec, 2.0);
  const std::string bad = tool + " --out " + t.file("b") + " --flare 1,2,3,120000,0,1 >/dev/null 2>" + t.file("err");
  const int rb = std::system(bad.c_str());
  EXPECT_TRUE(WIFEXITED(rb) && WEXITSTATUS(rb) == 2);
  EXPECT_NE(slurp(t.file("err")).find("--flare: RISE and DECAY must be positive"), std::string::npos);
}
