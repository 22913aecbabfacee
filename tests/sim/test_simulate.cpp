// The observation writer of the simulator: reproducibility, the truth file against
// the frames read back, the faults asked for, and the text files by fixed columns.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "rawdata/rdfrm34.h"
#include "sim/simulate.h"
#include "rawdata/tables.h"
#include "tempdir.h"

using namespace lum;
using lumtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Read in binary so that files can be compared byte for byte. A file that cannot be opened gives
// an empty string, so a caller that compares two files should first check that one is not empty.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> r;
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

// Integer in columns a..b (1-based), blanks ignored.
long field(const std::string& line, int a, int b) {
  // Columns past the end of the line are skipped, a minus sign is kept, and a blank field counts
  // as 0.
  std::string s;
  for (int k = a; k <= b && k <= static_cast<int>(line.size()); ++k)
    if (line[k - 1] != ' ') s += line[k - 1];
  return s.empty() ? 0 : std::stol(s);
}
// Unlike field, this throws on a blank field or a line that ends before column a, which fails the
// test.
double realField(const std::string& line, int a, int b) {
  return std::stod(line.substr(static_cast<std::size_t>(a - 1), static_cast<std::size_t>(b - a + 1)));
}

// Writes the observation, its log left out.
void simulateQuietly(const SimOptions& o) {
  std::ostringstream log;
  simulate(o, log);
}

// Writes the observation and reads its truth file back.
Truth simulateAndReadTruth(const SimOptions& o) {
  simulateQuietly(o);
  return readTruth((fs::path(o.outDir) / kSimTruthFile).string());
}

// Base options of most tests. The source lies off the centre so that the visibilities have an
// imaginary part and the sine words are tested too; the fixed seed makes runs comparable.
SimOptions small(const TempDir& t, const std::string& sub) {
  SimOptions o;
  o.outDir = t.file(sub);
  o.frames = 30;
  o.seed = 99;
  o.sky.sources.push_back({3.0, -2.0, 2500.0, 0.0});
  return o;
}

struct Frame : FrameStamp {
  WordMatrix c{}, s{};
};
// Each call starts from zeroed matrices, so words of an earlier frame cannot pass for those of
// this one.
Frame readFrame(FrameReader& rd, int32_t f) {
  Frame x;
  static_cast<FrameStamp&>(x) = rd.rdfrm34(f, x.c, x.s);
  return x;
}

// Sample indices of a spacing: ipos(i) = u.
int sampleIndex(int u) {
  // The result 99 lies outside -28..28 and marks a spacing that is not on the grid; the range
  // assertions in the tests then fail.
  for (int i = -28; i <= 28; ++i)
    if (ipos(i) == u) return i;
  return 99;
}

} // namespace

TEST(Simulate, SameSeedSameFilesByteForByte) {
  TempDir t;
  SimOptions a = small(t, "a");
  a.firstFrame = 590; // frames 590..619: files raw001 and raw002
  a.drift = true;
  a.absent = {600};
  a.wrongFrame = {601};
  a.badStamp = {602};
  a.flagged = {61};
  SimOptions b = a;
  // Just the directory differs between a and b, so the comparison also requires that no file
  // records where it was written.
  b.outDir = t.file("b");
  SimOptions c = a;
  c.outDir = t.file("c");
  c.seed = 100;
  simulateQuietly(a);
  simulateQuietly(b);
  simulateQuietly(c);
  const char* files[] = {"raw001", "raw002", kSimTrackFile, kSimEphemFile, kSimParFile, kSimTruthFile};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const std::string x = slurp(fs::path(a.outDir) / f);
    // Two missing files would both read as empty and compare equal, so the content is checked
    // first.
    ASSERT_FALSE(x.empty());
    EXPECT_EQ(x, slurp(fs::path(b.outDir) / f));
  }
  EXPECT_EQ(fs::file_size(fs::path(a.outDir) / "raw002"), 20u * kRecordBytes); // header, frames 601..619
  EXPECT_NE(slurp(fs::path(a.outDir) / "raw001"), slurp(fs::path(c.outDir) / "raw001"));
  EXPECT_NE(slurp(fs::path(a.outDir) / kSimTruthFile), slurp(fs::path(c.outDir) / kSimTruthFile));
  // The noise level does not change the gains drawn from the seed.
  SimOptions d = a;
  // Changes the noise alone. If noise and gains shared one random sequence in a way that depended
  // on the level, the first gains would differ from those of a.
  d.outDir = t.file("d");
  d.noise = 7.0;
  const Truth td = simulateAndReadTruth(d);
  const Truth ta = readTruth((fs::path(a.outDir) / kSimTruthFile).string());
  EXPECT_EQ(ta.gains.front().gain, td.gains.front().gain);
  EXPECT_EQ(ta.gains.front().phaseDeg, td.gains.front().phaseDeg);
}

