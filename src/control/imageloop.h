// The image loop over the schedule, on one thread: every image's frames are read,
// calibrated, gridded and stored in schedule order, and its progress line and
// messages written before the next one's. Only the block solves of per-frame
// calibration run on several threads (inside the synthesis), as pure functions whose
// results come back in order, so the output is the same for any number of threads.
// With per-frame calibration the next image's frames are read, and its solves handed
// on, before this one is finished (its messages held until then), so that the pool
// solves while this thread reads; on any number of threads alike.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "calib/rdcl34.h"
#include "common/messagesink.h"
#include "control/schedule.h"
#include "fitsout/products.h"
#include "synthesis/grid.h"
#include "synthesis/suv34.h"

namespace lum {

struct Stages;

// One image of the schedule once processed: its result and the calibration record it
// dumps when good.
struct ImageRecord {
  ImageResult result;
  CalSolution solution{};
};

class ImageLoop {
 public:
  // Called for image k once its progress line and messages are out; false ends the
  // loop.
  using Take = std::function<bool(int k, const ImageRecord& rec)>;

  ImageLoop(const RunPlan& plan, ProductStore& store) : plan_(plan), store_(store) {}

  // The plan's images on the stages `st` with the grids mapa / mapb; progress lines
  // and the stages' messages go through the stages' sink, image by image. Returns
  // false when `take` did; a stop request (Stopped) or an error of an image leaves
  // after that image's progress line and messages.
  bool run(Stages& st, UvGrid& mapa, UvGrid& mapb, const Take& take);

 private:
  // Image k's progress line, and its frames read and their solves handed to the pool;
  // `first`: no image waits before it, so its progress line goes out at once.
  void beginImage(int k, Stages& st, MessageSink::Hold& hold, bool first);
  // Image k synthesized into its record and its planes (its uv data when good, zeros
  // when skipped: the store is not cleared beforehand).
  void finishImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec);

  const RunPlan& plan_;
  ProductStore& store_;
  Progress progress_{0};
  int begun_ = 0;                          // the last image begun
  std::array<std::size_t, 2> section_{};   // the mark where image k's messages start, by k mod 2
};

} // namespace lum
