// Run parameters: reading, frame and time mode, UT to JST, the run report.
#include <gtest/gtest.h>

#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "control/runparams.h"
#include "control/schedule.h"
#include "control_fixture.h"
#include "common/errors.h"
#include "rawdata/types.h"
#include "runprog.h"
#include "tempdir.h"

namespace {

using lumtest::InpFile;

lum::RunParams readFrom(const InpFile& f) {
  lumtest::TempDir d;
  d.write("lumcon34.inp", f.text());
  return lum::readRunParams(d.file("lumcon34.inp"));
}

TEST(RunParams, ReadsEveryField) {
  InpFile f;
  f.filehd = std::string(90, 'x');  // beyond column 112: cut at 80 characters
  f.ist = "-100";
  f.ien = "  160";
  f.tst = "JSTX";
  f.imavg = "10";
  f.iminc = "30";
  f.ibox = "999";
  f.amc = "YES";
  f.fixc = "yes";
  f.jst = "-1 0 0";
  f.jen = "110";
  f.dmpc = "YES";
  f.skpo = "Y";
  lum::RunParams p = readFrom(f);
  EXPECT_EQ(p.FILEHD, std::string(80, 'x'));
  EXPECT_EQ(p.INFPAR, lum::padField("eph.par"));
  EXPECT_EQ(p.INFOF, lum::padField("track.lst"));
  EXPECT_EQ(p.INFPH, lum::padField("phase.dat"));
  EXPECT_EQ(p.OUTF, lum::padField("out/img"));
  EXPECT_EQ(p.IST, -100);
  EXPECT_EQ(p.IEN, 160);
  EXPECT_EQ(p.TST, "JST");
  EXPECT_EQ(p.IMAVG, 10);
  EXPECT_EQ(p.IMINC, 30);
  EXPECT_EQ(p.IBOX, 999);
  EXPECT_EQ(p.JST, -100);
  EXPECT_EQ(p.JEN, 110);
  EXPECT_TRUE(p.amcOn());
  EXPECT_FALSE(p.fixcOn());
  EXPECT_TRUE(p.dmpcOn());
  EXPECT_FALSE(p.skpoOn());
}

TEST(RunParams, CrlfLinesAndShortLines) {
  InpFile f;
  f.eol = "\r\n";
  f.infpar = "eph.par";
  f.ibox = "";  // line ends before column 33: blank field reads 0
  f.skpo = "YES";
  lum::RunParams p = readFrom(f);
  EXPECT_EQ(p.INFPAR, lum::padField("eph.par"));  // no CR in the name
  EXPECT_EQ(p.IBOX, 0);
  EXPECT_EQ(p.IEN, 160);
  EXPECT_TRUE(p.skpoOn());  // "YES" right before the CR
}

TEST(RunParams, ExtraLinesIgnoredFewerRefused) {
  lumtest::TempDir d;
  InpFile f;
  d.write("lumcon34.inp", f.text() + "garbage line\n");
  EXPECT_EQ(lum::readRunParams(d.file("lumcon34.inp")).IEN, 160);

  std::string t = f.text();
  std::string shortText;
  std::istringstream is(t);
  std::string l;
  for (int i = 0; i < 18 && std::getline(is, l); ++i) shortText += l + "\n";
  d.write("short.inp", shortText);
  try {
    lum::readRunParams(d.file("short.inp"));
    ADD_FAILURE() << "no error";
  } catch (const lum::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("short.inp: 18 lines, 19 needed"), std::string::npos)
        << e.what();
  }
  // 19 lines with the last one lacking its line end is complete.
  d.write("noeol.inp", t.substr(0, t.size() - 1));
  EXPECT_TRUE(lum::readRunParams(d.file("noeol.inp")).SKPO == "NO ");
}

