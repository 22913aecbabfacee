// The placement tables of the data cells: built once from the antenna positions
// and the raw word layout.

#include "rawdata/rawlayout.h"
#include "rawdata/tables.h"
#include "synthesis/cells.h"

namespace lum {

namespace uvcells {

namespace {

// Column-major with 1-based r and c: r runs fastest, so (2, 1) is offset 1 and each further c adds
// kAnt.
constexpr int elemOf(int r, int c) { return (c - 1) * kAnt + (r - 1); }
constexpr int antE(int k) { return 57 - k; } // E_k: indices 56 (E01) down to 29 (E28)
constexpr int antW(int k) { return 56 + k; } // W_k: indices 57 (W01) up to 84 (W28)

struct Tables {
  std::array<Placement, kPlaced> place{};
  std::array<RawPlacement, kPlaced> raw{};
  std::array<uint32_t, kCells> cells{};
  std::array<int16_t, 321> uSlot{}; // u + 160 -> 0..56, -1 where no spacing
  std::array<int16_t, 289> vSlot{}; // v + 144 -> 0..54
  Tables() {
    // Slot 0 is a real spacing, the most negative one, so gaps need -1 to be told apart from it.
    uSlot.fill(-1);
    vSlot.fill(-1);
    for (int i = -28; i <= 28; ++i) uSlot[ipos(i) + 160] = static_cast<int16_t>(i + 28);
    for (int i = -27; i <= 27; ++i) vSlot[ipos(i) + 144] = static_cast<int16_t>(i + 27);
    // Same numbering as slot(): iu = iv = 0 lands on 28 + 57 * 27 = 1567, which is kCompactOrigin.
    for (int iv = -27; iv <= 27; ++iv)
      for (int iu = -28; iu <= 28; ++iu)
        cells[(iu + 28) + 57 * (iv + 27)] = static_cast<uint32_t>(UvGrid::index(ipos(iu), ipos(iv)));
    int n = 0;
    // Calls slot(), so uSlot and vSlot must be filled before the first pair is put.
    auto put = [&](int r, int c) {
      const int u = antennaX(c) - antennaX(r);
      const int v = antennaY(c) - antennaY(r);
      const auto e = static_cast<uint16_t>(elemOf(r, c));
      place[n] = {e, static_cast<uint32_t>(UvGrid::index(u, v)),
                  static_cast<uint32_t>(UvGrid::index(-u, -v))};
      const int32_t word = rawlayout::kPairWord[e];
      raw[n] = {static_cast<uint16_t>(word), static_cast<uint8_t>(r), static_cast<uint8_t>(c),
                static_cast<uint16_t>(slot(u, v)), static_cast<uint16_t>(slot(-u, -v))};
      ++n;
    };
    // The four loops give 756 + 756 + 28 + 27 = 1567 pairs, exactly kPlaced; with their opposites
    // and the origin that makes 3135 cells. E_k with N01 is left out because its cells are those
    // of W_k with N01.
    for (int k = 1; k <= 28; ++k)
      for (int g = 2; g <= 28; ++g) put(antE(k), g);
    for (int k = 1; k <= 28; ++k)
      for (int g = 2; g <= 28; ++g) put(antW(k), g);
    for (int k = 1; k <= 28; ++k) put(antW(k), 1);
    for (int g = 2; g <= 28; ++g) put(g, 1);
  }
  // Both u and v must be data spacings: a gap's -1 is not checked, and with v in row 1 it would
  // give 56, the last cell of row 0.
  int slot(int u, int v) const { return uSlot[u + 160] + 57 * vSlot[v + 144]; }
};

// Built on the first call, and only once even if threads race to it; the references handed out
// stay valid until the program ends.
const Tables& tables() {
  static const Tables t;
  return t;
}

} // namespace

const std::array<Placement, kPlaced>& placements() { return tables().place; }
const std::array<RawPlacement, kPlaced>& rawPlacements() { return tables().raw; }
const std::array<uint32_t, kCells>& cells() { return tables().cells; }
int compactIndex(int u, int v) { return tables().slot(u, v); }

} // namespace uvcells

} // namespace lum
