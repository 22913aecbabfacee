// The image loop over the schedule, on one thread: every image's frames are read,
// calibrated, gridded and stored in schedule order, and its progress line and
// messages written before the next one's. Only the block solves of per-frame
// calibration run on several threads (inside the synthesis), as pure functions whose
// results come back in order, so the output is the same for any number of threads.
// With per-frame calibration the next image's frames are read, and its solves handed
// on, before this one is finished (its messages held until then), so that the pool
// solves while this thread reads; on any number of threads alike.
#pragma once

#include <cstddef>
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
  // The image begun beyond the one being finished, with its state. Its progress line
  // and messages are held behind those of the image before it: they go out after
  // them, or are dropped with the window.
  struct WindowAhead {
    enum class State {
      None,     // no image begun ahead: the next is begun once this one is out
      Solving,  // begun: its frames read and its solves handed to the pool
      Dropped,  // dropped by the synthesis on finishing the one before: begun again
    };
    State state = State::None;
    std::size_t messages = 0;  // the mark where its progress line and messages start
    Progress progress{0};      // the progress lines as they stood before its own
  };

  // Image k begun with nothing waiting before it: its progress line goes out at once.
  void beginNow(int k, Stages& st, MessageSink::Hold& hold);
  // Image k begun ahead of the one being finished, its messages held behind it.
  void beginAhead(int k, Stages& st);
  // Image k's frames read and their solves handed to the pool.
  void beginWindow(int k, Stages& st);
  // The window begun ahead, once the one before is finished: dropped (its messages
  // and progress line undone) when the synthesis no longer holds it.
  void settleAhead(Stages& st);
  // Image k synthesized into its record and its planes (its uv data when good, zeros
  // when skipped: the store is not cleared beforehand).
  void finishImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec);

  const RunPlan& plan_;
  ProductStore& store_;
  Progress progress_{0};
  WindowAhead ahead_;
};

} // namespace lum
