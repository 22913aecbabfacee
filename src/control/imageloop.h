// The image loop over the schedule, on one thread: every image's frames are read,
// calibrated, gridded and stored in schedule order, and its progress line and
// messages written before the next one starts. Only the block solves of per-frame
// calibration run on several threads (inside the synthesis), as pure functions whose
// results come back in order, so the output is the same for any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "calib/rdcl34.h"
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

  // The plan's images on the stages `st` with the grids mapa / mapb; progress lines go to
  // `out` (the stages' messages go through their own sink, which forwards there).
  // Returns false when `take` did; a stop request (Stopped) or an error of an image
  // leaves after that image's progress line and messages.
  bool run(Stages& st, UvGrid& mapa, UvGrid& mapb, std::ostream& out, const Take& take);

 private:
  // Image k synthesized into its record and its planes (its uv data when good, zeros
  // when skipped: the store is not cleared beforehand).
  void processImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec);

  const RunPlan& plan_;
  ProductStore& store_;
};

} // namespace lum