// Unit gains, no noise: every gridded pair's words read back through the frame reader
// are the truth's visibility at the pair's spacing (pos(column) - pos(row)), rounded.
TEST(Simulate, TruthMatchesTheWordsReadBack) {
  TempDir t;
  SimOptions o = small(t, "obs");
  // With no noise and no spread each gain is 1 with phase 0, which the loop below confirms, so a
  // word is the rounded visibility itself.
  o.noise = 0;
  o.gainSpread = 0;
  o.phaseSpreadDeg = 0;
  o.frames = 3;
  const Truth tr = simulateAndReadTruth(o);
  EXPECT_EQ(tr.seed, 99u);
  EXPECT_EQ(tr.firstFrame, 1);
  EXPECT_EQ(tr.frames, 3);
  ASSERT_EQ(tr.gains.size(), 1u);
  for (int k = 0; k < kAnt; ++k) {
    EXPECT_EQ(tr.gains[0].gain[k], 1.0);
    EXPECT_EQ(tr.gains[0].phaseDeg[k], 0.0);
  }
  std::ostringstream msg;
  FrameReader rd(padField((fs::path(o.outDir) / kSimRawPrefix).string()), msg);
  const Frame fr = readFrame(rd, 2);
  EXPECT_EQ(fr.nstat, 2);
  EXPECT_EQ(fr.ndjst, 20240517);
  // Frame 2 starts 1 s after the default start of 10:00:00.
  EXPECT_EQ(fr.msjst, 100001000);
  EXPECT_EQ(fr.nfreq, 34);
  int cells = 0;
  for (int r = 2; r <= kAnt; ++r)
    for (int c = 1; c < r; ++c) {
      // Takes the E and W antennas with the north arm, except E with N01, and the north arm with
      // N01 alone.
      const bool gridded = (r > 28 && c <= 28 && (c > 1 || r > 56)) || (r <= 28 && c == 1);
      if (!gridded) continue;
      const int u = antennaX(c) - antennaX(r), v = antennaY(c) - antennaY(r);
      const int i = sampleIndex(u), l = sampleIndex(v);
      ASSERT_LE(std::abs(l), 27);
      const std::complex<double> want = tr.at(i, l), opp = tr.at(-i, -l);
      // Rounding to a whole word moves a value by up to 0.5; the rest allows for the digits kept
      // in the truth file.
      EXPECT_NEAR(fr.c(r, c), want.real(), 0.51) << antennaName(r) << "-" << antennaName(c);
      EXPECT_NEAR(fr.s(r, c), want.imag(), 0.51) << antennaName(r) << "-" << antennaName(c);
      // The sky is real, so samples at opposite spacings must be complex conjugates.
      EXPECT_NEAR(opp.real(), want.real(), 1e-3);
      EXPECT_NEAR(opp.imag(), -want.imag(), 1e-3);
      ++cells;
    }
  // E and W with N02 to N28 make 28 * 27 pairs each, W with N01 makes 28 and the north arm with
  // N01 makes 27. The sum guards against a condition that skips pairs unnoticed.
  EXPECT_EQ(cells, 756 + 756 + 28 + 27);
  // At zero spacing the phases vanish and the fluxes simply add.
  EXPECT_NEAR(tr.at(0, 0).real(), o.sky.diskFlux + 2500.0, 1e-3);
  EXPECT_EQ(msg.str().find("error"), std::string::npos) << msg.str();
}

