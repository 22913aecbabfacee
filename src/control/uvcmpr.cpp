/*
 * Takes the 57 x 55 product samples out of an image's two uv grids, lists a run's image centres
 * and prints the progress of its image loop.
 */
#include "control/uvcmpr.h"

#include <ostream>

#include "rawdata/tables.h"

namespace lum {

void uvcmpr(const UvGrid& mapa, const UvGrid& mapb, float* cca, float* ccb) {
  int n = 0;
  for (int l = -27; l <= 27; ++l) {
    for (int i = -28; i <= 28; ++i, ++n) {
      std::size_t cell = UvGrid::index(ipos(i), ipos(l));
      cca[n] = mapa.v[cell];
      ccb[n] = mapb.v[cell];
    }
  }
}

int buildSchedule(int32_t ndfr1, int32_t ndfr2, int32_t iminc, std::array<int32_t, kMaxImages>& iimg,
                  std::ostream& out) {
  // In 64 bits: frame numbers near the 32-bit limits must not overflow.
  int64_t n = (int64_t(ndfr2) - ndfr1 + iminc) / iminc;
  int count = 0;
  for (int64_t k = 1; k <= n; ++k) {
    iimg[count++] = int32_t(ndfr1 + (k - 1) * iminc);
    if (count == kMaxImages) {
      out << "Limiting number output frames to 600!\n";
      break;
    }
  }
  return count;
}

void Progress::before(int k, std::ostream& out) {
  // The added 0.01 keeps a whole percentage that float rounding leaves just short from being
  // truncated one lower.
  float pf = float(k) * 100.0f / float(n_) + 0.01f;
  int p = int(pf);
  if (p >= threshold_) {
    out << "==> " << p << "% of the requested " << "frames have been processed \n";
    // One step per line: with n = 3 the calls print 33, 66 and 100.
    threshold_ += 10;
  }
}

} // namespace lum
