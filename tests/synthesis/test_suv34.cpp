#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>

#include "fixture.h"
#include "gridcheck.h"
#include "sim/simulate.h"
#include "synthesis/cells.h"
#include "synthesis/gainkernels.h"
#include "reference.h"
#include "tempdir.h"

using namespace lum;
using namespace reftest;

namespace {

struct Grids {
  std::unique_ptr<UvGrid> a = std::make_unique<UvGrid>();
  std::unique_ptr<UvGrid> b = std::make_unique<UvGrid>();
};

struct Result : ImageResult {
  Grids g;
  CalSolution icald{};
};

// One image time: the fixed solution is the caller's, a per-frame one comes back.
void run(Chain& ch, const std::string& filehd, int32_t ifr1, int32_t ifr2, const AntennaStatus& st,
         int32_t ical, Result& r) {
  Synthesizer& syn = *ch.use(filehd, st, ical).syn;
  if (ical == 0) syn.setFixedSolution(r.icald);
  static_cast<ImageResult&>(r) = syn.suv34(ifr1, ifr2, *r.g.a, *r.g.b);
  if (ical != 0 && ical != 999) r.icald = syn.solution();
}

void runRef(Chain& ch, const std::string& filehd, int32_t ifr1, int32_t ifr2,
            const AntennaStatus& st, int32_t ical, Result& r) {
  ch.use(filehd, st, ical);
  reftest::suv34(*ch.integ, *ch.cal, ifr1, ifr2, ical, r.icald, r.msjst, *r.g.a, *r.g.b, r.nfrmst);
}

// Nothing outside the 3135 cells (and nothing at the origin).
::testing::AssertionResult zeroOutside(const UvGrid& g) {
  static const auto cells = dataCells();
  int n = 0;
  for (int v = -256; v <= 255; ++v)
    for (int u = -256; u <= 255; ++u)
      if (g.at(u, v) != 0.0f && (!cells.count({u, v}) || (u == 0 && v == 0))) ++n;
  if (n == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << n << " cells outside the data cells are not zero";
}

CalSolution someSolution() {
  CalSolution s{};
  for (int i = 1; i < 84; ++i) s[i] = static_cast<int16_t>((i * 977) % 36000 - 18000);
  for (int i = 84; i < 168; ++i) s[i] = static_cast<int16_t>(8000 + (i * 131) % 4000);
  s[84] = 10000;
  s[84 + 40] = 0; // a flagged antenna
  return s;
}

class Synthesis : public ::testing::Test {
 protected:
  lumtest::TempDir dir;
  SeriesLayout layout;
  AntennaStatus status{};
  std::string filehd() const { return padField(layout.prefix); }
  void SetUp() override { layout.prefix = dir.file("obs"); }
};

// The synthesis against its plain form: bit for bit without gain correction, within
// single-precision rounding where the gains are applied (complex arithmetic in place
// of the polar form).
::testing::AssertionResult asPlainForm(const Result& r, const Result& want, int32_t ical) {
  if (ical == 999) {
    auto a = sameGrid(*r.g.a, *want.g.a);
    return a ? sameGrid(*r.g.b, *want.g.b) : a;
  }
  return reftest::nearGrid(*r.g.a, *r.g.b, *want.g.a, *want.g.b);
}

} // namespace

TEST_F(Synthesis, OneFrameWindowInEveryMode) {
  layout.frames = 4;
  writeFrames(layout);
  for (int32_t ical : {999, 0}) {
    SCOPED_TRACE(ical);
    Chain ch, ref;
    Result r, want;
    r.icald = want.icald = someSolution();
    run(ch, filehd(), 2, 2, status, ical, r);
    runRef(ref, filehd(), 2, 2, status, ical, want);
    EXPECT_EQ(r.nfrmst, 0);
    EXPECT_EQ(r.msjst, 120001500); // frame 2 starts at 12:00:01.000 and lasts 1 s
    EXPECT_EQ(r.ndjst, 20240517);
    EXPECT_EQ(r.nstat, 2);
    EXPECT_EQ(r.nfalt, 0);
    EXPECT_EQ(r.natt, 0);
    EXPECT_EQ(want.msjst, r.msjst);
    EXPECT_TRUE(asPlainForm(r, want, ical));
    EXPECT_TRUE(zeroOutside(*r.g.a));
    EXPECT_TRUE(zeroOutside(*r.g.b));
    EXPECT_EQ(r.icald, someSolution()); // neither mode changes the caller's solution
  }
}

TEST_F(Synthesis, MidTimeOfTheWindow) {
  struct Case {
    int32_t start, stepMs, ifr1, ifr2, want;
    bool event;
  } cases[] = {
      // 12:00:59.000 to the end of 12:01:01.000, i.e. 12:01:02.000
      {120059000, 1000, 1, 3, 120100500, false},
      // event data: 12:00:00.000 to 12:00:00.051 + 50 ms: the odd sum is truncated
      {120000000, 51, 1, 2, 120000050, true},
      // across the hour
      {125959000, 1000, 1, 2, 130000000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    lumtest::TempDir d;
    SeriesLayout s = layout;
    s.prefix = d.file(k.event ? "event.dat" : "obs");
    s.frames = 3;
    s.start = k.start;
    s.stepMs = k.stepMs;
    s.event = k.event;
    writeFrames(s);
    Chain ch;
    Result r;
    run(ch, padField(s.prefix), k.ifr1, k.ifr2, status, 999, r);
    EXPECT_EQ(r.nfrmst, 0);
    EXPECT_EQ(r.msjst, k.want);
    EXPECT_EQ(r.nstat, k.event ? 3 : 2);
  }
}

TEST_F(Synthesis, InvalidMiddleFrameStopsTheWindow) {
  layout.frames = 6;
  layout.absent = {3};
  writeFrames(layout);
  Chain ch, ref;
  Result r, first;
  // Grids holding garbage everywhere before the first call.
  r.g.a->v.fill(7.0f);
  r.g.b->v.fill(-7.0f);
  run(ch, filehd(), 2, 4, status, 999, r);
  EXPECT_EQ(r.nfrmst, 1);
  EXPECT_EQ(r.nstat, 0);
  EXPECT_EQ(r.msjst, 120001500); // what the integration of frame 2 left: its mid time
  EXPECT_NE(ch.log.str().find(" there is no valid frame"), std::string::npos);
  // The first frame's grid, not divided.
  runRef(ref, filehd(), 2, 2, status, 999, first);
  EXPECT_TRUE(sameGrid(*r.g.a, *first.g.a));
  EXPECT_TRUE(sameGrid(*r.g.b, *first.g.b));

  // The same grids serve the next image.
  Result want;
  run(ch, filehd(), 4, 6, status, 999, r);
  runRef(ref, filehd(), 4, 6, status, 999, want);
  EXPECT_EQ(r.nfrmst, 0);
  EXPECT_TRUE(sameGrid(*r.g.a, *want.g.a));
  EXPECT_TRUE(sameGrid(*r.g.b, *want.g.b));
  EXPECT_TRUE(zeroOutside(*r.g.a));

  // A window that ends before it starts gives no image.
  run(ch, filehd(), 5, 4, status, 999, r);
  EXPECT_EQ(r.nfrmst, 1);
  EXPECT_TRUE(zeroOutside(*r.g.a));
}

TEST_F(Synthesis, NoCorrectionIsTheRawAverage) {
  layout.frames = 8;
  std::vector<std::pair<WordMatrix, WordMatrix>> words;
  writeFrames(layout, &words);
  Chain ch, ref;
  Result r, want;
  r.icald = someSolution();
  status[59] = 1; // W04 out of use
  for (auto [f1, f2] : {std::pair{1, 5}, std::pair{3, 8}}) {
    run(ch, filehd(), f1, f2, status, 999, r);
    runRef(ref, filehd(), f1, f2, status, 999, want);
    EXPECT_EQ(r.nfrmst, 0);
    EXPECT_EQ(r.msjst, want.msjst);
    EXPECT_TRUE(sameGrid(*r.g.a, *want.g.a));
    EXPECT_TRUE(sameGrid(*r.g.b, *want.g.b));
    EXPECT_TRUE(zeroOutside(*r.g.a));
    EXPECT_TRUE(zeroOutside(*r.g.b));
    EXPECT_EQ(r.icald, someSolution());
    // W03 (index 59) with N05 at (-3, 4): the mean of the words; W04 is blanked.
    float c = 0, s = 0;
    for (int f = f1; f <= f2; ++f) {
      c += words[f - 1].first(59, 5);
      s += words[f - 1].second(59, 5);
    }
    const float n = static_cast<float>(f2 - f1 + 1);
    EXPECT_EQ(r.g.a->at(-3, 4), c / n);
    EXPECT_EQ(r.g.b->at(-3, 4), s / n);
    EXPECT_EQ(r.g.b->at(3, -4), -(s / n));
    EXPECT_EQ(r.g.a->at(-4, 4), 0.0f);
  }
}

TEST_F(Synthesis, FixedSolutionIsAppliedAndKept) {
  layout.frames = 5;
  writeFrames(layout);
  Chain ch, ref;
  Result r, want;
  r.icald = want.icald = someSolution();
  run(ch, filehd(), 1, 5, status, 0, r);
  runRef(ref, filehd(), 1, 5, status, 0, want);
  EXPECT_EQ(r.nfrmst, 0);
  EXPECT_EQ(r.icald, someSolution());
  EXPECT_TRUE(asPlainForm(r, want, 0));
  EXPECT_TRUE(zeroOutside(*r.g.a));
  EXPECT_TRUE(zeroOutside(*r.g.b));
}

namespace {

SeriesLayout gainLayout(SeriesLayout s, int32_t frames) {
  s.frames = frames;
  s.gains = GainModel(17, 0.1, 30.0, false).at(0.0); // N01 at gain 1, phase 0
  return s;
}

} // namespace

TEST_F(Synthesis, PerFrameCalibrationOfEveryFrame) {
  layout = gainLayout(layout, 9);
  writeFrames(layout);
  // Phases only over five frames, for each of the frames 4, 5 and 6.
  Chain ch, ref, one;
  Result r, want;
  run(ch, filehd(), 4, 6, status, -5, r);
  runRef(ref, filehd(), 4, 6, status, -5, want);
  EXPECT_EQ(r.nfrmst, 0);
  EXPECT_TRUE(asPlainForm(r, want, -5));
  EXPECT_TRUE(zeroOutside(*r.g.a));
  EXPECT_TRUE(zeroOutside(*r.g.b));
  // The solution left behind is that of the last frame, frames 4..8, phases only.
  CalSolution last{};
  EXPECT_EQ(one.use(filehd(), status, -5).cal->rdcl34(6, 5, false, last), 5);
  EXPECT_EQ(r.icald, last);
  for (int i = 84; i < 168; ++i) EXPECT_EQ(r.icald[i], 10000) << i;
  bool turned = false;
  for (int i = 1; i < 84; ++i) turned |= r.icald[i] != 0;
  EXPECT_TRUE(turned);
}

TEST_F(Synthesis, BlockCalibrationsServeOverlappingImages) {
  layout = gainLayout(layout, 14);
  layout.absent = {10}; // inside some calibration blocks, outside every window
  writeFrames(layout);
  Chain ch;
  Result r;
  AntennaStatus flagged = status;
  flagged[69] = 1; // W14 out of use
  struct Step {
    int32_t ifr1, ifr2, ical;
    const AntennaStatus* st;
  } steps[] = {
      {3, 7, 5, &status}, {5, 9, 5, &status},   // frames 5..7 calibrated before
      {5, 9, 5, &flagged},                      // a new status: calibrated afresh
      {5, 9, -5, &flagged},                     // a new count: calibrated afresh
      {11, 13, 3, &status}, {7, 9, 3, &status}, // going back
      {1, 3, 5, &status},                       // blocks reaching before frame 1
      {6, 8, 5, &status}, {7, 9, 5, &status},   // blocks holding the absent frame
      {2, 4, 300, &status},                     // a block longer than the running sums
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.ifr1 << ".." << s.ifr2 << " mode " << s.ical);
    Chain ref;
    Result want;
    run(ch, filehd(), s.ifr1, s.ifr2, *s.st, s.ical, r);
    runRef(ref, filehd(), s.ifr1, s.ifr2, *s.st, s.ical, want);
    EXPECT_EQ(r.nfrmst, 0);
    EXPECT_EQ(r.msjst, want.msjst);
    EXPECT_EQ(r.icald, want.icald);
    EXPECT_TRUE(asPlainForm(r, want, s.ical));
  }
}

// Frames of a known sky (disk and compact source) seen through known gains come back,
// after per-frame calibration, as the true visibilities up to the phase gradient that
// redundant calibration cannot see: V(u, v) exp(-i (alpha u + beta v)).
TEST_F(Synthesis, CalibratedGridGivesBackTheSky) {
  layout = gainLayout(layout, 12);
  writeFrames(layout);
  Chain ch;
  Result r;
  run(ch, filehd(), 4, 8, status, 10, r);
  ASSERT_EQ(r.nfrmst, 0);
  const double alpha = std::arg(layout.sky.visibility(1, 0));
  const double beta = std::arg(layout.sky.visibility(0, 1));
  double worst = 0;
  std::pair<int, int> at;
  for (auto [u, v] : dataCells()) {
    if (u == 0 && v == 0) continue;
    const std::complex<double> want =
        layout.sky.visibility(u, v) * std::polar(1.0, -(alpha * u + beta * v));
    const std::complex<double> got(r.g.a->at(u, v), r.g.b->at(u, v));
    const double err = std::abs(got - want) / (std::abs(want) + 100.0);
    if (err > worst) worst = err, at = {u, v};
  }
  EXPECT_LT(worst, 0.02) << "at (" << at.first << ", " << at.second << ")";
}

// Blocks of words near the limits of 16 bits (level words 0xFFFF): up to 256
// frames the running sums give the means of the frame integration exactly; beyond,
// where its single-precision sums round, the exact means give the same solution
// within a unit of the packed values.
TEST_F(Synthesis, LongBlocksOfLargeWords) {
  layout.frames = 460;
  layout.sky.diskFlux = 1e6; // words saturate at +-32767
  layout.gains.gain.fill(1.9);
  layout.gains.gain[0] = 1.0;
  writeFrames(layout);
  for (int32_t ical : {256, -256, 299}) {
    SCOPED_TRACE(ical);
    Chain ch, ref;
    Result r, want;
    run(ch, filehd(), 150, 152, status, ical, r);
    runRef(ref, filehd(), 150, 152, status, ical, want);
    EXPECT_EQ(r.nfrmst, 0);
    if (ical <= 256) {
      EXPECT_EQ(r.icald, want.icald);
      EXPECT_TRUE(asPlainForm(r, want, ical));
    } else {
      for (std::size_t i = 0; i < r.icald.size(); ++i)
        EXPECT_LE(std::abs(r.icald[i] - want.icald[i]), 1) << "element " << i;
    }
  }
}

#if defined(__SSE2__)
// A per-frame solution's plan is formed on the way through the cells instead of
// stored: every corrected cell must be bit for bit what the stored plan gives, for
// phases of either sign and near a half turn, gains below the trusted 0.0001 and of
// 0, and cells that are 0, small, or have a negative imaginary part.
TEST(GainKernels, PlanFormedOnTheWayEqualsTheStoredPlan) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> phase(-18000.0f, 17999.0f), gain(0.0f, 32767.0f);
  std::uniform_real_distribution<float> word(-3000.0f, 3000.0f);
  auto compact = [](int u, int v) { return static_cast<std::size_t>(uvcells::compactIndex(u, v)); };
  auto plan = std::make_unique<kernels::GainPlan>();
  auto stored = std::make_unique<kernels::GainWork>(), onTheWay = std::make_unique<kernels::GainWork>();
  for (int trial = 0; trial < 20; ++trial) {
    std::array<float, 168> calib{};
    for (int k = 0; k < 84; ++k) {
      calib[k] = std::trunc(phase(rng)) / 100.0f;
      const float g = trial % 4 == 0 && k % 7 == 0 ? 0.5f * (k % 2) : gain(rng);  // 0, 0.5
      calib[84 + k] = std::trunc(g) / 10000.0f;
    }
    calib[0] = trial == 1 ? 179.99f : 0.0f;
    for (int j = 0; j < kernels::kVisited; ++j) {
      const int kind = (j + trial) % 5;
      stored->re[j] = kind == 0 ? 0.0f : kind == 1 ? 2e-5f : word(rng);
      stored->im[j] = kind == 0 ? -0.0f : kind == 1 ? -3e-5f : word(rng);
    }
    *onTheWay = *stored;
    kernels::planGains(calib, compact, *plan);
    kernels::correctCells(*plan, *stored);
    kernels::correctCellsFromSolution(calib, *onTheWay);
    for (int j = 0; j < kernels::kVisited; ++j) {
      ASSERT_EQ(std::memcmp(&stored->re[j], &onTheWay->re[j], sizeof(float)), 0) << "cell " << j;
      ASSERT_EQ(std::memcmp(&stored->im[j], &onTheWay->im[j], sizeof(float)), 0) << "cell " << j;
    }
  }
}
#endif