// Random gains: the words are G_c conj(G_r) V with the truth's gains (relative to N01,
// calibration order) and visibilities; E-E pairs the other way round.
TEST(Simulate, TruthGainsExplainTheWords) {
  TempDir t;
  SimOptions o = small(t, "obs");
  o.noise = 0;
  o.frames = 2;
  o.flagged = {7, 61}; // N07, W05
  const Truth tr = simulateAndReadTruth(o);
  const TruthGains& g = tr.gains.front();
  // Indexed by antenna number from 1, with entry 0 unused. The truth lists gains in calibration
  // order, so antennaOfElement has to translate each position.
  std::array<std::complex<double>, kAnt + 1> G{};
  for (int k = 0; k < kAnt; ++k)
    G[antennaOfElement(k)] = std::polar(g.gain[k], g.phaseDeg[k] * std::numbers::pi / 180);
  EXPECT_EQ(g.gain[0], 1.0);
  EXPECT_EQ(g.phaseDeg[0], 0.0);
  EXPECT_EQ(g.flag[6], 1);  // N07
  EXPECT_EQ(g.flag[32], 1); // W05 at position 28 + 4
  // The neighbours of both flagged positions must be clear, which catches an index that is off by
  // one.
  EXPECT_EQ(g.flag[5] + g.flag[7] + g.flag[31] + g.flag[33], 0);
  double spread = 0;
  for (int k = 1; k < kAnt; ++k) spread += std::abs(g.phaseDeg[k]);
  // Averages over the 83 antennas other than the reference. With phases near zero the comparison
  // below would pass without testing the gains.
  EXPECT_GT(spread / 83, 5.0); // really random

  std::ostringstream msg;
  FrameReader rd(padField((fs::path(o.outDir) / kSimRawPrefix).string()), msg);
  const Frame fr = readFrame(rd, 1);
  struct P {
    int r, c;
  };
  // E and W with N, W with N01, N with N01, and E-E / W-W / E-W pairs of gridded spacings.
  for (P p : {P{60, 5}, P{33, 28}, P{84, 1}, P{20, 1}, P{40, 7}, P{61, 2}, P{57, 56}, P{56, 52}, P{50, 45}}) {
    // Pairs of two E antennas take the row first: (50, 45) gives a = 50 and b = 45, while (60, 5)
    // gives a = 5 and b = 60. Exchanging a and b would conjugate the expected word.
    const bool ee = pairRowFirst(p.r, p.c);
    const int a = ee ? p.r : p.c, b = ee ? p.c : p.r; // word = G_a conj(G_b) V(x_a - x_b)
    const int u = antennaX(a) - antennaX(b), v = antennaY(a) - antennaY(b);
    const int i = sampleIndex(u), l = sampleIndex(v);
    ASSERT_LE(std::abs(i), 28) << u;
    const std::complex<double> w = G[a] * std::conj(G[b]) * tr.at(i, l);
    // The tolerance is wider than for unit gains because the rounded gains and phases of the truth
    // file enter the product as well.
    EXPECT_NEAR(fr.c(p.r, p.c), w.real(), 0.6) << antennaName(p.r) << "-" << antennaName(p.c);
    EXPECT_NEAR(fr.s(p.r, p.c), w.imag(), 0.6) << antennaName(p.r) << "-" << antennaName(p.c);
  }
  // Level words: 20000 g^2, flagged antennas included.
  for (int k : {0, 6, 32, 70})
    EXPECT_NEAR(static_cast<uint16_t>(fr.c(antennaOfElement(k), kCols)), 20000 * g.gain[k] * g.gain[k], 1.0);
}

