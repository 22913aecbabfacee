/*
 * Checks the antenna position tables at compile time and turns an antenna index into its printed
 * name.
 */
#include "rawdata/tables.h"

#include <cstdio>

namespace lum {

static_assert(IPOSEW[0] == -160 && IPOSEW[28] == 0 && IPOSEW[56] == 160);
static_assert(ipos(-27) == -144 && ipos(27) == 144);
static_assert(antennaX(29) == -160 && antennaX(56) == -1 && antennaX(57) == 1 && antennaX(84) == 160);
static_assert(ewGroupToAntenna(29) == 1 && ewGroupToAntenna(1) == 29 && ewGroupToAntenna(57) == 84);

std::string antennaName(int i) {
  char buf[8];
  // East names count down as the index rises: 29 gives E28, 56 gives E01; indices outside 1..84
  // give "?" and the number.
  if (i >= 1 && i <= 28) std::snprintf(buf, sizeof buf, "N%02d", i);
  else if (i >= 29 && i <= 56) std::snprintf(buf, sizeof buf, "E%02d", 57 - i);
  else if (i >= 57 && i <= 84) std::snprintf(buf, sizeof buf, "W%02d", i - 56);
  else std::snprintf(buf, sizeof buf, "?%d", i);
  return buf;
}

} // namespace lum
