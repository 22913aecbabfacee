// Snapshot synthesis of one image time (suv34): the frames of a window gridded,
// gain-corrected and averaged.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "calib/health.h"
#include "calib/healthtimeline.h"
#include "calib/rdcl34.h"
#include "common/calmode.h"
#include "common/calquality.h"
#include "common/messagesink.h"
#include "rawdata/rddat34.h"
#include "synthesis/grid.h"
#include "synthesis/solvepool.h"

namespace lum {

namespace kernels {
struct GainWork;
}
class BlockSums;
class WindowSums;

// The result of one image time: its date and mid time, the stamp fields of the last
// valid frame gridded in this run (attenuation, altitude flag) and the status of the
// last frame read, and whether every frame of the window had valid data.
struct ImageResult {
  int32_t ndjst = 0, msjst = 0;
  int32_t natt = 0, nfalt = 0, nstat = 0;
  int32_t nfrmst = 0;  // 0 good, 1 a frame of the window had no valid data
  int32_t jsts = 0, jste = 0;  // good window: start of its first, end of its last frame (hhmmssmmm)
  bool silentCalibration = false;  // per-frame: the last frame's block carried no signal
  CalQuality quality;  // per-frame, when kept: the quality of the last frame's solution
                       // (no fit recorded when that block was solved without it)
  // The antenna health check of the window: the figures of its frames (fixed
  // calibration and none) or of the block of its last frame (per-frame; not judged
  // when that block was solved before or not from running sums); the antennas
  // failing: those bad in one of the window's frames (watchHealth), and those that
  // the frames could not judge and the block check finds.
  HealthResult health;
  // Per-frame calibration: the largest change of the free phase gradient (either arm,
  // degrees per basic spacing) between the blocks of consecutive frames of the window;
  // 0 in the other modes and for a window of one frame.
  float gradientJumpDeg = 0.0f;
  // With the antennas left out (leaveOutUnhealthy): those left out of this image
  // (found by its health check; fixed calibration: also those left out of the
  // single calibration).
  std::array<bool, kAnt> flagged{};
  bool good() const { return nfrmst == 0; }
};

class Synthesizer {
 public:
  // sink: the stream the stages' messages go through (the solves' messages are put
  // in it where a solve in line would have printed them). threads: the threads that
  // solve the blocks of per-frame calibration, this one included; order: the order in
  // which the pool takes its jobs up (shuffled only to show that nothing depends on it).
  Synthesizer(FrameIntegrator& integrator, BlockCalibrator& calibrator, Calibration cal,
              MessageSink& sink, int threads = 1, JobOrder order = JobOrder::AsFilled);
  ~Synthesizer();
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // Per-frame calibration: whether the quality of the solution of each window's
  // last frame, and the window's gradientJumpDeg, are worked out and handed back
  // with the image (off by default).
  void keepQuality(bool keep) { keepQuality_ = keep; }

  // Per-frame calibration: each block's solution is turned to the free phase gradient
  // of the window's first block before its frame is corrected, so that every frame of
  // the window is shifted alike (off by default: each frame by its own block's).
  void alignGradient(bool on) { alignGradient_ = on; }

  // The solution applied to every frame in fixed calibration.
  void setFixedSolution(const CalSolution& icald34) { icald34_ = icald34; }

  // Every antenna the health check of an image finds unhealthy is left out of that
  // image, as an antenna out of use is: its cells blank in every frame of the window
  // and, per-frame, every block of the window solved again without it (fixed: see
  // leaveOut). Off by default (the antennas are only reported). Nothing changes in
  // an image where nothing is found. Set before the first window.
  void leaveOutUnhealthy(bool on);
  // The window's frames judged one by one (HealthTimeline) with `reader`, a reader of
  // the run's raw file for this alone; without it only the block check is made.
  void watchHealth(FrameReader& reader);
  // Fixed calibration: antennas left out of the whole run (found unhealthy in the
  // single calibration's frames, which was solved without them).
  void leaveOut(const std::array<bool, kAnt>& antennas) {
    runLeftOut_ = antennas;
    runLeaves_ = std::find(antennas.begin(), antennas.end(), true) != antennas.end();
  }
  // The solution of the last frame calibrated (per-frame calibration), the fixed
  // solution, or zeros without gain correction: the record of calib.dat.
  const CalSolution& solution() const { return icald34_; }

  // suv34: the frames ifr1..ifr2 gridded, gain-corrected as the calibration mode says,
  // averaged into mapa / mapb.
  //
  // Only the 3135 cells that can hold data are ever written. A grid is cleared in full
  // the first time it is handed in (by address); afterwards only those cells are reset,
  // so a caller must not write other cells of mapa / mapb between calls.
  // In per-frame calibration the block calibration of a frame is kept for the run and
  // reused by every later window containing that frame. The block solves run on the
  // pool; everything else (reading, block sums, the cache, gridding, messages) here,
  // in frame order, so the result is the same for any number of threads.
  // The blocks of neighbouring frames are integrated as running sums of the frames'
  // words (exact integer sums for any block length a run file allows; up to 256
  // frames the single-precision sums of rddat34 are exact too, so the means are its
  // means; beyond, the exact sums round once to single precision, where rddat34's
  // round at every frame):
  // each frame is read once per run of neighbouring blocks, and its reader messages
  // appear once for it rather than once per block.
  // The messages of the window are held (in sink) until it is finished.
  ImageResult suv34(int32_t ifr1, int32_t ifr2, UvGrid& mapa, UvGrid& mapb);