// Receiver faults against the same day without them: the words of every pair
// without the faulty antenna and all level words are the same; before the fault
// starts and after it ends everything is; while it lasts, a dead antenna's pairs
// hold the noise alone, an unlocked one's keep their amplitude but change their
// phase from frame to frame, and a gain step scales them (and the level word).
TEST(Simulate, FaultsChangeOnlyTheFaultyAntennasPairsWhileTheyLast) {
  // Times are seconds of the day. The day starts at 36000, so 36004 is the start of frame 5, and
  // an entry that leaves out the last two members lasts to the end with factor 1.
  const struct {
    const char* name;
    FaultKind kind;
    int antenna;
    int32_t fromSec;     // -1: from the first frame
    int32_t toSec = -1;  // -1: to the last
    double factor = 1.0;
  } cases[] = {
      {"dead W10 throughout", FaultKind::Dead, 66, -1},
      {"unlocked E07 throughout", FaultKind::Unlocked, 50, -1},
      {"dead N05 from frame 5", FaultKind::Dead, 5, 36004},
      {"unlocked N12 from frame 7", FaultKind::Unlocked, 12, 36006},
      {"dead N05 in frames 5 to 7", FaultKind::Dead, 5, 36004, 36007},
      {"unlocked E07 until frame 6", FaultKind::Unlocked, 50, -1, 36006},
      {"W10's gain doubled from frame 4", FaultKind::GainStep, 66, 36003, -1, 2.0},
  };
  TempDir t;
  // The reference run has the same seed and noise as each faulty run, which is why untouched words
  // can be compared exactly.
  SimOptions healthy = small(t, "healthy");
  healthy.frames = 10;
  healthy.noise = 3;
  simulateQuietly(healthy);
  std::ostringstream msg;
  FrameReader ref(padField((fs::path(healthy.outDir) / kSimRawPrefix).string()), msg);
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o = healthy;
    o.outDir = t.file("fault" + std::to_string(++k)); // a series prefix ends at a blank
    o.faults = {{c.kind, c.antenna, c.fromSec, c.toSec, c.factor}};
    const Truth tr = simulateAndReadTruth(o);
    // The truth lists the gains as drawn; a fault must neither change them nor shift the random
    // sequence they come from.
    EXPECT_EQ(tr.gains.front().gain, readTruth((fs::path(healthy.outDir) / kSimTruthFile).string()).gains.front().gain);
    FrameReader rd(padField((fs::path(o.outDir) / kSimRawPrefix).string()), msg);
    const int32_t first = c.fromSec < 0 ? 1 : c.fromSec - 36000 + 1;
    // The end time is exclusive: with 36007 the last faulty frame is 7, which runs from 36006 to
    // 36007.
    const int32_t last = c.toSec < 0 ? o.frames : c.toSec - 36000;  // frame f starts at 36000 + f - 1
    std::vector<double> phases;
    for (int32_t f = 1; f <= o.frames; ++f) {
      const Frame a = readFrame(ref, f), b = readFrame(rd, f);
      double faulty = 0, healthyAmp = 0;
      for (int j = 1; j <= kAnt; ++j) {
        // Only a gain step may change a level word, and only that of its own antenna. Dead and
        // unlocked antennas keep theirs.
        if (c.kind != FaultKind::GainStep || j != c.antenna) {
          EXPECT_EQ(a.c(j, kCols), b.c(j, kCols)) << "level word of " << antennaName(j);
        }
        for (int k = 1; k < j; ++k) {
          if (j != c.antenna && k != c.antenna) {
            ASSERT_EQ(a.c(j, k), b.c(j, k));
            ASSERT_EQ(a.s(j, k), b.s(j, k));
          } else if (f < first || f > last) {
            ASSERT_EQ(a.c(j, k), b.c(j, k));
          } else {
            // Sums amplitudes over the 83 pairs of the faulty antenna, so that noise and rounding
            // in single pairs matter little.
            faulty += std::hypot(b.c(j, k), b.s(j, k));
            healthyAmp += std::hypot(a.c(j, k), a.s(j, k));
          }
        }
      }
      if (f < first || f > last) continue;
      // Follows one pair through the frames: the faulty antenna with antenna 1, or with 2 if 1 is
      // the faulty one. The larger number must be the row.
      const int other = c.antenna == 1 ? 2 : 1, rowAnt = std::max(other, c.antenna), colAnt = std::min(other, c.antenna);
      if (c.kind == FaultKind::Dead) {
        // The noise stays in a dead antenna's words, so the sum is small but need not be zero.
        EXPECT_LT(faulty, 0.05 * healthyAmp) << "frame " << f;
      } else if (c.kind == FaultKind::GainStep) {
        // A pair contains the antenna's gain once, so a factor of 2 doubles its amplitude.
        EXPECT_NEAR(faulty, c.factor * healthyAmp, 0.05 * c.factor * healthyAmp) << "frame " << f;
      } else {
        EXPECT_NEAR(faulty, healthyAmp, 0.05 * healthyAmp) << "frame " << f;
        // Dividing by the healthy word removes the phase of sky and gains and leaves the offset
        // the fault added in this frame.
        phases.push_back(std::arg(std::complex<double>(b.c(rowAnt, colAnt), b.s(rowAnt, colAnt)) /
                                  std::complex<double>(a.c(rowAnt, colAnt), a.s(rowAnt, colAnt))));
      }
    }
    if (c.kind == FaultKind::Unlocked) {
      // The mean of unit vectors has length 1 if the offset is the same in each frame and gets
      // shorter as the offsets scatter; offsets of 0 and 180 degrees would cancel.
      std::complex<double> mean;
      for (double p : phases) mean += std::polar(1.0, p);
      EXPECT_LT(std::abs(mean) / static_cast<double>(phases.size()), 0.8); // not one fixed offset
    }
    // The option text starts with two dashes; adding 2 skips them, so the truth line reads "fault
    // dead " and so on.
    EXPECT_NE(slurp(fs::path(o.outDir) / kSimTruthFile).find(std::string("fault ") + (faultOption(c.kind) + 2) + " "),
              std::string::npos);
  }
}