// The block solves are pure: taken up in a shuffled order on several threads they
// give what one thread gives, bit for bit (grids, solution, quality, messages),
// whatever the window (a long one goes in turns) and with frames missing.
TEST_F(Synthesis, SolvesInAnyOrderOnAnyThreadsGiveTheSameImages) {
  layout = gainLayout(layout, 200);
  layout.absent = {30, 31, 120, 199, 200};
  layout.noise = 10.0;
  writeFrames(layout);
  AntennaStatus flagged = status;
  flagged[40] = 1;  // E13 out of use
  struct Window {
    int32_t ifr1, ifr2, ical;
  } windows[] = {{3, 13, 5}, {8, 18, 5}, {20, 110, 7}, {25, 35, 5},
                 {100, 190, -9}, {150, 200, 5}, {1, 4, 300}};
  for (const AntennaStatus* st : {&status, &flagged}) {
    Chain one, many;
    many.threads = 3;
    many.order = JobOrder::Shuffled;
    for (const Window& w : windows) {
      SCOPED_TRACE(::testing::Message() << w.ifr1 << ".." << w.ifr2 << " mode " << w.ical);
      Result a, b;
      one.use(filehd(), *st, w.ical).syn->keepQuality(true);
      many.use(filehd(), *st, w.ical).syn->keepQuality(true);
      run(one, filehd(), w.ifr1, w.ifr2, *st, w.ical, a);
      run(many, filehd(), w.ifr1, w.ifr2, *st, w.ical, b);
      EXPECT_EQ(b.nfrmst, a.nfrmst);
      EXPECT_EQ(b.msjst, a.msjst);
      EXPECT_EQ(b.icald, a.icald);
      EXPECT_EQ(std::memcmp(b.quality.phaseRms.data(), a.quality.phaseRms.data(), 8), 0);
      EXPECT_EQ(std::memcmp(b.quality.ampRms.data(), a.quality.ampRms.data(), 8), 0);
      EXPECT_EQ(b.quality.phaseIcon, a.quality.phaseIcon);
      EXPECT_EQ(b.quality.ampIcon, a.quality.ampIcon);
      EXPECT_EQ(b.quality.outlier, a.quality.outlier);
      EXPECT_EQ(std::memcmp(b.g.a->v.data(), a.g.a->v.data(), sizeof(float) * a.g.a->v.size()), 0);
      EXPECT_EQ(std::memcmp(b.g.b->v.data(), a.g.b->v.data(), sizeof(float) * a.g.b->v.size()), 0);
      EXPECT_EQ(many.log.str(), one.log.str());
    }
  }
}