  // suv34 in two halves, so that the frames of the next window can be read and its
  // solves handed to the pool while the pool still solves this one's. beginWindow
  // reads and places the frames of ifr1..ifr2 and asks for their calibrations (an
  // error reading them comes out of finishWindow); finishWindow takes the windows in
  // the order begun, adds their frames and gives their result. The caller holds the
  // sink from a window's beginning to its end (suv34 does).
  void beginWindow(int32_t ifr1, int32_t ifr2);
  ImageResult finishWindow(UvGrid& mapa, UvGrid& mapb);
  // Whether windows of `frames` frames, `increment` frames apart, may be begun one
  // ahead: a window is begun before the one before it is finished (per-frame
  // calibration, windows short enough to be solved in one turn). Otherwise each
  // window is finished before the next begins.
  bool readsAhead(int32_t frames, int32_t increment) const;
  // Whether a window is begun and not finished. A window finished while the next was
  // begun ahead may drop that one (with --auto-flag, a window made again without
  // antennas found unhealthy): it must then be begun again.
  bool windowAhead() const;

 private:
  struct Work; // CORC/CORS of one frame, one-frame grids, ICALDC, CALIB, calibration cache

  struct WindowFrame;  // a placed frame of the window waiting for its calibration
  struct Window;       // a window begun and not yet finished

  // The block calibration of centre frame f asked for: from the cache, solved in
  // line, or as a job for the pool; `e` notes which. With `quality`, the solution's
  // quality is kept with it; with `windowEnd` (the window's last frame), the health check
  // of its block.
  void requestCalibration(int32_t f, bool quality, bool windowEnd, WindowFrame& e, const Window& p);
  // The health check of the block last integrated by running sums (noise: as
  // HealthCheck::judge takes it).
  HealthResult blockHealth(float noise);
  // Leaving unhealthy antennas out: the cells of the antennas `left` in a frame's
  // values blanked; those antennas' window sums cleared; the image's check with its
  // residual test; a per-frame window made again without the antennas found; the
  // window's outcome.
  void blankCells(const std::array<bool, kAnt>& left, kernels::GainWork& g) const;
  void clearWindowSums(const std::array<bool, kAnt>& left);
  void leaveOutOfSolve(SolveJob& job, bool windowEnd, const Window& p) const;
  void checkedImage(const WindowFrame& e);
  void placeAgainLeavingOut(Window& p);
  void judgeFrames(Window& p);
  void composeHealth(Window& p, const HealthResult& block);
  int32_t cleanBlock(int32_t f, const Window& p, int64_t& first, int64_t& last) const;
  void leaveOutOfWindow(Window& p);
  // The window begun ahead, if any, dropped: its solves waited for and forgotten with
  // the blocks it claimed; it is the next to begin.
  void dropWindowAhead();
  // A solved job's solution into cache slot `slot`.
  void takeSolved(uint32_t slot, const SolveJob& job);
  // The window's frames ifr1..ifr2 without block calibration (fixed, none), or with
  // it; false when a frame had no valid data.
  bool plainWindow(Window& p);
  // Per-frame calibration: the frames placed and their calibrations asked for.
  bool placeWindow(Window& p);
  // The window's waiting frames corrected by their solutions and added, their solves'
  // messages put in place.
  void collectSolves(Window& p);
  // The window's free gradient followed from block to block (the largest change kept);
  // the solution to correct the frame with: icald34_, or with alignGradient_ icald34_
  // turned to the gradient of the window's first block.
  const CalSolution& followGradient(Window& p, bool silent);
  // A window whose frames could not be read: the messages of its solves, then the error.
  [[noreturn]] void failWindow(Window& p);
  // The messages of jobs from..upTo-1 put where their solves in line would have
  // printed them (with `cut`, what was collected after the last one's place dropped).
  void spliceSolveMessages(std::size_t from, std::size_t upTo, bool cut);
  void noteWindowEdges(int32_t f, Window& p);
  // The window sums set to 0 the first time the window adds to them.
  void startSums(Window& p);
  void resetGrids(UvGrid& mapa, UvGrid& mapb);
  // A frame's values on the plan's cells (g) corrected by the current solution and
  // added to the window sums.
  void applyGains(kernels::GainWork& g);
  // Corrected values added to the window sums.
  void addCorrected(const kernels::GainWork& g);
  void feedThePlan();
  // Frame f alone, onto the plan's cells in `into` (the placement of the gridding), or
  // with kAdd added onto the window sums; returns the number of valid frames, 0 or 1.
  template <bool kAdd>
  int32_t gridFrame(int32_t f, ImageResult& r, kernels::GainWork& into);

  FrameIntegrator& integrator_;
  BlockCalibrator& calibrator_;
  Calibration cal_;
  MessageSink& sink_;
  std::unique_ptr<SolvePool> pool_;  // per-frame calibration only
  CalSolution icald34_{};
  bool lastSilent_ = false;  // the block of the last solution carried no signal
  bool keepQuality_ = false;
  bool alignGradient_ = false;
  CalQuality lastQuality_;   // of the last block solved with its quality
  HealthResult lastHealth_;  // of the block of the last window's last frame
  int32_t natt_ = 0, nfalt_ = 0, nstat_ = 0; // stamp fields carried from image to image
  std::unique_ptr<Work> w_;
  std::unique_ptr<HealthCheck> health_;
  std::unique_ptr<HealthTimeline> timeline_;  // with watchHealth
  std::unique_ptr<BlockSums> blockSums_;  // the running sums of the calibration blocks
  std::unique_ptr<WindowSums> sums_;      // the sums of the window in hand
  bool leaveOut_ = false;                // leave the antennas found unhealthy out
  std::array<bool, kAnt> runLeftOut_{};  // fixed: left out of the whole run
  bool runLeaves_ = false;               // any antenna in runLeftOut_
  const UvGrid* clearedA_ = nullptr; // grids known to be zero outside the 3135 cells
  const UvGrid* clearedB_ = nullptr;
};

} // namespace lum
