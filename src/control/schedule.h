// The schedule of image centres of a run and the progress lines of its image loop.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "fitsout/products.h"

namespace lum {

// The number of image centres asked for, before the 600-image limit:
// (NDFR2 - NDFR1 + IMINC) / IMINC in 64 bits (frame numbers near the 32-bit
// limits must not overflow), truncated toward zero. Needs IMINC > 0.
inline int64_t requestedImages(int32_t ndfr1, int32_t ndfr2, int32_t iminc) {
  return (int64_t(ndfr2) - ndfr1 + iminc) / iminc;
}

// The schedule of image centres: n = (NDFR2 - NDFR1 + IMINC) / IMINC centres
// NDFR1 + (k - 1) * IMINC, at most 600 (the limit is announced on `out` once the
// 600th centre has been added). Needs IMINC > 0. Returns n (0 for an empty schedule).
int buildSchedule(int32_t ndfr1, int32_t ndfr2, int32_t iminc,
                  std::array<int32_t, kMaxPlanes>& iimg, std::ostream& out);

// The progress lines of the image loop: before image k of n, one line each time
// the percentage reaches the next tenth.
class Progress {
 public:
  explicit Progress(int n) : n_(n) {}
  void before(int k, std::ostream& out);

 private:
  int n_;
  int threshold_ = 10;
};

} // namespace lum
