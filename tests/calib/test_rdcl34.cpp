// rdcl34 over raw frames written by the raw-frame writer: the window of frames
// around the centre, the amplitude switch and the antenna status.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "calib/rdcl34.h"
#include "rawdata/rawwriter.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "synth.h"
#include "tempdir.h"

namespace {

using namespace lum;
using namespace calibtest;

RawWords frameWords(const Antennas& a) {
  static CorrMatrix corc, cors;
  buildCorr(a, defaultSky(), corc, cors);
  WordMatrix c{}, s{};
  for (int r = 1; r <= 84; ++r) {
    c(r, 85) = 1000;
    for (int k = 1; k < r; ++k) {
      c(r, k) = static_cast<int16_t>(std::lround(corc(r, k)));
      s(r, k) = static_cast<int16_t>(std::lround(cors(r, k)));
    }
  }
  RawWords w{};
  unarrng(c, s, w);
  return w;
}

// Frames 1..30 of a series: the frames of [in1, in2] hold the data of gain set A, every
// other frame those of set B, so a window one frame off changes the solution.
std::string writeSeries(const lumtest::TempDir& d, const Antennas& a, const Antennas& b, int in1,
                        int in2) {
  const std::string prefix = d.file("obs");
  const RawWords wa = frameWords(a), wb = frameWords(b);
  SeriesWriter w(prefix);
  for (int f = 1; f <= 30; ++f)
    w.put(f, '2', encodeTimeStamp(20240517, 120000000 + f * 1000, 1), f >= in1 && f <= in2 ? wa : wb, f);
  w.finish();
  return prefix;
}

struct Session {
  Session(const std::string& filehd, const AntennaStatus& st)
      : reader(filehd, out), integ(reader, st, out), cal(integ, out) {}
  // rdcl34 in the integer form of the mode: |ical| frames, phases only when ical < 0.
  void rdcl34(int32_t centre, int32_t ical) {
    nframe = cal.rdcl34(centre, ical < 0 ? -ical : ical, ical >= 0, icald);
  }
  std::ostringstream out;
  FrameReader reader;
  FrameIntegrator integ;
  BlockCalibrator cal;
  CalSolution icald{};
  int32_t nframe = -1;
};

void expectSet(const CalSolution& icald, const Antennas& a, const AntennaStatus& st, bool amplitude,
               const std::string& what) {
  const Expected x = expected(a, defaultSky());
  EXPECT_EQ(icald[0], 0);
  EXPECT_EQ(icald[84], 10000);
  for (int e = 1; e < 84; ++e) {
    const int i = antennaOfElement(e);
    if (st[i - 1] == 1) {
      EXPECT_EQ(icald[84 + e], 0) << what << antennaName(i);
      continue;
    }
    // Words are whole numbers: the phase fit stops at corrections below 0.001 of the
    // largest phase, so the outer antennas are good to a few tenths of a degree.
    EXPECT_LE(phaseErr(icald[e], x.phase[e]), 50.0) << what << " phase of " << antennaName(i);
    if (amplitude)
      EXPECT_NEAR(icald[84 + e], 10000.0 * x.gain[e], 10.0) << what << " gain of " << antennaName(i);
    else
      EXPECT_EQ(icald[84 + e], 10000) << what << antennaName(i);
  }
}

TEST(Rdcl34, WindowsOfFramesAroundTheCentre) {
  const Antennas a = randomAntennas(61, 0.7, 1.4), b = randomAntennas(62, 0.7, 1.4);
  AntennaStatus st{};
  struct Case {
    int32_t ical;
    int in1, in2;  // the frames the window must hold
    bool amplitude;
  } cases[] = {{1, 10, 10, true}, {2, 10, 11, true}, {-5, 8, 12, false}, {0, 10, 10, true},
               {3, 9, 11, true}};
  for (const Case& c : cases) {
    lumtest::TempDir d;
    const std::string prefix = writeSeries(d, a, b, c.in1, c.in2);
    Session r(padField(prefix), st);
    int32_t ical = c.ical;
    r.rdcl34(10, ical);
    const std::string what = "ical " + std::to_string(c.ical) + " ";
    EXPECT_EQ(ical, c.ical);
    EXPECT_EQ(r.nframe, c.in2 - c.in1 + 1) << what;
    expectSet(r.icald, a, st, c.amplitude, what);
    EXPECT_EQ(r.out.str().find("dnolf1"), std::string::npos) << what;  // both fits converge
  }
}

TEST(Rdcl34, StatusOneAndTwoAntennas) {
  const Antennas a = randomAntennas(71, 0.7, 1.4), b = randomAntennas(72, 0.7, 1.4);
  lumtest::TempDir d;
  const std::string prefix = writeSeries(d, a, b, 1, 30);
  AntennaStatus st{};
  st[7 - 1] = 1;   // N07: blanked by integration, gain element 0
  st[61 - 1] = 1;  // W05
  st[47 - 1] = 1;  // E10
  st[66 - 1] = 2;  // W10: flags nothing
  for (int32_t ical : {5, -5}) {
    Session r(padField(prefix), st);
    r.rdcl34(15, ical);
    EXPECT_EQ(r.nframe, 5);
    expectSet(r.icald, a, st, ical > 0, "ical " + std::to_string(ical) + " ");
  }
}

TEST(Rdcl34, NoValidFrameGivesPhaseZeroAndGainE) {
  lumtest::TempDir d;
  const Antennas a;
  const std::string prefix = writeSeries(d, a, a, 1, 30);
  AntennaStatus st{};
  st[20] = 1;
  Session r(padField(prefix), st);
  r.rdcl34(40, 3);  // frames 39..41 lie beyond the data
  EXPECT_EQ(r.nframe, 0);
  for (int e = 0; e < 84; ++e) EXPECT_EQ(r.icald[e], 0);
  EXPECT_EQ(r.icald[84], 10000);
  for (int e = 1; e < 84; ++e) EXPECT_EQ(r.icald[84 + e], antennaOfElement(e) == 21 ? 0 : 27182);
}

} // namespace
