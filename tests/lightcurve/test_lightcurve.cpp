// The light curve of a run: the correlated flux of a compact source through
// antenna gains, the antennas left out (out of use, found dead), the frames marked
// (absent, bad stamp, wrong number) with their times, and the tool's files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/packedtime.h"
#include "common/text.h"
#include "lightcurve/lightcurve.h"
#include "rawdata/rawwriter.h"
#include "rawdata/tables.h"
#include "runprog.h"
#include "sim/simulate.h"
#include "tempdir.h"

using namespace lum;
using lumtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<CurveRow> curveOf(const SimOptions& o, CurveSettings s = {}) {
  std::ostringstream log;
  simulate(o, log);
  AntennaStatus st{};
  for (int a : o.flagged) st[std::size_t(a - 1)] = 1;
  const std::string raw = o.outDir + (o.event ? "/event.dat" : "/raw");
  FrameReader rd(padField(raw), log);
  LightCurveMaker m(rd, st, o.event, s);
  std::vector<CurveRow> rows;
  m.read(o.firstFrame, o.firstFrame + o.frames - 1, rows);
  return rows;
}

SimOptions sourceOnly(const TempDir& t, double flux) {
  SimOptions o;
  o.outDir = t.file("obs");
  o.frames = 120;
  o.sky.disk = false;
  o.sky.sources.push_back({4.0, -3.0, flux, 0.0});
  return o;
}

} // namespace

// Through gains of 10 % and phases of 30 degrees the level words normalise the
// amplitudes back to the source's flux; the disk alone gives under 1 % of its flux.
TEST(LightCurve, CorrelatedFluxIsTheCompactSourcesFlux) {
  TempDir t;
  const auto rows = curveOf(sourceOnly(t, 1000.0));
  ASSERT_EQ(rows.size(), 120u);
  for (const CurveRow& r : rows) {
    ASSERT_EQ(r.status, kCurveGood);
    EXPECT_NEAR(r.corrFlux, 1000.0, 10.0) << r.frame;
    EXPECT_EQ(r.antennas, 84);
    EXPECT_NEAR(r.totalPower, 20000.0, 0.03 * 20000.0);
  }
  EXPECT_NEAR(rows[1].mjd - rows[0].mjd, 1.0 / 86400.0, 1e-9);
  EXPECT_EQ(mjdToIso(rows[0].mjd), "2024-05-17T01:00:00.000");
  TempDir d;
  SimOptions disk;
  disk.outDir = d.file("obs");
  disk.frames = 20;
  disk.noise = 0;
  for (const CurveRow& r : curveOf(disk)) EXPECT_LT(r.corrFlux, 0.01 * disk.sky.diskFlux);
}

// Antennas out of use and one dying mid-run are left out (the flux stays that of
// the source); marked frames carry no values and the frame rule's time.
TEST(LightCurve, LeavesOutBadAntennasAndMarksBadFrames) {
  TempDir t;
  SimOptions o = sourceOnly(t, 1000.0);
  o.flagged = {5};
  o.faults.push_back({FaultKind::Dead, 61, 36000 + 60});  // W05 from frame 61
  o.absent = {30};
  o.badStamp = {31};
  o.wrongFrame = {32};
  const auto rows = curveOf(o);
  EXPECT_EQ(rows[0].antennas, 83);
  EXPECT_EQ(rows[100].antennas, 82);
  for (const CurveRow& r : rows)
    if (r.status == kCurveGood) {
      EXPECT_NEAR(r.corrFlux, 1000.0, 10.0) << r.frame;
    }
  const int expect[] = {kCurveAbsent, kCurveBadStamp, kCurveWrongFrame};
  for (int k = 0; k < 3; ++k) {
    const CurveRow& r = rows[std::size_t(29 + k)];
    EXPECT_EQ(r.status, expect[k]);
    EXPECT_TRUE(std::isnan(r.corrFlux));
    EXPECT_EQ(mjdToIso(r.mjd), "2024-05-17T01:00:" + std::to_string(29 + k) + ".000");
  }
  // Without the health check the dead antenna's noise pulls the mean down.
  CurveSettings none;
  none.health = false;
  TempDir u;
  o.outDir = u.file("obs");
  EXPECT_LT(curveOf(o, none)[100].corrFlux, 990.0);
}