// A deleted line is named by its own number, or by the lines it cannot be told
// apart from (neighbours holding the same kind of value).
TEST(RunParams, DeletedLineIsNamed) {
  struct Case {
    int deleted;
    std::string expected;
  };
  struct Spoil {
    std::string InpFile::*field;
    const char* value;
  };
  const struct {
    int deleted;
    Spoil spoil;
    std::string expected;
  } more[] = {
      // a prefix of digits is a name, not the number of the line after it
      {9, {&InpFile::outf, "20240518"}, "one of lines 8 (data start) or 9 (data end) is missing"},
      // a line holding something else too: no line explains them all
      {4, {&InpFile::ibox, "10 frames"},
       "a line is missing (the lines do not tell which: compare with the 19 lines the guide lists)"},
  };
  const Case cases[] = {
      {4, "one of lines 3 (raw data prefix), 4 (ephemeris parameter file), 5 (tracking listing), "
          "6 (phase difference file) or 7 (output prefix) is missing"},
      {10, "line 10 (time system, JST or UT) is missing"},
      {12, "one of lines 11 (image averaging), 12 (image increment) or 13 (smoothing interval) is missing"},
      {15, "one of lines 14 (amplitude calibration switch) or 15 (single calibration switch) is missing"},
      {17, "one of lines 16 (calibration start) or 17 (calibration end) is missing"},
      {19, "one of lines 18 (dump switch) or 19 (no-products switch) is missing"},
  };
  lumtest::TempDir d;
  InpFile f;
  f.ien = "  160";  // right-justified numbers tell six columns from three
  f.jen = "   110";
  auto check = [&](const InpFile& file, int deleted, const std::string& expected) {
    std::istringstream is(file.text());
    std::string text, l;
    for (int i = 1; std::getline(is, l); ++i)
      if (i != deleted) text += l + "\n";
    d.write("short.inp", text);
    try {
      lum::readRunParams(d.file("short.inp"));
      ADD_FAILURE() << "line " << deleted << ": no error";
    } catch (const lum::InputError& e) {
      EXPECT_EQ(std::string(e.what()), d.file("short.inp") + ": 18 lines, 19 needed: " + expected);
    }
  };
  for (const Case& c : cases) check(f, c.deleted, c.expected);
  for (const auto& c : more) {
    InpFile g = f;
    g.*(c.spoil.field) = c.spoil.value;
    check(g, c.deleted, c.expected);
  }
}

struct ModeCase {
  std::string ist, ien, tst, jst, jen;
  bool frameMode;
  int32_t h[4], m[4], s[4];   // IHS/IHE/JHS/JHE, minutes, seconds
  int32_t frames[4];          // frame mode only: NDFR1 NDFR2 NCFR1 NCFR2
  bool valid[4];
};

TEST(RunParams, FrameModeTimeModeAndUtToJst) {
  const ModeCase cases[] = {
      // IST = -100: frame mode, magnitudes, times stay 0, TST ignored.
      {"-100", "160", "UT", "-120", "-140", true, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
       {100, 160, 120, 140}, {true, true, true, true}},
      // IST = 0: time mode at 00:00:00 JST.
      {"0", "235959", "JST", "1234", "120000", false, {0, 23, 0, 12}, {0, 59, 12, 0},
       {0, 59, 34, 0}, {0, 0, 0, 0}, {true, true, true, true}},
      // UT: 15:30 UT is 0:30 JST; 14:59:59 UT is 23:59:59 JST.
      {"153000", "145959", "UT ", "0", "230000", false, {0, 23, 9, 8}, {30, 59, 0, 0},
       {0, 59, 0, 0}, {0, 0, 0, 0}, {true, true, true, true}},
      // "jst" in lower case means UT.
      {"100000", "110000", "jst", "100000", "100000", false, {19, 20, 19, 19}, {0, 0, 0, 0},
       {0, 0, 0, 0}, {0, 0, 0, 0}, {true, true, true, true}},
      // A UT hour above 23 (or negative) is no time of day: not valid, whatever
      // hour the move to JST would give.
      {"250000", "-10000", "UT", "240000", "235959", false, {10, 8, 9, 8}, {0, 0, 0, 59},
       {0, 0, 0, 59}, {0, 0, 0, 0}, {false, false, false, true}},
      // In JST the same values are passed on as read (no TRACK line covers them).
      {"250000", "-1030", "JST", "107500", "0", false, {25, 0, 10, 0}, {0, -10, 75, 0},
       {0, -30, 0, 0}, {0, 0, 0, 0}, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("IST " + c.ist + " TST " + c.tst);
    lum::RunParams p;
    p.IST = std::stoi(c.ist);
    p.IEN = std::stoi(c.ien);
    p.TST = lum::padField(c.tst, 3);
    p.JST = std::stoi(c.jst);
    p.JEN = std::stoi(c.jen);
    lum::interpretTimes(p);
    EXPECT_EQ(p.frameMode(), c.frameMode);
    const int32_t h[4] = {p.IHS, p.IHE, p.JHS, p.JHE};
    const int32_t m[4] = {p.IMS, p.IME, p.JMS, p.JME};
    const int32_t s[4] = {p.ISS, p.ISE, p.JSS, p.JSE};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(h[i], c.h[i]) << "time " << i;
      EXPECT_EQ(m[i], c.m[i]) << "time " << i;
      EXPECT_EQ(s[i], c.s[i]) << "time " << i;
      EXPECT_EQ(p.timeValid[static_cast<std::size_t>(i)], c.valid[i]) << "time " << i;
    }
    if (c.frameMode) {
      EXPECT_EQ(p.NDFR1, c.frames[0]);
      EXPECT_EQ(p.NDFR2, c.frames[1]);
      EXPECT_EQ(p.NCFR1, c.frames[2]);
      EXPECT_EQ(p.NCFR2, c.frames[3]);
    }
  }
}

