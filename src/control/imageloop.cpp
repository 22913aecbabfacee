#include "control/imageloop.h"

#include <algorithm>
#include <ostream>

#include "common/interrupt.h"
#include "control/stages.h"
#include "synthesis/uvcmpr.h"

namespace lum {

void ImageLoop::beginImage(int k, Stages& st, MessageSink::Hold& hold, bool first) {
  section_[k % 2] = st.sink.mark();
  progress_.before(k, st.out);
  // Nothing waits before it: the progress line goes out now.
  if (first) hold.releaseTo(st.sink.mark());
  if (k == 1) testPoint("first-image");
  const int32_t c = plan_.centre(k);
  st.synthesizer.beginWindow(c - plan_.halfWindow, c + plan_.halfWindow);
  begun_ = k;
}

void ImageLoop::finishImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec) {
  rec.result = st.synthesizer.finishWindow(mapa, mapb);
  if (rec.result.good()) {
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
  const bool ahead = st.synthesizer.readsAhead(plan_.framesPerImage, plan_.increment);
  progress_ = Progress(n);
  begun_ = 0;
  // Every image's progress line and messages are held and go out in schedule order
  // once it is finished: those of an image begun ahead wait for the one before.
  MessageSink::Hold hold(st.sink);
  int current = 1;  // the image being finished; one begun beyond it is dropped on an error
  ImageRecord rec;
  try {
    stopIfAsked();
    beginImage(1, st, hold, true);
    for (int k = 1; k <= n; current = ++k) {
      Progress before = progress_;
      if (ahead && k < n) beginImage(k + 1, st, hold, false);
      finishImage(k, st, mapa, mapb, rec);
      if (begun_ > k && !st.synthesizer.windowAhead()) {
        // The synthesis dropped the image begun ahead: it is begun again after this one.
        st.sink.truncateAt(section_[(k + 1) % 2]);
        progress_ = before;
        begun_ = k;
      }
      hold.releaseTo(begun_ > k ? section_[(k + 1) % 2] : st.sink.mark());
      if (!take(k, rec)) {
        if (begun_ > k) st.sink.truncateAt(section_[(k + 1) % 2]);
        return false;
      }
      if (k == n) break;
      stopIfAsked();
      if (begun_ == k) {
        current = k + 1;
        beginImage(k + 1, st, hold, true);
      }
    }
  } catch (...) {
    if (begun_ > current) st.sink.truncateAt(section_[begun_ % 2]);
    throw;
  }
  return true;
}

} // namespace lum
