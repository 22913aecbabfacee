#include "control/imageloop.h"

#include <algorithm>
#include <ostream>

#include "common/interrupt.h"
#include "control/stages.h"
#include "synthesis/uvcmpr.h"

namespace lum {

void ImageLoop::processImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec) {
  const int32_t c = plan_.centre(k);
  const int32_t half = plan_.halfWindow;
  rec.result = st.synthesizer.suv34(c - half, c + half, mapa, mapb);
  if (rec.result.good()) {
    if (plan_.dump) rec.solution = st.synthesizer.solution();
    uvcmpr(mapa, mapb, store_.plane(1, k), store_.plane(2, k));
  } else {
    std::fill_n(store_.plane(1, k), kPlaneSize, 0.0f);
    std::fill_n(store_.plane(2, k), kPlaneSize, 0.0f);
  }
}

bool ImageLoop::run(Stages& st, UvGrid& mapa, UvGrid& mapb, std::ostream& out, const Take& take) {
  Progress progress(plan_.images);
  ImageRecord rec;
  for (int k = 1; k <= plan_.images; ++k) {
    stopIfAsked();
    progress.before(k, out);
    if (k == 1) testPoint("first-image");
    processImage(k, st, mapa, mapb, rec);
    if (!take(k, rec)) return false;
  }
  return true;
}

} // namespace lum