std::vector<std::string> reportLines(const lum::RunParams& p) {
  std::ostringstream os;
  lum::printRunReport(p, os);
  EXPECT_EQ(os.str().back(), '\n');
  return lumtest::splitLines(os.str());
}

TEST(RunReport, AllSwitchesOff) {
  lum::RunParams p;
  p.FILEHD = lum::padField("raw/sun34");
  p.INFPAR = lum::padField("eph.par");
  p.INFOF = lum::padField("track.lst");
  p.INFPH = lum::padField("phase.dat");
  p.IMAVG = 1000;   // too wide for 3 columns
  p.IMINC = -5;
  p.IBOX = 7;
  p.AMC = p.FIXC = p.DMPC = p.SKPO = "yes";
  p.IHS = 9; p.IMS = 5; p.ISS = 0;
  p.IHE = 23; p.IME = 59; p.ISE = 59;
  p.NDFR1 = 99999;
  p.NDFR2 = -9999;
  const std::string pad48(48, ' ');
  const std::vector<std::string> want = {
      "", "",
      "The following processing will be performed:",
      "Frequency: 34 GHz",
      "Data file: raw/sun34" + pad48.substr(9),
      "Ephemeris file: eph.par" + pad48.substr(7),
      "Tracking info: track.lst" + pad48.substr(9),
      "Phase diff file: phase.dat" + pad48.substr(9),
      "Start time  9: 5: 0 JST, Frame number 99999",
      "  End time 23:59:59 JST, Frame number -9999",
      "     Image increment:  -5 frames",
      "Image averaging time: *** frames",
      "  Smoothing interval:   7 frames",
  };
  EXPECT_EQ(reportLines(p), want);
}

TEST(RunReport, AllSwitchesOnWithCutAndOverflow) {
  lum::RunParams p;
  const std::string longName = "/data/2024/05/01/very/long/directory/name/raw34/sun34_";
  ASSERT_GT(longName.size(), 48u);
  p.FILEHD = lum::padField(longName);
  p.INFPAR = lum::padField("");
  p.INFOF = lum::padField("t");
  p.INFPH = lum::padField(std::string(80, 'p'));
  p.IMAVG = 10;
  p.IMINC = 30;
  p.IBOX = 5;
  p.AMC = p.FIXC = p.DMPC = p.SKPO = "YES";
  p.NDFR1 = 100;
  p.NDFR2 = 100000;
  p.JHS = 0; p.JMS = 30; p.JSS = 10;
  p.JHE = 100; p.JME = 0; p.JSE = 0;
  p.NCFR1 = 0;
  p.NCFR2 = 123456;
  const std::vector<std::string> want = {
      "", "",
      "The following processing will be performed:",
      "Frequency: 34 GHz",
      "Data file: " + longName.substr(0, 48),
      "Ephemeris file: " + std::string(48, ' '),
      "Tracking info: t" + std::string(47, ' '),
      "Phase diff file: " + std::string(48, 'p'),
      "Start time  0: 0: 0 JST, Frame number   100",
      "  End time  0: 0: 0 JST, Frame number *****",
      "     Image increment:  30 frames",
      "Image averaging time:  10 frames",
      "Applying single calibration to the interval",
      "Start calibration time  0:30:10 JST, Frame number     0",
      "  End calibration time **: 0: 0 JST, Frame number *****",
      "Amplitude calibration has been disabled", "", "",
      "Dumping calibration solutions to calib.dat",
      "No FITS files will be produced", "", "",
  };
  EXPECT_EQ(reportLines(p), want);
}

} // namespace

