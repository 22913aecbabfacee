// Snapshot synthesis of one image time: every frame of the window is integrated,
// optionally calibrated, gridded, corrected for the antenna gains and added; the
// sums are divided by the window length. The frame grids and the sums are kept in
// the compact layout of the 3135 cells that can hold data (the same arithmetic,
// cell for cell, as on whole grids); the caller's grids receive the result.

#include "synthesis/suv34.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/packedtime.h"
#include "synthesis/blocksums.h"
#include "synthesis/calcache.h"
#include "synthesis/windowsums.h"
#include "synthesis/cells.h"
#include "synthesis/freegradient.h"
#include "synthesis/gainkernels.h"

namespace lum {

namespace {

constexpr uint32_t kCacheSlots = CalibrationCache::kSlots;  // block calibrations kept
// The most frames of a window that wait for their solves at once: a longer window
// is solved and added in turns of this many frames (fewer than the cache's slots,
// so a waiting frame's slot is never taken by another).
constexpr std::size_t kSolveBatch = 64;
// Jobs the pool holds at once: those of a window and of the window begun after it.
constexpr std::size_t kPoolJobs = 2 * kSolveBatch;
static_assert(kPoolJobs < kCacheSlots);
// Longest block integrated by running sums: 32-bit sums of words up to 65535 stay
// exact (the run file allows blocks of up to 999 frames).
constexpr int64_t kMaxRunningBlock = std::numeric_limits<int32_t>::max() / 65535;
static_assert(kMaxRunningBlock >= 999);

using kernels::toCalib;

// Aligning gradients: the rms phase difference from its neighbour's above which a
// block's aligned solution is taken for a failed solve (consecutive blocks differ by
// hundredths of a degree, by a few degrees where the spacing-1 rows carry no weight).
constexpr double kNeighbourRmsDeg = 10.0;

// The rms over the 84 antennas of the phase differences of two solutions, degrees.
double phaseRmsDeg(const CalSolution& a, const CalSolution& b) {
  double s = 0;
  for (std::size_t e = 0; e < 84; ++e) {
    const double d = freegradient::wrapDeg((a[e] - b[e]) / 100.0);
    s += d * d;
  }
  return std::sqrt(s / 84.0);
}

} // namespace

struct Synthesizer::WindowFrame {
  kernels::GainWork values;  // the frame's values on the plan's cells, corrected in place
  uint32_t slot = 0;     // its block calibration's cache slot
  int64_t job = -1;      // the pool's job solving it, -1: none (cached or solved in line)
  bool quality = false;  // the window's last frame: its solution's quality is kept
  bool claimed = false;  // its block's cache slot was given to it (solved for it)
  CalQuality lineQuality;  // that quality, when not solved by the pool
  bool last = false;       // the window's last frame
  HealthResult health;     // the last frame: the health check of its block
};

struct Synthesizer::Window {
  int32_t ifr1 = 0, ifr2 = 0;
  ImageResult r;                    // filled as far as the frames placed say
  std::vector<WindowFrame> frames;  // per-frame calibration: kSolveBatch, made once
  std::size_t n = 0;                // frames waiting
  bool complete = false;            // every frame of the window had valid data
  bool sumsStarted = false;
  std::exception_ptr error;         // reading its frames failed
  int32_t mdjsts = 0, mdjste = 0;   // the start of its first and end of its last frame, ms
  std::size_t firstJob = 0, endJob = 0;  // its pool jobs not yet collected
  std::array<bool, kAnt> leftOut{};      // antennas left out of it (--auto-flag)
  bool leaves = false;                   // any
  SpanHealth span;                       // its frames judged one by one (watchHealth)
  bool judged = false;                   // span holds that verdict
  // Its free gradient: the solutions of its first and of its last block with signal
  // so far, and the largest change between consecutive ones.
  CalSolution gradientFirst{}, gradientLast{};
  bool gradientSeen = false;
  float gradientJump = 0.0f;
  void restartGradient() {
    gradientSeen = false;
    gradientJump = 0.0f;
  }
};

struct Synthesizer::Work {
  CalSolution icaldc{};
  std::array<float, 168> calib{};
  CalSolution aligned{};  // a block's solution turned to its window's first gradient
  // The gain application's plan of the solution in `planned` (per-frame solutions
  // repeat whenever a block calibration does, and a fixed one serves the whole run).
  kernels::GainPlan plan;
  // With gain correction: a frame's values on the plan's cells.
  kernels::GainWork gainWork;
  std::array<float, 168> planned{};
  bool planValid = false;
  // Gridded pairs whose antennas are both in use, in the order of the frame's words:
  // the others' correlations are 0, and their cells keep the 0 they start with.
  std::array<uvcells::RawPlacement, uvcells::kPlaced> live{};
  int32_t nlive = 0;
  // With it: the plan's place of each live pair, and the sign of its sine word there
  // (the plan corrects N_g with N01 through the pair's opposite cell).
  std::array<uint16_t, uvcells::kPlaced> planSlot{};
  std::array<float, uvcells::kPlaced> planSign{};
  int32_t nframe = 0;
  int32_t jsts = 0;  // the start and end of the frame last gridded
  int32_t jste = 0;