TEST(Simulate, AbsentWrongFrameAndBadStampAsAsked) {
  TempDir t;
  SimOptions o = small(t, "obs");
  o.frames = 8;
  // Frames 598 to 605 lie across the boundary between files 001 and 002 and, from 23:59:50 on, end
  // just before midnight.
  o.firstFrame = 598;
  o.start = 235950;
  o.absent = {599};
  o.wrongFrame = {600};
  o.badStamp = {601};
  simulateQuietly(o);
  std::ostringstream msg;
  const std::string head = (fs::path(o.outDir) / kSimRawPrefix).string();
  FrameReader rd(padField(head), msg);
  // Messages pile up in msg, so the order of the reads matters: the absent frame must print no
  // error, then 600 a frame number error and no stamp error, then 601 its stamp error.
  EXPECT_EQ(readFrame(rd, 599).nstat, 0);
  EXPECT_EQ(msg.str().find("error"), std::string::npos);
  const Frame f600 = readFrame(rd, 600);
  EXPECT_EQ(f600.nstat, 2);
  EXPECT_EQ(f600.msjst, 235952000);
  // The frame with the wrong number carries its own number plus 1000, but its time is right, as
  // the check above shows.
  EXPECT_NE(msg.str().find(" frame number error : frame =   600 ->   1600"), std::string::npos) << msg.str();
  EXPECT_EQ(msg.str().find("time stamp error"), std::string::npos);
  readFrame(rd, 601);
  EXPECT_NE(msg.str().find(" time stamp error : frame =   601"), std::string::npos) << msg.str();
  // Frame 605 is in the second file, and the read after it returns to the first. The faults before
  // it have not shifted the clock: 7 s after the start.
  EXPECT_EQ(readFrame(rd, 605).msjst, 235957000);
  EXPECT_EQ(readFrame(rd, 598).nstat, 2);
}

TEST(Simulate, EventDataHas50msFrames) {
  TempDir t;
  SimOptions o = small(t, "obs");
  o.event = true;
  o.frames = 25;
  o.start = 120000;
  simulateQuietly(o);
  ASSERT_TRUE(fs::exists(fs::path(o.outDir) / kSimEventFile));
  EXPECT_FALSE(fs::exists(fs::path(o.outDir) / "raw001"));
  std::ostringstream msg;
  const std::string name = (fs::path(o.outDir) / kSimEventFile).string();
  FrameReader rd(padField(name), msg);
  const Frame f = readFrame(rd, 23);
  EXPECT_EQ(f.nstat, 3);
  // Frame 23 starts 22 * 50 = 1100 ms after 12:00:00.
  EXPECT_EQ(f.msjst, 120001100);
  const auto inp = lines(fs::path(o.outDir) / kSimParFile);
  ASSERT_EQ(inp.size(), 19u);
  // Values start in column 33. The file is named without its directory.
  EXPECT_EQ(trimRight(inp[2].substr(32)), kSimEventFile);
}

