// The schedule of image centres of a run and the progress lines of its image loop.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/calmode.h"
#include "common/rundir.h"
#include "control/runparams.h"
#include "fitsout/products.h"

namespace lum {

// The number of threads `requested` stands for: itself, or for 0 (the default) the
// cores this process may run on (at least 1).
int resolveThreads(int requested);

// One run's share of a request longer than the 600-image limit: image centres
// firstCentre, firstCentre + increment, ... lastCentre.
struct SchedulePart {
  int32_t firstCentre = 0, lastCentre = 0;
  int images = 0;
  std::vector<std::string> rawFiles;  // what a run of this part reads (as RunPlan::rawFiles)
};

// The run resolved once, from the run parameters with their frame numbers set:
// what it calibrates, which images it makes, which frames and files it reads and
// which files it writes. The run, its image loop and the check read it; the check
// publishes it whole.
struct RunPlan {
  static constexpr int kMaxListedParts = 1000;

  Calibration calibration;
  // The request: n = (NDFR2 - NDFR1 + IMINC) / IMINC centres NDFR1 + (k - 1) * IMINC,
  // in 64 bits (frame numbers near the 32-bit limits must not overflow); 0 for an
  // empty schedule or IMINC < 1. The run makes the first 600.
  int64_t imagesRequested = 0;
  int images = 0;               // scheduled
  int32_t firstCentre = 0, increment = 0, lastCentre = 0;
  int32_t halfWindow = 0;       // IMAVG / 2: an image averages centre - half .. centre + half
  int32_t framesPerImage = 0;   // 2 * halfWindow + 1
  // Frames read before and after a centre: the window, and in the per-frame
  // modes the calibration block of its first and of its last frame.
  int32_t readBefore = 0, readAfter = 0;
  int32_t calFirst = 0, calLast = 0;      // the single calibration's interval (fixed mode)
  // The whole request in runs of at most 600 images, this run's first (at most
  // kMaxListedParts listed; partsCut when the request holds more).
  std::vector<SchedulePart> parts;
  bool partsCut = false;
  std::string productPrefix;              // OUTF up to its first blank
  std::vector<std::string> products;      // the two product names; none when skipped
  bool dump = false;                      // calib.dat is written
  std::vector<std::string> rawFiles;      // the event-data file, or the series files read
  int threads = 1;                        // resolved: never 0

  // Centre of image k (1-based, k <= images).
  int32_t centre(int k) const { return int32_t(int64_t(firstCentre) + int64_t(k - 1) * increment); }
};
// `threads` as asked for (0: every core); the plan holds the number resolved.
RunPlan planRun(const RunParams& p, const RunDir& dir, int threads);

// The line the run prints when the request reaches the 600-image limit.
void announceLimit(const RunPlan& plan, std::ostream& out);

// The time of day of a frame in time mode, as "hh:mm:ss JST"; empty when the
// tracking listing does not hold it (or in frame mode).
std::string frameTime(const RunParams& p, const RunDir& dir, int32_t frame);

// The progress lines of the image loop: before image k of n, one line each time
// the percentage reaches the next tenth.
class Progress {
 public:
  explicit Progress(int n) : n_(n) {}
  void before(int k, std::ostream& out);

 private:
  int n_;
  int threshold_ = 10;
};

} // namespace lum
