#include "control/imageloop.h"

#include <sched.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "common/interrupt.h"
#include "control/stages.h"
#include "synthesis/uvcmpr.h"

namespace lum {

int resolveThreads(int requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void ImageLoop::processImage(int k, Stages& st, UvGrid& mapa, UvGrid& mapb, ImageRecord& rec) {
  const int32_t c = setup_.centres[static_cast<std::size_t>(k - 1)];
  const int32_t half = setup_.params.IMAVG / 2;
  rec.result = st.synthesizer.suv34(c - half, c + half, mapa, mapb);
  if (rec.result.good()) {
    if (setup_.dump) rec.solution = st.synthesizer.solution();
    uvcmpr(mapa, mapb, store_.plane(1, k), store_.plane(2, k));
  } else {
    std::fill_n(store_.plane(1, k), kPlaneSize, 0.0f);
    std::fill_n(store_.plane(2, k), kPlaneSize, 0.0f);
  }
}

bool ImageLoop::run(Stages& st, UvGrid& mapa, UvGrid& mapb, std::ostream& out, const Take& take) {
  Progress progress(setup_.n);
  ImageRecord rec;
  for (int k = 1; k <= setup_.n; ++k) {
    stopIfAsked();
    progress.before(k, out);
    if (k == 1) testPoint("first-image");
    processImage(k, st, mapa, mapb, rec);
    if (!take(k, rec)) return false;
  }
  return true;
}

} // namespace lum