// The tracking listing, the ephemeris line and the run parameters read by fixed columns.
TEST(Simulate, TextFilesReadByFixedColumns) {
  TempDir t;
  SimOptions o = small(t, "obs");
  o.frames = 700;
  o.firstFrame = 1001;
  o.start = 103000;
  o.flagged = {61, 7};
  o.mode = CalMode::Fixed;
  o.calFrames = 30;
  o.timeMode = true;
  o.dmpc = true;
  o.iminc = 100;
  simulateQuietly(o);
  const fs::path dir(o.outDir);

  int tracks = 0;
  for (const auto& l : lines(dir / kSimTrackFile)) {
    std::string p = l;
    // Pads short lines so that taking columns 63 to 67 does not throw on them.
    p.resize(80, ' ');
    if (p.substr(62, 5) != "TRACK") continue;
    ++tracks;
    EXPECT_EQ(field(p, 35, 36) * 3600 + field(p, 37, 38) * 60 + field(p, 39, 40), 10 * 3600 + 30 * 60);
    // The end of the track is the start of the last frame, 699 s after the first, not the end of
    // that frame.
    EXPECT_EQ(field(p, 42, 43) * 3600 + field(p, 44, 45) * 60 + field(p, 46, 47), 10 * 3600 + 30 * 60 + 699);
    EXPECT_EQ(field(p, 49, 54), 1001);
  }
  EXPECT_EQ(tracks, 1);
  EXPECT_GE(lines(dir / kSimTrackFile).size(), 3u);

  const auto eph = lines(dir / kSimEphemFile);
  ASSERT_EQ(eph.size(), 1u);
  const std::string& e = eph[0];
  // Five quantities with three values of ten columns each fill 150 columns, and one flag for each
  // of the 84 antennas follows.
  ASSERT_EQ(e.size(), 234u);
  for (int q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    const double dec = realField(e, 1 + 10 * q, 10 + 10 * q);
    EXPECT_GT(dec, 18.5); // mid May
    EXPECT_LT(dec, 20.5);
    EXPECT_LT(std::abs(realField(e, 31 + 10 * q, 40 + 10 * q)), 1000.0); // near noon: |HA| < 17 min
    const double rad = realField(e, 61 + 10 * q, 70 + 10 * q);
    EXPECT_GT(rad, 944.0);
    EXPECT_LT(rad, 977.0);
    EXPECT_NEAR(realField(e, 91 + 10 * q, 100 + 10 * q), -20.5, 1.5); // P mid May
    EXPECT_NEAR(realField(e, 121 + 10 * q, 130 + 10 * q), -2.4, 1.0); // B0 mid May
  }
  for (int i = 1; i <= kAnt; ++i) EXPECT_EQ(e[150 + i - 1], (i == 61 || i == 7) ? '1' : '0') << i;

  const auto inp = lines(dir / kSimParFile);
  ASSERT_EQ(inp.size(), 19u);
  // Takes the 1-based line number and returns the text from column 33 on without trailing blanks.
  auto val = [&](int line) { return trimRight(inp[line - 1].substr(32)); };
  EXPECT_EQ(val(3), kSimRawPrefix);
  EXPECT_EQ(val(4), kSimEphemFile);
  EXPECT_EQ(val(5), kSimTrackFile);
  EXPECT_EQ(val(7), "sim");
  // Image centres 5 frames (imavg / 2) inside the frames written.
  EXPECT_EQ(field(inp[7], 33, 38), 103005);
  EXPECT_EQ(field(inp[8], 33, 38), 104134); // 10:30:00 + 694 s
  EXPECT_EQ(val(10), "JST");
  EXPECT_EQ(field(inp[10], 33, 35), 10);
  EXPECT_EQ(field(inp[11], 33, 35), 100);
  EXPECT_EQ(val(14), "NO");
  EXPECT_EQ(val(15), "YES");
  EXPECT_EQ(field(inp[15], 33, 38), 103000);
  // The calibration range includes both ends: 30 frames from 10:30:00 end with the one at
  // 10:30:29.
  EXPECT_EQ(field(inp[16], 33, 38), 103029);
  EXPECT_EQ(val(18), "YES");
  EXPECT_EQ(val(19), "NO");
}

