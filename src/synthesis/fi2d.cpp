// Gridding of one frame: the correlations between the north-south arm and the
// east-west line, each on its spacing cell and, conjugated, on the opposite cell.

#include <algorithm>

#include "rawdata/tables.h"
#include "synthesis/cells.h"
#include "synthesis/suv34.h"

namespace lum {

namespace uvcells {

namespace {

constexpr int elemOf(int r, int c) { return (c - 1) * kAnt + (r - 1); }
constexpr int antE(int k) { return 57 - k; } // E_k: indices 56 (E01) down to 29 (E28)
constexpr int antW(int k) { return 56 + k; } // W_k: indices 57 (W01) up to 84 (W28)

struct Tables {
  std::array<Placement, kPlaced> place{};
  std::array<uint32_t, kCells> cells{};
  Tables() {
    int n = 0;
    auto put = [&](int r, int c) {
      const int u = antennaX(c) - antennaX(r);
      const int v = antennaY(c) - antennaY(r);
      place[n++] = {static_cast<uint16_t>(elemOf(r, c)),
                    static_cast<uint32_t>(UvGrid::index(u, v)),
                    static_cast<uint32_t>(UvGrid::index(-u, -v))};
    };
    for (int k = 1; k <= 28; ++k)
      for (int g = 2; g <= 28; ++g) put(antE(k), g);
    for (int k = 1; k <= 28; ++k)
      for (int g = 2; g <= 28; ++g) put(antW(k), g);
    for (int k = 1; k <= 28; ++k) put(antW(k), 1);
    for (int g = 2; g <= 28; ++g) put(g, 1);

    int m = 0;
    for (const Placement& p : place) {
      cells[m++] = p.cell;
      cells[m++] = p.opp;
    }
    cells[m++] = static_cast<uint32_t>(UvGrid::index(0, 0));
    std::sort(cells.begin(), cells.end());
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

} // namespace

const std::array<Placement, kPlaced>& placements() { return tables().place; }
const std::array<uint32_t, kCells>& cells() { return tables().cells; }

} // namespace uvcells

// Writes exactly the 3135 cells that can hold data (every one of them, once) and
// touches no other cell. The grids handed in must therefore have every other cell
// zero already; a default-constructed UvGrid is all zero, and a grid used only with
// fi2d, addapa and the synthesis keeps that state.
void fi2d(const CorrMatrix& corc, const CorrMatrix& cors, UvGrid& cora, UvGrid& corb) {
  float* a = cora.v.data();
  float* b = corb.v.data();
  const float* c = corc.v.data();
  const float* s = cors.v.data();
  for (const uvcells::Placement& p : uvcells::placements()) {
    const float cv = c[p.elem];
    const float sv = s[p.elem];
    a[p.cell] = cv;
    b[p.cell] = sv;
    a[p.opp] = cv;
    b[p.opp] = -sv;
  }
  // The origin: the diagonal element of N01, no opposite.
  const std::size_t o = UvGrid::index(0, 0);
  a[o] = corc(1, 1);
  b[o] = cors(1, 1);
}

} // namespace lum
