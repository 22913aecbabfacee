// Compression of the two uv grids of an image to the 57 x 55 samples of the
// products, and the schedule of image centres.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>

#include "synthesis/grid.h"

namespace lum {

inline constexpr int kMaxImages = 600;

// uvcmpr: CCA(i, l) = MAPA(IPOS(i), IPOS(l)), CCB likewise, i = -28..28 (fastest),
// l = -27..27; cca and ccb hold 57 x 55 values each.
void uvcmpr(const UvGrid& mapa, const UvGrid& mapb, float* cca, float* ccb);

// The schedule of image centres: n = (NDFR2 - NDFR1 + IMINC) / IMINC centres
// NDFR1 + (k - 1) * IMINC, at most 600 (the limit is announced on `out` once the
// 600th centre has been added). Needs IMINC > 0. Returns n (0 for an empty schedule).
int buildSchedule(int32_t ndfr1, int32_t ndfr2, int32_t iminc, std::array<int32_t, kMaxImages>& iimg,
                  std::ostream& out);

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