// Each mode: its word (the --mode option and the second line), the smoothing
// interval, the amplitude and single-calibration switches and the frame ranges.
TEST(Simulate, RunParametersOfEachMode) {
  struct Case {
    CalMode mode;
    const char* word;
    const char* ibox;
    const char* amc;
    const char* fixc;
  };
  for (Case k : {Case{CalMode::None, "none", "999", "NO", "NO"}, Case{CalMode::Fixed, "fixed", " 10", "NO", "YES"},
                 Case{CalMode::PerFrame, "perframe", " 10", "NO", "NO"},
                 Case{CalMode::PerFramePhases, "perframe-phase", " 10", "YES", "NO"}}) {
    SCOPED_TRACE(k.word);
    EXPECT_EQ(simModeWord(k.mode), k.word);
    EXPECT_EQ(simModeOfWord(k.word), k.mode);
    SimOptions o;
    o.mode = k.mode;
    o.firstFrame = 20;
    o.frames = 100;
    // Only the text is made here, so no observation has to be written for each mode.
    std::istringstream in(runParameters(o));
    std::vector<std::string> l;
    for (std::string s; std::getline(in, s);) l.push_back(s);
    ASSERT_EQ(l.size(), 19u);
    // Searching backwards from position 0 can match at the start of the line alone, so this tests
    // a prefix.
    EXPECT_EQ(l[1].rfind("calibration mode " + std::string(k.word) + ", 100 frames from frame 20", 0), 0u) << l[1];
    for (std::size_t n = 2; n < 19; ++n) {
      EXPECT_GE(l[n].size(), 34u) << n;
      EXPECT_EQ(l[n][31], ' ') << n; // the label ends before column 33
    }
    EXPECT_EQ(l[12].substr(32, 3), k.ibox);
    EXPECT_EQ(trimRight(l[13].substr(32)), k.amc);
    EXPECT_EQ(trimRight(l[14].substr(32)), k.fixc);
    // Centres imavg/2 (and in per-frame modes ibox/2 more) inside frames 20..119.
    const int reach = (k.mode == CalMode::PerFrame || k.mode == CalMode::PerFramePhases) ? 10 : 5;
    // The first centre is written as a negative number, -25 or -30 here, and the last as a
    // positive one, 114 or 109.
    EXPECT_EQ(field(l[7], 33, 38), -(20 + reach));
    EXPECT_EQ(field(l[8], 33, 38), 119 - reach);
    EXPECT_EQ(field(l[15], 33, 38), 20);
    // Fixed mode calibrates on frames 20 to 79, 60 of the 100; the other modes use the whole
    // range.
    EXPECT_EQ(field(l[16], 33, 38), k.mode == CalMode::Fixed ? 79 : 119);
  }
  // Words must match exactly: other case, an added letter or a trailing blank gives no mode.
  for (const char* w : {"", "per-frame", "PERFRAME", "perframe-phases", "perframe "})
    EXPECT_EQ(simModeOfWord(w), std::nullopt) << w;
}

TEST(Simulate, RefusesUnusableOptionsAndNonEmptyDirectories) {
  TempDir t;
  auto base = [&] {
    SimOptions o;
    o.outDir = t.file("x");
    o.frames = 5;
    return o;
  };
  struct Bad {
    const char* what;
    void (*change)(SimOptions&);
  };
  // Each entry breaks the base options in one respect: 2023 has no 29 February, 126000 has minute
  // 60, five frames from 23:59:58 pass midnight, and frame 6 is not among frames 1 to 5.
  const Bad bad[] = {
      {"--frames", [](SimOptions& o) { o.frames = 0; }},
      {"--date", [](SimOptions& o) { o.date = 20230229; }},
      {"--start", [](SimOptions& o) { o.start = 126000; }},
      {"midnight", [](SimOptions& o) { o.start = 235958; }},
      {"--absent", [](SimOptions& o) { o.absent = {6}; }},
      {"--absent", [](SimOptions& o) { o.event = true; o.absent = {2}; }},
      {"--time-mode", [](SimOptions& o) { o.event = true; o.timeMode = true; }},
      {"--ibox", [](SimOptions& o) { o.ibox = 1000; }},
      {"--noise", [](SimOptions& o) { o.noise = -1; }},
      {"--flag", [](SimOptions& o) { o.flagged = {85}; }},
      {"--outf", [](SimOptions& o) { o.outf = "a b"; }},
      {"--first-frame", [](SimOptions& o) { o.firstFrame = 100000; }},
      {"the last frame in 6 columns",
       [](SimOptions& o) {
         // The last frame would be 99999 + 900002 - 1 = 1000000, one digit too many for six
         // columns.
         o.event = true;
         o.firstFrame = 99999;
         o.frames = 900002;
       }},
  };
  for (const Bad& b : bad) {
    SimOptions o = base();
    b.change(o);
    try {
      simulateQuietly(o);
      ADD_FAILURE() << "accepted: " << b.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos) << e.what();
    }
    // Options must be checked before the directory is made. The cases share one path, so a
    // directory left by one would show here.
    EXPECT_FALSE(fs::exists(t.file("x"))) << b.what;
  }
  SimOptions o = base();
  simulateQuietly(o);
  EXPECT_THROW(simulateQuietly(o), std::invalid_argument);
  o.force = true;
  // A different frame count shows that the truth read back comes from the forced run and not from
  // the one before.
  o.frames = 3;
  EXPECT_EQ(simulateAndReadTruth(o).frames, 3);
}

