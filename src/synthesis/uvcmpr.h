// Compression of the two uv grids of an image to the 57 x 55 samples of the products.
#pragma once

#include <cstdint>

#include "synthesis/grid.h"

namespace lum {

// uvcmpr: CCA(i, l) = MAPA(IPOS(i), IPOS(l)), CCB likewise, i = -28..28 (fastest),
// l = -27..27; cca and ccb hold 57 x 55 values each.
void uvcmpr(const UvGrid& mapa, const UvGrid& mapb, float* cca, float* ccb);

} // namespace lum
