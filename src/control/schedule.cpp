#include "control/schedule.h"

#include <ostream>

namespace lum {

int buildSchedule(int32_t ndfr1, int32_t ndfr2, int32_t iminc,
                  std::array<int32_t, kMaxPlanes>& iimg, std::ostream& out) {
  const int64_t n = requestedImages(ndfr1, ndfr2, iminc);
  int count = 0;
  for (int64_t k = 1; k <= n; ++k) {
    iimg[count++] = int32_t(ndfr1 + (k - 1) * iminc);
    if (count == kMaxPlanes) {
      out << "Limiting number output frames to 600!\n";
      break;
    }
  }
  return count;
}

void Progress::before(int k, std::ostream& out) {
  float pf = float(k) * 100.0f / float(n_) + 0.01f;
  int p = int(pf);
  if (p >= threshold_) {
    out << "==> " << p << "% of the requested " << "frames have been processed \n";
    threshold_ += 10;
  }
}

} // namespace lum