// The vector sum equals the plain loop, also for words at the ends of their range.
TEST(LightCurve, VectorPairSumIsThePlainOne) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2";
  std::vector<uint16_t> words(kRawWords);
  std::vector<float> weight(3486);
  uint32_t x = 12345;
  for (auto& w : words) w = static_cast<uint16_t>((x = x * 1664525u + 1013904223u) >> 16);
  for (std::size_t k = 0; k < weight.size(); ++k) weight[k] = float(k % 7) * 0.25f;
  for (int k : {0, 1, 3485}) words[std::size_t(84 + 2 * k)] = words[std::size_t(85 + 2 * k)] = 0x8000;
  const double plain = weightedPairAmplitudes(words.data(), weight.data());
  EXPECT_NEAR(weightedPairAmplitudesAvx2(words.data(), weight.data()), plain, 1e-5 * plain);
  EXPECT_GT(plain, 0.0);
#else
  GTEST_SKIP() << "not x86-64";
#endif
}

// A gain that halves (W10's amplitude, its level word to a quarter) from frame
// 61 on: the level words follow it, so the correlated flux does not step.
TEST(LightCurve, AGainThatHalvesLeavesTheFluxAsItWas) {
  TempDir t;
  Sky sky;
  sky.sources.push_back({4.0, -3.0, 1000.0, 0.0});
  const FrameSynth synth(sky);
  int w10 = 1;
  while (antennaName(w10) != "W10") ++w10;
  Gaussian noise(7);
  WordMatrix c{}, s{};
  RawWords raw{};
  {
    SeriesWriter w(t.file("raw"));
    for (int32_t f = 1; f <= 120; ++f) {
      AntennaGains g = AntennaGains::unit();
      if (f > 60) g.gain[std::size_t(w10 - 1)] = 0.5;
      synth.fill(g, 0.0, 2.0, noise, c, s);
      unarrng(c, s, raw);
      w.put(f, '2', encodeTimeStamp(20240517, msToPacked(36000000 + (f - 1) * 1000), 0x1), raw, f);
    }
  }
  std::ostringstream log;
  FrameReader rd(padField(t.file("raw")), log);
  LightCurveMaker m(rd, AntennaStatus{}, false, {});
  std::vector<CurveRow> rows;
  m.read(1, 120, rows);
  double before = 0, after = 0;
  for (int k = 0; k < 60; ++k) {
    before += rows[std::size_t(k)].corrFlux / 60.0;
    after += rows[std::size_t(60 + k)].corrFlux / 60.0;
  }
  EXPECT_NEAR(after, before, 0.002 * before);
  EXPECT_EQ(rows[100].antennas, 84);
}

TEST(LightCurve, EventFramesAre50msApart) {
  TempDir t;
  SimOptions o = sourceOnly(t, 500.0);
  o.event = true;
  o.frames = 100;
  const auto rows = curveOf(o);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_NEAR((rows[99].mjd - rows[0].mjd) * 86400.0, 99 * 0.05, 1e-4);
  EXPECT_NEAR(rows[50].corrFlux, 500.0, 10.0);
}

// The tool: both files beside the run, the table's columns and units; a directory
// without a run is an input error naming the file.
TEST(LightCurve, ToolWritesFitsAndEcsv) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumcurve";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumcurve not built";
  TempDir t;
  SimOptions o = sourceOnly(t, 800.0);
  o.frames = 30;
  std::ostringstream log;
  simulate(o, log);
  const lumtest::ProgResult r = lumtest::runProgram(tool, o.outDir, {"."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("30 frames (1 to 30), 30 good"), std::string::npos) << r.out;
  std::ifstream e(o.outDir + "/lightcurve.ecsv");
  std::stringstream text;
  text << e.rdbuf();
  EXPECT_NE(text.str().find("{name: corr_flux, unit: ct, datatype: float32"), std::string::npos);
  EXPECT_NE(text.str().find("\n2024-05-17T01:00:29.000 30 0 "), std::string::npos);
  std::ifstream f(o.outDir + "/lightcurve.fits", std::ios::binary);
  std::string head(2880 * 2, '\0');
  f.read(head.data(), std::streamsize(head.size()));
  EXPECT_NE(head.find("EXTNAME = 'LIGHTCURVE'"), std::string::npos);
  EXPECT_NE(head.find("TIMESYS = 'UTC     '"), std::string::npos);
  const lumtest::ProgResult bad = lumtest::runProgram(tool, t.path(), {"."});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("lumcon34.inp"), std::string::npos) << bad.err;
  EXPECT_EQ(lumtest::runProgram(tool, t.path(), {"--bogus"}).status, 2);
}