// Where the solves' messages go: each frame's solve prints (here every fit meets its
// call limit of one call) right after the reads of its block, as a solve in line
// would, also when the pool solves it on another thread. A window across the end of
// the first 600-frame file: the block of frame 599 (597..601) is the first to open
// the second file, so the messages of the solves of frames 590..598, and only
// those, come before that file's first "open file" line.
TEST_F(Synthesis, SolveMessagesStandWhereTheSolvesInLinePrintThem) {
  layout = gainLayout(layout, 640);
  writeFrames(layout);
  auto solveLines = [](const std::string& log, std::size_t upTo) {
    int n = 0;
    for (std::size_t at = log.find("icon of dnolf1"); at < upTo; at = log.find("icon of dnolf1", at + 1)) ++n;
    return n;
  };
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Chain one, ch;
    for (Chain* c : {&one, &ch}) {
      c->options.maxCalls = 1;
      c->threads = threads;
      c->order = JobOrder::Shuffled;
    }
    Result a, r;
    run(one, filehd(), 10, 10, status, 5, a);  // one frame's solve
    const int perSolve = solveLines(one.log.str(), std::string::npos);
    ASSERT_GT(perSolve, 0);
    run(ch, filehd(), 590, 610, status, 5, r);
    const std::string log = ch.log.str();
    const std::size_t second = log.find(" open file :" + layout.prefix + "002");
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(solveLines(log, second), 9 * perSolve) << log;
    EXPECT_EQ(solveLines(log, std::string::npos), 21 * perSolve) << log;
  }
}

