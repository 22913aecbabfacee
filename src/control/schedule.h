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

// The number of image centres asked for, before the 600-image limit:
// (NDFR2 - NDFR1 + IMINC) / IMINC in 64 bits (frame numbers near the 32-bit
// limits must not overflow), truncated toward zero. Needs IMINC > 0.
inline int64_t requestedImages(int32_t ndfr1, int32_t ndfr2, int32_t iminc) {
  return (int64_t(ndfr2) - ndfr1 + iminc) / iminc;
}

// The schedule of image centres: n = (NDFR2 - NDFR1 + IMINC) / IMINC centres
// NDFR1 + (k - 1) * IMINC, at most 600 (the limit is announced on `out` once the
// 600th centre has been added). Needs IMINC > 0. Returns n (0 for an empty schedule).
int buildSchedule(int32_t ndfr1, int32_t ndfr2, int32_t iminc,
                  std::array<int32_t, kMaxPlanes>& iimg, std::ostream& out);

// The run resolved once, from the run parameters with their frame numbers set:
// what it calibrates, which images it makes, which frames and files it reads and
// which files it writes. The check reads it and publishes it whole.
struct RunPlan {
  Calibration calibration;
  int64_t imagesRequested = 0;  // before the 600-image limit; 0 for an empty schedule
  int images = 0;               // scheduled
  int32_t firstCentre = 0, increment = 0, lastCentre = 0;
  int32_t framesPerImage = 0;   // the window centre - IMAVG/2 .. centre + IMAVG/2
  // Frames read before and after a centre: the window, and in the per-frame
  // modes the calibration block of its first and of its last frame.
  int32_t readBefore = 0, readAfter = 0;
  int32_t calFirst = 0, calLast = 0;      // the single calibration's interval (fixed mode)
  std::vector<std::string> products;      // the two product names; none when skipped
  bool dump = false;                      // calib.dat is written
  std::vector<std::string> rawFiles;      // the event-data file, or the series files read
  int threads = 1;
};
RunPlan planRun(const RunParams& p, const RunDir& dir, int threads);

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