  // Block calibrations of this run (the file, the calibration and the antenna status
  // are the synthesizer's own for the run).
  CalibrationCache cache;
  // Leaving unhealthy antennas out: the plan's slots and the live pairs of each antenna.
  std::array<std::vector<uint16_t>, kAnt> antSlots;
  std::array<std::vector<uint16_t>, kAnt> antPairs;

  // The windows begun and not yet finished (at most two, taken in turn), and the mark
  // in the held messages where each job's solve would have printed (by job mod kPoolJobs).
  std::array<Window, 2> windows;
  uint64_t begun = 0, finished = 0;
  std::array<std::size_t, kPoolJobs> jobMark{};
};

Synthesizer::Synthesizer(FrameIntegrator& integrator, BlockCalibrator& calibrator,
                         Calibration cal, MessageSink& sink, int threads, JobOrder order)
    : integrator_(integrator), calibrator_(calibrator), cal_(cal), sink_(sink),
      w_(std::make_unique<Work>()) {
  if (cal_.perFrame()) {
    pool_ = std::make_unique<SolvePool>(threads, integrator_.antennaStatus(), kPoolJobs, order,
                                        calibrator_.options());
    for (Window& p : w_->windows) p.frames.resize(kSolveBatch);
  }
  const std::span<const int32_t> elems = calibrator_.elementsRead();
  health_ = std::make_unique<HealthCheck>(elems);
  blockSums_ = std::make_unique<BlockSums>(integrator_.reader(), elems);
  // Gridded pairs whose antennas are both in use (the others' correlations are 0).
  const AntennaStatus& nantst = integrator_.antennaStatus();
  for (const uvcells::RawPlacement& p : uvcells::rawPlacements())
    if (nantst[p.r - 1] != 1 && nantst[p.c - 1] != 1) w_->live[w_->nlive++] = p;
  // In the order of the frame's words, so that a frame is read front to back.
  std::sort(w_->live.begin(), w_->live.begin() + w_->nlive,
            [](const uvcells::RawPlacement& x, const uvcells::RawPlacement& y) { return x.word < y.word; });
  feedThePlan();
  sums_ = std::make_unique<WindowSums>(w_->plan, std::span(w_->live.data(), static_cast<std::size_t>(w_->nlive)));
}

// The plan's cells on the compact grid, and where each live pair's words go in it.
void Synthesizer::feedThePlan() {
  Work& w = *w_;
  auto compact = [](int u, int v) { return static_cast<std::size_t>(uvcells::compactIndex(u, v)); };
  kernels::placeCells(compact, w.plan);
  std::array<int16_t, uvcells::kCells> slotOf;
  slotOf.fill(-1);
  for (int j = 0; j < kernels::kVisited; ++j) slotOf[w.plan.cell[j]] = static_cast<int16_t>(j);
  for (int q = 0; q < w.nlive; ++q) {
    const uvcells::RawPlacement& p = w.live[q];
    const bool own = slotOf[p.cell] >= 0;
    if (!own && slotOf[p.opp] < 0) throw std::logic_error("a gridded pair outside the gain plan");
    w.planSlot[q] = static_cast<uint16_t>(own ? slotOf[p.cell] : slotOf[p.opp]);
    w.planSign[q] = own ? 1.0f : -1.0f;
  }
}

// A run that ends on an error or a stop may leave the pool solving blocks of a
// window begun ahead, whose jobs correct frame values held in w_: the pool's threads
// are joined (each once its job in hand is done) before w_ goes.
Synthesizer::~Synthesizer() { pool_.reset(); }

namespace {

std::array<bool, kAnt> unhealthyOf(const HealthResult& h) {
  std::array<bool, kAnt> left{};
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = h.antenna[i].failed != 0;
  return left;
}

} // namespace

void Synthesizer::watchHealth(FrameReader& reader) {
  timeline_ = std::make_unique<HealthTimeline>(reader, *health_, integrator_.antennaStatus());
}

void Synthesizer::leaveOutUnhealthy(bool on) {
  Work& w = *w_;
  leaveOut_ = on;
  if (!on) return;
  if (cal_.perFrame()) w.cache.trackLeftOut();
  for (auto& v : w.antSlots) v.clear();
  for (auto& v : w.antPairs) v.clear();
  for (int q = 0; q < w.nlive; ++q) {
    const uvcells::RawPlacement& p = w.live[q];
    for (const int a : {int(p.r), int(p.c)}) {
      w.antSlots[static_cast<std::size_t>(a - 1)].push_back(w.planSlot[q]);
      w.antPairs[static_cast<std::size_t>(a - 1)].push_back(static_cast<uint16_t>(q));
      if (p.r == p.c) break;
    }
  }
}

void Synthesizer::blankCells(const std::array<bool, kAnt>& left, kernels::GainWork& g) const {
  for (std::size_t a = 0; a < left.size(); ++a) {
    if (!left[a]) continue;
    for (const uint16_t j : w_->antSlots[a]) g.re[j] = g.im[j] = 0.0f;
  }
}

// The window sums of the antennas `left` back to the 0 of a pair out of use.
void Synthesizer::clearWindowSums(const std::array<bool, kAnt>& left) {
  Work& w = *w_;
  for (std::size_t a = 0; a < left.size(); ++a) {
    if (!left[a]) continue;
    sums_->clear(w.antSlots[a], w.antPairs[a]);
  }
}

void Synthesizer::resetGrids(UvGrid& mapa, UvGrid& mapb) {
  // Every call writes all 3135 data cells of both grids; the other cells need clearing
  // only the first time a grid is seen.
  for (auto [grid, known] : {std::pair{&mapa, &clearedA_}, std::pair{&mapb, &clearedB_}}) {
    if (*known == grid) continue;
    grid->v.fill(0.0f);
    *known = grid;
  }
}

// The health check of the running block: its frames are those in the ring.
HealthResult Synthesizer::blockHealth(float noise) {
  health_->start();
  blockSums_->addFrames(*health_);
  return health_->judge(integrator_.antennaStatus(), {}, noise);
}

// The window's frames judged one by one, with the frames its blocks reach (whose
// verdicts keep a block of an antenna kept from its bad frames); with the antennas
// left out, those bad in a frame of the window are left out of it.
void Synthesizer::judgeFrames(Window& p) {
  p.judged = false;
  if (!timeline_) return;
  const int64_t n = cal_.perFrame() ? cal_.blockFrames : 1;
  auto frame = [](int64_t f) {
    return static_cast<int32_t>(std::clamp<int64_t>(f, std::numeric_limits<int32_t>::min() / 2,
                                                    std::numeric_limits<int32_t>::max() / 2));
  };
  if (n > 1 && n <= kMaxRunningBlock) timeline_->span(frame(p.ifr1 - (n - 1) / 2), frame(int64_t{p.ifr2} + n / 2));
  p.span = timeline_->span(p.ifr1, p.ifr2);
  p.judged = true;
  if (!leaveOut_) return;
  for (std::size_t a = 0; a < p.leftOut.size(); ++a) p.leftOut[a] = p.span.bad[a] || runLeftOut_[a];
  p.leaves = std::find(p.leftOut.begin(), p.leftOut.end(), true) != p.leftOut.end();
}

// Antennas judged frame by frame fail where one of the window's frames is bad for
// them (the residual test of the fit added); the others as the block check says.
void Synthesizer::composeHealth(Window& p, const HealthResult& block) {
  p.r.health = block;
  for (std::size_t a = 0; a < p.span.bad.size(); ++a) {
    AntennaHealth& h = p.r.health.antenna[a];
    // An antenna left out of the whole run has been named once for it.
    if (runLeftOut_[a]) h.failed = 0;
    if (!p.judged || !p.span.judged[a] || runLeftOut_[a]) continue;
    h.failed = static_cast<uint8_t>((p.span.bad[a] ? p.span.failed[a] : 0) | (h.failed & kFailResidual));
  }
}

// The block of frame f, first..last, kept from the frames bad for an antenna the
// window keeps: cut short before the first such frame on either side of f.
int32_t Synthesizer::cleanBlock(int32_t f, const Window& p, int64_t& first, int64_t& last) const {
  if (!timeline_ || !leaveOut_ || !p.judged) return static_cast<int32_t>(last - first + 1);
  for (int64_t g = int64_t{f} - 1; g >= first; --g)
    if (timeline_->badBesides(static_cast<int32_t>(g), p.leftOut)) {
      first = g + 1;
      break;
    }
  for (int64_t g = int64_t{f} + 1; g <= last; ++g)
    if (timeline_->badBesides(static_cast<int32_t>(g), p.leftOut)) {
      last = g - 1;
      break;
    }
  return static_cast<int32_t>(last - first + 1);
}

void Synthesizer::requestCalibration(int32_t f, bool quality, bool windowEnd, WindowFrame& e,
                                     const Window& p) {
  Work& w = *w_;
  e.slot = CalibrationCache::slotOf(f);
  e.job = -1;
  e.quality = quality;
  e.last = windowEnd;
  if (windowEnd) e.health = HealthResult{};
  // A window leaving antennas out blanks their cells, and takes a kept calibration
  // only when it was solved without the same antennas.
  const bool leaving = leaveOut_ && cal_.perFrame();
  if (leaving && p.leaves) blankCells(p.leftOut, e.values);
  const CalibrationCache::LeftOut* left = leaving ? &p.leftOut : nullptr;
  e.claimed = false;
  if (w.cache.holds(f, left)) {
    if (quality) e.lineQuality = CalQuality{};  // the block's solve is gone: not recorded
    return;
  }
  const uint32_t slot = w.cache.claim(f, left);
  e.claimed = true;
  const int64_t n = cal_.blockFrames;
  const bool amplitude = cal_.mode == CalMode::PerFrame;
  int64_t first = int64_t{f} - (n - 1) / 2;
  int64_t last = int64_t{f} + n / 2;
  int32_t nvalid = 0;
  if (n <= kMaxRunningBlock && first >= std::numeric_limits<int32_t>::min() &&
      last <= std::numeric_limits<int32_t>::max()) {
    const int32_t frames = cleanBlock(f, p, first, last);
    nvalid = blockSums_->integrate(static_cast<int32_t>(first), static_cast<int32_t>(last), frames);
  }
  if (windowEnd && nvalid > 0) e.health = blockHealth(p.judged ? p.span.noise : AntennaHealth::kNotJudged);
  if (nvalid > 0) {
    // The block's sums go to the pool, which forms their means and solves them.
    SolveJob& job = pool_->next();
    w.jobMark[pool_->submitted() % kPoolJobs] = sink_.mark();
    w.cache.markPending(slot);
    std::copy(blockSums_->cosines().begin(), blockSums_->cosines().end(), job.sumc.begin());
    std::copy(blockSums_->sines().begin(), blockSums_->sines().end(), job.sums.begin());
    job.nvalid = nvalid;
    job.amplitude = amplitude;
    job.quality = quality;
    // The frame the block is centred on; aligned gradients correct it here instead.
    job.correct = SolvePool::kCorrects && !alignGradient_ ? &e.values : nullptr;
    leaveOutOfSolve(job, windowEnd, p);
    e.job = static_cast<int64_t>(pool_->submitted());
    pool_->submit();
    return;
  }
  // Blocks without a valid frame (whose integration reports it) and blocks longer
  // than any run file asks for or reaching past the frame numbers go the plain way.
  calibrator_.rdcl34(f, static_cast<int32_t>(n), amplitude, w.cache.solutionSlot(slot));
  w.cache.keep(slot, !calibrator_.hadSignal());
  if (quality) calibrator_.quality(e.lineQuality);
}

template <bool kAdd>
int32_t Synthesizer::gridFrame(int32_t f, ImageResult& r, kernels::GainWork& into) {
  Work& w = *w_;
  const FrameStamp& stamp = integrator_.reader().rdfrm34Raw(f);
  r.nstat = nstat_ = stamp.nstat;
  if (!stamp.present()) {
    integrator_.out() << " there is no valid frame\n";
    return 0;
  }
  r.ndjst = stamp.ndjst;
  r.natt = natt_ = stamp.natt;
  r.nfalt = nfalt_ = stamp.nfalt;
  const uint16_t* iraw = integrator_.reader().words();
  // The times of a one-frame integration: its start, its end, their midpoint.
  const FrameSpan span = frameSpan(stamp.msjst, stamp.nstat);
  w.jsts = stamp.msjst;
  w.jste = span.endPacked;
  r.msjst = msToPacked((span.startMs + span.endMs) / 2);

  // The mean of one frame is its words: each gridded pair's cosine and sine word, 0 for
  // an antenna out of use; the origin gets N01's diagonal element, 0.
  // kAdd: added to the window sums of the pairs at once (spreadPairSums puts them on
  // the grid at the end of the window: the same additions in the same order per cell).
  if constexpr (kAdd) {
    sums_->addPairWords(iraw);
  } else {
    // Onto the plan's cells (those of pairs out of use keep a 0, which the correction
    // leaves a 0 of either sign, and which corrects alike).
    float* re = into.re.data();
    float* im = into.im.data();
    for (int q = 0; q < w.nlive; ++q) {
      const uvcells::RawPlacement& p = w.live[q];
      re[w.planSlot[q]] = static_cast<float>(static_cast<int16_t>(iraw[p.word]));
      im[w.planSlot[q]] = static_cast<float>(static_cast<int16_t>(iraw[p.word + 1])) * w.planSign[q];
    }
  }
  return 1;
}

ImageResult Synthesizer::suv34(int32_t ifr1, int32_t ifr2, UvGrid& mapa, UvGrid& mapb) {
  MessageSink::Hold hold(sink_);
  beginWindow(ifr1, ifr2);
  return finishWindow(mapa, mapb);
}

bool Synthesizer::readsAhead(int32_t frames, int32_t increment) const {
  // Two windows in hand must fit the cache: a block calibration's slot is then
  // never wanted by both.
  // Leaving unhealthy antennas out may make a window again once it is finished:
  // the next one is not begun before.
  return cal_.perFrame() && frames >= 1 && static_cast<std::size_t>(frames) <= kSolveBatch &&
         increment >= 0 && int64_t{increment} + frames <= int64_t{kCacheSlots};
}

void Synthesizer::beginWindow(int32_t ifr1, int32_t ifr2) {
  Work& w = *w_;
  if (w.begun - w.finished == w.windows.size())
    throw std::logic_error("a window begun before the one two before it is finished");
  Window& p = w.windows[w.begun++ % w.windows.size()];
  p.ifr1 = ifr1;
  p.ifr2 = ifr2;
  p.r = ImageResult{};
  p.r.natt = natt_;
  p.r.nfalt = nfalt_;
  p.r.nstat = nstat_;
  p.n = 0;
  p.sumsStarted = false;
  p.error = nullptr;
  p.firstJob = p.endJob = pool_ ? pool_->submitted() : 0;
  p.leftOut.fill(false);
  p.leaves = false;
  p.restartGradient();
  p.judged = false;
  if (ifr2 >= ifr1) judgeFrames(p);
  // A window that ends before it starts holds no frame to average.
  if (ifr2 < ifr1) {
    p.complete = false;
  } else if (cal_.perFrame()) {
    p.complete = placeWindow(p);
  } else {
    startSums(p);  // the frames are added as they are read
    try {
      p.complete = plainWindow(p);
    } catch (...) {
      p.complete = false;
      p.error = std::current_exception();  // comes out of finishWindow
    }
  }
}

ImageResult Synthesizer::finishWindow(UvGrid& mapa, UvGrid& mapb) {
  Work& w = *w_;
  if (w.finished == w.begun) throw std::logic_error("a window finished that was not begun");
  Window& p = w.windows[w.finished++ % w.windows.size()];
  if (p.error) failWindow(p);
  startSums(p);
  if (cal_.perFrame()) collectSolves(p);
  if (cal_.perFrame()) composeHealth(p, lastHealth_);
  if (cal_.perFrame() && leaveOut_ && p.complete) placeAgainLeavingOut(p);
  ImageResult& r = p.r;
  resetGrids(mapa, mapb);
  // The sums so far go to the caller's grids, divided by `n` at the end of a window.
  auto deliver = [&](float n) { sums_->deliver(cal_.appliesGains(), n, mapa, mapb); };
  // A window that met a frame without valid data ended there, with the sums of the
  // frames done, not divided (a division by 1 is exact).
  if (!p.complete) {
    deliver(1.0f);
    r.nfrmst = 1;
    return r;
  }
  r.msjst = msToPacked((p.mdjsts + p.mdjste) / 2);
  r.silentCalibration = cal_.perFrame() && lastSilent_;
  if (cal_.perFrame() && keepQuality_) r.quality = lastQuality_;
  r.gradientJumpDeg = p.gradientJump;
  if (!cal_.perFrame())
    composeHealth(p, health_->judge(integrator_.antennaStatus(), {}, p.judged ? p.span.noise : AntennaHealth::kNotJudged));
  if (leaveOut_) leaveOutOfWindow(p);
  deliver(static_cast<float>(int64_t{p.ifr2} - p.ifr1 + 1));
  return r;
}

void Synthesizer::startSums(Window& p) {
  if (p.sumsStarted) return;
  sums_->start();
  p.sumsStarted = true;
}

void Synthesizer::noteWindowEdges(int32_t f, Window& p) {
  Work& w = *w_;
  if (f == p.ifr1) {
    p.mdjsts = packedToMs(w.jsts);
    p.r.jsts = w.jsts;
  }
  if (f == p.ifr2) {
    p.mdjste = packedToMs(w.jste);
    p.r.jste = w.jste;
  }
}

bool Synthesizer::plainWindow(Window& p) {
  Work& w = *w_;
  const bool gains = cal_.appliesGains();
  if (cal_.mode == CalMode::Fixed) toCalib(icald34_, w.calib); // the same for every frame
  health_->start();
  for (int32_t f = p.ifr1;; ++f) {
    // Without gain correction a frame's grid is added to the sums as it is placed.
    w.nframe = gains ? gridFrame<false>(f, p.r, w.gainWork) : gridFrame<true>(f, p.r, w.gainWork);
    if (w.nframe == 0) return false;
    health_->addRaw(integrator_.reader().words());
    noteWindowEdges(f, p);
    if (gains) applyGains(w.gainWork);
    if (f == p.ifr2) return true; // no overflow past the largest frame number
  }
}

// Per-frame calibration in two passes. First (here), in frame order on this thread,
// every frame is read and placed and its block calibration asked for: from the cache,
// in line, or as a job for the pool. Then (collectSolves), once the pool has solved
// the jobs, each frame is corrected by its solution and added, in frame order; the
// messages of the solves go where the solves in line would have printed them. A
// window longer than kSolveBatch frames goes in turns; a shorter one is collected by
// finishWindow, so that the next window can be placed first.
bool Synthesizer::placeWindow(Window& p) {
  try {
    for (int32_t f = p.ifr1;; ++f) {
      WindowFrame& e = p.frames[p.n];
      if (gridFrame<false>(f, p.r, e.values) == 0) break;
      ++p.n;
      noteWindowEdges(f, p);
      requestCalibration(f, keepQuality_ && f == p.ifr2, f == p.ifr2, e, p);
      if (f == p.ifr2) {
        p.endJob = pool_->submitted();
        return true;
      }
      if (p.n == kSolveBatch) {
        p.endJob = pool_->submitted();
        startSums(p);
        collectSolves(p);
      }
    }
  } catch (...) {
    // A frame that could not be read (or a solve of an earlier turn that failed): it
    // comes out of finishWindow, after the messages of the solves asked for so far.
    p.error = std::current_exception();
  }
  p.endJob = pool_->submitted();
  return false;
}

void Synthesizer::failWindow(Window& p) {
  if (pool_) {
    for (std::size_t j = p.firstJob; j < p.endJob; ++j) pool_->waitFor(j);
    spliceSolveMessages(p.firstJob, p.endJob, false);
  }
  std::rethrow_exception(p.error);
}

// The waiting frames corrected by their solutions and added to the window sums, each
// as soon as its solve is done (the other threads go on with later ones); then the
// messages of the solves put in place. A solve that failed ends it there, with the
// messages up to its own.
void Synthesizer::collectSolves(Window& p) {
  Work& w = *w_;
  for (std::size_t k = 0; k < p.n; ++k) {
    WindowFrame& e = p.frames[k];
    if (e.job >= 0) {
      const auto j = static_cast<std::size_t>(e.job);
      pool_->waitFor(j);
      if (pool_->job(j).error) {
        spliceSolveMessages(p.firstJob, j + 1, true);
        p.firstJob = p.endJob;  // the rest are dropped with what followed
        std::rethrow_exception(pool_->job(j).error);
      }
      takeSolved(e.slot, pool_->job(j));
    } else if (e.quality) {
      lastQuality_ = e.lineQuality;
    }
    if (e.last) checkedImage(e);
    lastSilent_ = w.cache.silent(e.slot);
    icald34_ = w.cache.solution(e.slot);
    const CalSolution& applied = followGradient(p, lastSilent_);
    if (e.job >= 0 && SolvePool::kCorrects && !alignGradient_) {
      addCorrected(e.values);  // corrected by the pool
      continue;
    }
    toCalib(applied, w.calib);
    applyGains(e.values);
  }
  p.n = 0;
  spliceSolveMessages(p.firstJob, p.endJob, false);
  p.firstJob = p.endJob;
}

const CalSolution& Synthesizer::followGradient(Window& p, bool silent) {
  // A block without signal tells no gradient; without the quality kept (PLANES) nor
  // the alignment nothing asks for it.
  if (silent || !(keepQuality_ || alignGradient_)) return icald34_;
  if (!p.gradientSeen) {
    p.gradientFirst = p.gradientLast = w_->aligned = icald34_;
    p.gradientSeen = true;
    return icald34_;
  }
  const float step = static_cast<float>(gradientChange(p.gradientLast, icald34_).largest());
  p.gradientJump = std::max(p.gradientJump, step);
  p.gradientLast = icald34_;
  if (!alignGradient_) return icald34_;
  CalSolution& aligned = w_->aligned;
  const CalSolution before = aligned;  // the solution the frame before was corrected with
  aligned = icald34_;
  removeGradient(aligned, gradientChange(p.gradientFirst, icald34_));
  // A block solved into another minimum (its spacing-1 rows without weight, the
  // walk's start far off) differs from its neighbour by more than any gradient: the
  // frame takes its neighbour's solution.
  if (phaseRmsDeg(aligned, before) > kNeighbourRmsDeg) aligned = before;
  return aligned;
}

void Synthesizer::spliceSolveMessages(std::size_t from, std::size_t upTo, bool cut) {
  Work& w = *w_;
  if (cut) sink_.truncateAt(w.jobMark[(upTo - 1) % kPoolJobs]);
  for (std::size_t j = from; j < upTo; ++j) sink_.insertAt(w.jobMark[j % kPoolJobs], pool_->job(j).messages);
  pool_->release(upTo);
}

// Leaving unhealthy antennas out: those the window leaves out are out of use for a
// block's solve, and the image's check (the last block) takes its fits' figures.
void Synthesizer::leaveOutOfSolve(SolveJob& job, bool windowEnd, const Window& p) const {
  const bool leaving = leaveOut_ && cal_.perFrame();
  job.figures = leaving && windowEnd;
  job.leaveOut = leaving && p.leaves;
  if (!job.leaveOut) return;
  job.status = integrator_.antennaStatus();
  for (std::size_t a = 0; a < p.leftOut.size(); ++a)
    if (p.leftOut[a]) job.status[a] = 1;
}

// The check of the window's last frame's block, with the residual test on its fits
// when they were worked out for it: an antenna failing it in this image's fit and in
// the one before (a single short block's fit stands out now and then on a healthy day).
void Synthesizer::checkedImage(const WindowFrame& e) {
  lastHealth_ = e.health;
  if (e.job < 0 || !pool_->job(static_cast<std::size_t>(e.job)).figures) return;
  const BlockSolver::FitResidualFigures& fit = pool_->job(static_cast<std::size_t>(e.job)).fit;
  health_->judgeResidual(integrator_.antennaStatus(), {std::span<const float>(fit[0]), std::span<const float>(fit[1])},
                         lastHealth_, true);
}

// Per-frame calibration, leaving unhealthy antennas out: when the image's check found
// antennas, its window once more, every block solved without them and their cells
// blank. What this pass prints is dropped (the first said it all), and the image
// keeps the first pass's verdict.
void Synthesizer::placeAgainLeavingOut(Window& p) {
  const std::array<bool, kAnt> found = unhealthyOf(p.r.health);
  bool more = false;
  for (std::size_t a = 0; a < found.size(); ++a) more = more || (found[a] && !p.leftOut[a]);
  if (!more) return;
  const HealthResult kept = p.r.health;
  // A window begun ahead asked for its blocks before these were solved again: it is
  // dropped, to be begun afresh after this one.
  dropWindowAhead();
  for (std::size_t a = 0; a < found.size(); ++a) p.leftOut[a] = p.leftOut[a] || found[a];
  p.leaves = true;
  const std::size_t mark = sink_.mark();
  p.sumsStarted = false;
  startSums(p);
  p.n = 0;
  p.restartGradient();
  p.firstJob = p.endJob = pool_->submitted();
  p.complete = placeWindow(p);
  if (p.error) failWindow(p);
  collectSolves(p);
  sink_.truncateAt(mark);
  p.r.health = kept;
}

// Fixed calibration and none: the antennas found unhealthy in the window, and those
// left out of the run, cleared from the window sums; every mode: r.flagged.
void Synthesizer::leaveOutOfWindow(Window& p) {
  if (!cal_.perFrame() && (runLeaves_ || p.leaves || p.r.health.anyUnhealthy())) {
    const std::array<bool, kAnt> found = unhealthyOf(p.r.health);
    for (std::size_t a = 0; a < found.size(); ++a) p.leftOut[a] = p.leftOut[a] || found[a] || runLeftOut_[a];
    clearWindowSums(p.leftOut);
  }
  p.r.flagged = p.leftOut;
}

void Synthesizer::dropWindowAhead() {
  Work& w = *w_;
  if (w.begun == w.finished) return;
  Window& q = w.windows[w.finished % w.windows.size()];
  // Its solves finish (they correct its frames in place), and are forgotten with
  // every block it claimed, so that it asks for them again.
  for (std::size_t j = q.firstJob; j < q.endJob; ++j) pool_->waitFor(j);
  pool_->release(q.endJob);
  for (std::size_t k = 0; k < q.n; ++k)
    if (q.frames[k].claimed) w.cache.forget(q.frames[k].slot);
  --w.begun;
}

bool Synthesizer::windowAhead() const { return w_->begun > w_->finished; }

void Synthesizer::takeSolved(uint32_t slot, const SolveJob& job) {
  Work& w = *w_;
  w.cache.put(slot, job.icald, !job.hadSignal);
  if (job.quality) lastQuality_ = job.q;
}

void Synthesizer::applyGains(kernels::GainWork& g) {
  Work& w = *w_;
#if defined(__SSE2__)
  // A per-frame solution serves one frame: its plan is formed on the way, not stored.
  if (cal_.perFrame()) {
    kernels::correctCellsFromSolution(w.calib, g);
    addCorrected(g);
    return;
  }
#endif
  if (!w.planValid || w.planned != w.calib) {
    auto compact = [](int u, int v) { return static_cast<std::size_t>(uvcells::compactIndex(u, v)); };
    kernels::planGains(w.calib, compact, w.plan);
    w.planned = w.calib;
    w.planValid = true;
  }
  kernels::correctCells(w.plan, g);
  addCorrected(g);
}

void Synthesizer::addCorrected(const kernels::GainWork& g) { sums_->addCorrected(g); }

} // namespace lum
