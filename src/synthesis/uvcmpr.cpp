#include "synthesis/uvcmpr.h"

#include "synthesis/cells.h"

namespace lum {

void uvcmpr(const UvGrid& mapa, const UvGrid& mapb, float* cca, float* ccb) {
  // The compact layout of the data cells is the products' sample order.
  const auto& cells = uvcells::cells();
  for (int n = 0; n < uvcells::kCells; ++n) {
    cca[n] = mapa.v[cells[n]];
    ccb[n] = mapb.v[cells[n]];
  }
}

} // namespace lum