// A window begun before the one before it is finished (its frames read and its
// solves handed to the pool while that one's are solved) gives the images and the
// messages of the windows taken in turn: overlapping windows whose blocks the window
// before asked for and has not yet taken, windows cut short by absent frames, and
// windows across the two raw files' boundary, where every solve prints (each fit held
// to one call). On one thread and on three taking the solves in a shuffled order.
TEST_F(Synthesis, WindowsBegunAheadGiveTheImagesAndMessagesOfWindowsInTurn) {
  layout = gainLayout(layout, 640);
  layout.absent = {30, 31, 120, 605};
  layout.noise = 10.0;
  writeFrames(layout);
  const std::pair<int32_t, int32_t> windows[] = {{3, 13},    {8, 18},    {13, 23},   {25, 35},
                                                 {28, 30},   {115, 125}, {118, 128}, {590, 610},
                                                 {600, 612}, {604, 606}, {607, 607}, {620, 630}};
  for (int32_t ical : {5, -7}) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "mode " << ical << ", threads " << threads);
      Chain inTurn, ahead;
      for (Chain* c : {&inTurn, &ahead}) c->options.maxCalls = 1;
      ahead.threads = threads;
      ahead.order = JobOrder::Shuffled;
      std::vector<Result> a(std::size(windows)), b(std::size(windows));
      for (std::size_t k = 0; k < std::size(windows); ++k)
        run(inTurn, filehd(), windows[k].first, windows[k].second, status, ical, a[k]);
      Synthesizer& syn = *ahead.use(filehd(), status, ical).syn;
      {
        MessageSink::Hold hold(ahead.sink);
        syn.beginWindow(windows[0].first, windows[0].second);
        for (std::size_t k = 0; k < std::size(windows); ++k) {
          if (k + 1 < std::size(windows)) syn.beginWindow(windows[k + 1].first, windows[k + 1].second);
          static_cast<ImageResult&>(b[k]) = syn.finishWindow(*b[k].g.a, *b[k].g.b);
          b[k].icald = syn.solution();
        }
      }
      for (std::size_t k = 0; k < std::size(windows); ++k) {
        SCOPED_TRACE(::testing::Message() << windows[k].first << ".." << windows[k].second);
        EXPECT_EQ(b[k].nfrmst, a[k].nfrmst);
        EXPECT_EQ(b[k].msjst, a[k].msjst);
        EXPECT_EQ(b[k].icald, a[k].icald);
        EXPECT_EQ(b[k].silentCalibration, a[k].silentCalibration);
        EXPECT_EQ(std::memcmp(b[k].g.a->v.data(), a[k].g.a->v.data(), sizeof(float) * a[k].g.a->v.size()), 0);
        EXPECT_EQ(std::memcmp(b[k].g.b->v.data(), a[k].g.b->v.data(), sizeof(float) * a[k].g.b->v.size()), 0);
      }
      EXPECT_NE(inTurn.log.str().find("icon of dnolf1"), std::string::npos);
      EXPECT_EQ(ahead.log.str(), inTurn.log.str());
    }
  }
}