namespace {

// The run plan: the frames read around a centre in each calibration mode, the
// 600-image limit, an empty schedule, and the series files of the frames read.
TEST(RunPlan, ResolvesTheScheduleTheFramesReadAndTheFiles) {
  struct Case {
    const char* name;
    int32_t ndfr1, ndfr2, iminc, imavg, ibox;
    const char* fixc;
    int64_t requested;
    int images;
    int32_t last, perImage, before, after;
    std::vector<std::string> raw;
  };
  const Case cases[] = {
      {"per-frame, block 10", 595, 1205, 30, 10, 10, "NO", 21, 21, 1195, 11, 9, 10, {"raw001", "raw002", "raw003"}},
      {"no gain correction, odd IMAVG", 100, 160, 30, 5, 999, "NO", 3, 3, 160, 5, 2, 2, {"raw001"}},
      {"fixed: the interval read too", 100, 100, 1, 0, 5, "YES", 1, 1, 100, 1, 0, 0, {"raw001", "raw002"}},
      {"the 600-image limit", 2, 700, 1, 2, 999, "NO", 699, 600, 601, 3, 1, 1, {"raw001", "raw002"}},
      {"an empty schedule", 160, 100, 30, 2, 999, "NO", 0, 0, 160, 3, 1, 1, {}},
  };
  lumtest::TempDir d;  // no event-data file there: series files
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lum::RunParams p;
    p.FILEHD = lum::padField("raw");
    p.OUTF = lum::padField("out/day");
    p.NDFR1 = c.ndfr1;
    p.NDFR2 = c.ndfr2;
    p.IMINC = c.iminc;
    p.IMAVG = c.imavg;
    p.IBOX = c.ibox;
    p.AMC = "NO ";
    p.FIXC = c.fixc;
    p.NCFR1 = 590;
    p.NCFR2 = 610;
    p.DMPC = "YES";
    p.SKPO = "NO ";
    const lum::RunPlan plan = lum::planRun(p, lum::RunDir(d.path().string()), 3);
    EXPECT_EQ(plan.imagesRequested, c.requested);
    EXPECT_EQ(plan.images, c.images);
    EXPECT_EQ(plan.lastCentre, c.last);
    EXPECT_EQ(plan.framesPerImage, c.perImage);
    EXPECT_EQ(plan.readBefore, c.before);
    EXPECT_EQ(plan.readAfter, c.after);
    EXPECT_EQ(plan.rawFiles, c.raw);
    EXPECT_EQ(plan.products, (std::vector<std::string>{"out/dayc.fits", "out/days.fits"}));
    EXPECT_TRUE(plan.dump);
    EXPECT_EQ(plan.threads, 3);
  }
}

// A request beyond the 600-image limit in runs of at most 600 images: what the
// batch workflow converts as parts, so it never works them out itself.
TEST(RunPlan, SplitsALongRequestIntoPartsOfAtMost600Images) {
  lum::RunParams p;
  p.NDFR1 = 5;
  p.NDFR2 = 5 + 1300 * 3 - 1;  // 1,300 centres, 3 frames apart
  p.IMINC = 3;
  lum::RunPlan plan = lum::planRun(p, lum::RunDir("."), 1);
  ASSERT_EQ(plan.parts.size(), 3u);
  EXPECT_EQ(plan.parts[0].firstCentre, 5);
  EXPECT_EQ(plan.parts[0].lastCentre, 5 + 599 * 3);
  EXPECT_EQ(plan.parts[1].firstCentre, 5 + 600 * 3);
  EXPECT_EQ(plan.parts[2].images, 100);
  EXPECT_EQ(plan.parts[2].lastCentre, 5 + 1299 * 3);
  EXPECT_FALSE(plan.partsCut);
  // The longest request frame numbers allow: the list stops, and says so.
  p.NDFR1 = 1;
  p.NDFR2 = std::numeric_limits<int32_t>::max();
  p.IMINC = 1;
  plan = lum::planRun(p, lum::RunDir("."), 1);
  EXPECT_EQ(plan.parts.size(), std::size_t(lum::RunPlan::kMaxListedParts));
  EXPECT_TRUE(plan.partsCut);
  EXPECT_EQ(plan.parts.back().lastCentre, 600 * lum::RunPlan::kMaxListedParts);
}

} // namespace