TEST(Simulate, TruthReaderNamesTheLineOfABrokenFile) {
  TempDir t;
  SimOptions o = small(t, "obs");
  o.frames = 1;
  simulateQuietly(o);
  const std::string text = slurp(fs::path(o.outDir) / kSimTruthFile);
  // Half a truth file ends before its content is complete, so the reader must fail and say at
  // which line.
  t.write("cut.txt", text.substr(0, text.size() / 2));
  try {
    readTruth(t.file("cut.txt"));
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("cut.txt, line "), std::string::npos) << e.what();
  }
  EXPECT_THROW(readTruth(t.file("none.txt")), InputError);
}

// The tool: --help, refused command lines (exit 2, with the reason, nothing
// written), and a run equal to the library's (--unit-gains wins over a spread
// given after it).
TEST(Simulate, ToolOptions) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumsim";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumsim not built";
  TempDir t;
  // Returns the exit status, or -1 if the tool did not exit normally. The command passes through
  // the shell unquoted, so arguments and paths must not contain blanks or shell characters that
  // are not meant as such.
  auto run = [&](const std::string& args) {
    const int rc = std::system((tool + " " + args + " >" + t.file("out.txt") + " 2>" + t.file("err.txt")).c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_EQ(run("--help"), 0);
  EXPECT_NE(slurp(t.file("out.txt")).find("--phase-spread"), std::string::npos);
  const struct {
    std::string args;
    const char* why;
  } refused[] = {
      {" --bogus", "unknown option '--bogus'"},
      {" somewhere", "unknown option 'somewhere'"},
      {" --frames ten", "--frames: not a whole number: 'ten'"},
      {" --frames 3000000000", "--frames: 3000000000 is outside"},
      {" --frames", "--frames: missing value"},
      {" --noise 1e999", "--noise: not a number: '1e999'"},
      {" --seed -3", "--seed: not an unsigned integer: '-3'"},
      {" --flag N07,X99", "--flag: unknown antenna 'X99'"},
      {" --bad-stamp 4,x", "--bad-stamp: not a whole number: 'x'"},
      {" --source 1,2", "--source: expected X,Y,FLUX or X,Y,FLUX,RATE"},
      {" --source 1,2,y", "--source: not a number: 'y'"},
      {" --mode sometimes", "--mode: expected none, fixed, perframe or perframe-phase, not 'sometimes'"},
      {" --mode per-frame", "--mode: expected"},
      {" --frames 0", "--frames: must be at least 1"},
      {" --dead W10@11:00", "--dead: not a whole number: '11:00'"},
      {" --unlocked E07@116000", "--unlocked: not a time hhmmss: '116000'"},
      {" --dead X10", "--dead: unknown antenna 'X10'"},
      {" --dead W10@100000-095959", "--dead: the end must be a time of the day after the start"},
      {" --gain-step W10@100000", "--gain-step: expected ANTENNA@hhmmss,FACTOR"},
      {" --gain-step W10@100000,0", "--gain-step: the factor must be a positive number"},
      {" --gain-step W10@100000,x", "--gain-step: not a number: 'x'"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args);
    // The refused runs share directory a, which must still not exist after the loop and is then
    // used by the first accepted run.
    EXPECT_EQ(run("--out " + t.file("a") + r.args), 2);
    EXPECT_NE(slurp(t.file("err.txt")).find(r.why), std::string::npos) << slurp(t.file("err.txt"));
  }
  EXPECT_EQ(run("--frames 10"), 2);
  EXPECT_NE(slurp(t.file("err.txt")).find("--out DIR is required"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.file("a")));
  EXPECT_EQ(run("--out " + t.file("a") + " --frames 12 --seed 5 --source 2,1,900 --flag W05 --unit-gains"
                " --phase-spread 9"),
            0);
  // Options the command line does not give are left at their defaults here too, so the comparison
  // also requires that the tool and the library agree on them.
  SimOptions o;
  o.outDir = t.file("b");
  o.frames = 12;
  o.seed = 5;
  o.sky.sources.push_back({2, 1, 900, 0});
  // W01 is antenna 57, so W05 is 61.
  o.flagged = {61};
  o.gainSpread = 0;
  o.phaseSpreadDeg = 0;
  simulateQuietly(o);
  for (const char* f : {"raw001", kSimTruthFile, kSimEphemFile, kSimParFile, kSimTrackFile})
    EXPECT_EQ(slurp(t.file(std::string("a/") + f)), slurp(t.file(std::string("b/") + f))) << f;
  EXPECT_EQ(run("--out " + t.file("a") + " --frames 12"), 2); // not empty
}