// Leaving unhealthy antennas out (--auto-flag): a window whose check finds W10 dead
// is made again without it, and the window begun ahead of it is dropped and begun
// afresh (its messages dropped with it, and the blocks it asked for solved again), so
// that the images, the antennas left out and the messages are those of windows taken
// in turn. Every solve prints (each fit held to one call).
TEST_F(Synthesis, WindowsBegunAheadFollowAWindowMadeAgainWithoutADeadAntenna) {
  layout = gainLayout(layout, 200);
  layout.gains.gain[65] = 0.0;  // W10 delivers noise only
  layout.noise = 10.0;
  writeFrames(layout);
  const std::pair<int32_t, int32_t> windows[] = {{5, 15}, {10, 20}, {30, 40}, {35, 45}, {60, 70}, {150, 160}};
  for (int threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    Chain inTurn, ahead;
    for (Chain* c : {&inTurn, &ahead}) c->options.maxCalls = 1;  // every solve prints
    ahead.threads = threads;
    ahead.order = JobOrder::Shuffled;
    std::vector<Result> a(std::size(windows)), b(std::size(windows));
    inTurn.use(filehd(), status, 5).syn->leaveOutUnhealthy(true);
    for (std::size_t k = 0; k < std::size(windows); ++k)
      run(inTurn, filehd(), windows[k].first, windows[k].second, status, 5, a[k]);
    Synthesizer& syn = *ahead.use(filehd(), status, 5).syn;
    syn.leaveOutUnhealthy(true);
    {
      MessageSink::Hold hold(ahead.sink);
      syn.beginWindow(windows[0].first, windows[0].second);
      int dropped = 0;
      for (std::size_t k = 0; k < std::size(windows); ++k) {
        const bool next = k + 1 < std::size(windows);
        const std::size_t mark = ahead.sink.mark();
        if (next) syn.beginWindow(windows[k + 1].first, windows[k + 1].second);
        static_cast<ImageResult&>(b[k]) = syn.finishWindow(*b[k].g.a, *b[k].g.b);
        b[k].icald = syn.solution();
        if (next && !syn.windowAhead()) {
          ++dropped;
          ahead.sink.truncateAt(mark);
          syn.beginWindow(windows[k + 1].first, windows[k + 1].second);
        }
      }
      EXPECT_GT(dropped, 0);
    }
    for (std::size_t k = 0; k < std::size(windows); ++k) {
      SCOPED_TRACE(::testing::Message() << windows[k].first << ".." << windows[k].second);
      EXPECT_TRUE(a[k].flagged[65]);
      EXPECT_EQ(b[k].flagged, a[k].flagged);
      EXPECT_EQ(b[k].icald, a[k].icald);
      EXPECT_EQ(std::memcmp(b[k].g.a->v.data(), a[k].g.a->v.data(), sizeof(float) * a[k].g.a->v.size()), 0);
      EXPECT_EQ(std::memcmp(b[k].g.b->v.data(), a[k].g.b->v.data(), sizeof(float) * a[k].g.b->v.size()), 0);
    }
    EXPECT_EQ(ahead.log.str(), inTurn.log.str());
  }
}
