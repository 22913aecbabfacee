/*
 * Runs the schedule with at most two images in hand: while image k is finished, image k + 1 may
 * already be begun. Output is held in the sink and released up to a mark, so the text of the image
 * ahead can still be cut off. ahead_.state tells run whether the next image is under way or must
 * be begun.
 */
#include "control/imageloop.h"

#include <algorithm>
#include <ostream>

#include "common/interrupt.h"
#include "control/stages.h"
#include "synthesis/uvcmpr.h"

namespace lum {

void ImageLoop::beginNow(int k, Stages& st, MessageSink::Hold& hold) {
  progress_.before(k, st.out);
  hold.releaseTo(st.sink.mark());
  if (k == 1) testPoint("first-image");
  beginWindow(k, st);
}

void ImageLoop::beginAhead(int k, Stages& st) {
  // Mark and progress are saved before the progress line is written, so that going back to them
  // removes that line too.
  ahead_.messages = st.sink.mark();
  ahead_.progress = progress_;
  progress_.before(k, st.out);
  beginWindow(k, st);
  ahead_.state = WindowAhead::State::Solving;
}

void ImageLoop::beginWindow(int k, Stages& st) {
  const int32_t c = plan_.centre(k);
  st.synthesizer.beginWindow(c - plan_.halfWindow, c + plan_.halfWindow);
}

// Must follow finishWindow, which can drop the window ahead; progress_ goes back so that beginNow
// can write the same line again.
void ImageLoop::settleAhead(Stages& st) {
  if (ahead_.state != WindowAhead::State::Solving || st.synthesizer.windowAhead()) return;
  st.sink.truncateAt(ahead_.messages);
  progress_ = ahead_.progress;
  ahead_.state = WindowAhead::State::Dropped;
}

void ImageLoop::finishImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec) {
  rec.result = st.synthesizer.finishWindow(mapa, mapb);
  if (rec.result.good()) {
    // run reuses rec from image to image, so for a skipped image solution still holds an earlier
    // value.
    if (plan_.dump) rec.solution = st.synthesizer.solution();
    uvcmpr(mapa, mapb, store_.plane(1, k), store_.plane(2, k));
  } else {
    std::fill_n(store_.plane(1, k), kPlaneSize, 0.0f);
    std::fill_n(store_.plane(2, k), kPlaneSize, 0.0f);
  }
}

bool ImageLoop::run(Stages& st, UvGrid& mapa, UvGrid& mapb, const Take& take) {
  const int n = plan_.images;
  if (n == 0) return true;
  const bool readsAhead = st.synthesizer.readsAhead(plan_.framesPerImage, plan_.increment);
  progress_ = Progress(n);
  ahead_ = WindowAhead{};
  const auto solvingAhead = [&] { return ahead_.state == WindowAhead::State::Solving; };
  // Every image's progress line and messages are held and go out in schedule order
  // once it is finished: those of an image begun ahead wait for the one before.
  MessageSink::Hold hold(st.sink);
  ImageRecord rec;
  try {
    stopIfAsked();
    beginNow(1, st, hold);
    for (int k = 1; k <= n; ++k) {
      ahead_.state = WindowAhead::State::None;  // image k, begun ahead or not, is the one finished now
      if (readsAhead && k < n) beginAhead(k + 1, st);
      finishImage(k, st, mapa, mapb, rec);
      settleAhead(st);
      hold.releaseTo(solvingAhead() ? ahead_.messages : st.sink.mark());
      if (!take(k, rec)) {
        if (solvingAhead()) st.sink.truncateAt(ahead_.messages);
        return false;
      }
      if (k == n) break;
      // A stop here can leave a window already begun; the catch below cuts off its held text
      // before passing the exception on.
      stopIfAsked();
      if (!solvingAhead()) beginNow(k + 1, st, hold);
    }
  } catch (...) {
    if (solvingAhead()) st.sink.truncateAt(ahead_.messages);
    throw;
  }
  return true;
}

} // namespace lum
