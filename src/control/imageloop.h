// The image loop over the schedule, on one thread or several. Each thread owns the
// stages of its share (reader, integration, calibration, synthesis, uv grids); the
// product store is shared, each image writing only its own planes. Whatever the
// number of threads, the images are handed on in schedule order with the messages
// the single-threaded loop prints for them, in the same order, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "calib/rdcl34.h"
#include "common/rundir.h"
#include "control/runparams.h"
#include "control/schedule.h"
#include "fitsout/products.h"
#include "synthesis/grid.h"
#include "synthesis/suv34.h"

namespace lum {

struct Stages;

// One image of the schedule once processed: its result, the calibration record it
// dumps when good, and where its messages lie in its worker's buffer.
struct ImageRecord {
  ImageResult result;
  CalSolution solution{};
  std::size_t msgBegin = 0, msgEnd = 0;
  bool done = false;
};

// What the loop works on: the run, its schedule of image centres and the store.
struct LoopSetup {
  const RunParams& params;
  const RunDir& dir;
  const AntennaStatus& nantst;
  const std::array<int32_t, kMaxPlanes>& centres;
  int n = 0;          // scheduled images
  bool dump = false;  // keep each good image's calibration record
  int threads = 1;    // 0: the cores the process may use
  bool keepQuality = false;  // hand back each per-frame solution's quality
};

// The number of threads `requested` stands for: itself, or for 0 the cores this
// process may run on (at least 1).
int resolveThreads(int requested);

// The threads a loop over `images` images uses for `requested` threads: each
// share holds at least kMinShare images.
inline constexpr int kMinShare = 4;
int threadsFor(int requested, int images);

class ImageLoop {
 public:
  // Called in schedule order on the calling thread once image k's progress line and
  // messages are out; false ends the loop.
  using Take = std::function<bool(int k, const ImageRecord& rec)>;

  ImageLoop(const LoopSetup& setup, ProductStore& store);
  ~ImageLoop();
  ImageLoop(const ImageLoop&) = delete;
  ImageLoop& operator=(const ImageLoop&) = delete;

  // Images 1..n: the first share on `main` (the stages of the single calibration,
  // with the grids mapa / mapb), the others on threads of their own. Progress lines
  // and messages go to `out`. Returns false when `take` did; a stop request
  // (Stopped) or an error of an image leaves as the single-threaded loop would, the
  // images before it handed on.
  bool run(Stages& main, UvGrid& mapa, UvGrid& mapb, std::ostream& out, const Take& take);

  int threadsUsed() const { return used_; }
  // Shares whose replay did not reach the course of the share before, processed
  // again after it (the loop then gains nothing from their threads).
  int sharesProcessedAgain() const { return again_; }

 private:
  class Worker;

  // The first frame of image k's window.
  int32_t firstFrame(int k) const;
  // The first image a share starting at image `first` replays.
  int replayStart(int first) const;
  // Images first..last in order: each processed on `w` unless done ahead, its
  // progress line and messages written, then handed to `take`.
  bool emit(Worker& w, int first, int last, Progress& progress, std::ostream& out,
            const Take& take);

  LoopSetup setup_;
  ProductStore& store_;
  std::vector<ImageRecord> records_;
  int used_ = 1;
  int again_ = 0;
};

} // namespace lum
