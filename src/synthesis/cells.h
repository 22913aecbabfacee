// The cells of the uv grid that can hold data: the 57 east-west spacings (0, +-x_k)
// times the 55 north-south spacings (0, +-y_g, g = 2..28), 3135 in all, the
// placement of the arm-to-arm correlations on them, and a compact layout of just
// those cells (57 x 55, east-west fastest) for working grids.
#pragma once

#include <array>
#include <cstdint>

#include "rawdata/types.h"
#include "synthesis/grid.h"

namespace lum::uvcells {

inline constexpr int kCells = 57 * 55; // 3135
inline constexpr int kPlaced = 1567;   // pairs with a cell and a distinct opposite cell

// One arm-to-arm pair: its element (r, c), r > c, of CORC/CORS (offset into the
// 84 x 85 storage), the cell receiving C + iS and the opposite cell receiving C - iS.
struct Placement {
  uint16_t elem;
  uint32_t cell;
  uint32_t opp;
};

// The 1567 pairs, in the order E_k with N_g, W_k with N_g, W_k with N01, N_g with N01,
// with cells as offsets into a UvGrid.
const std::array<Placement, kPlaced>& placements();

// The same pairs read straight from a frame's raw words: the cosine word of the pair
// at iraw[word] and its sine word at iraw[word + 1] (the word arrangement's layout),
// its two antenna indices, and its compact cells.
struct RawPlacement {
  uint16_t word;
  uint8_t r;
  uint8_t c;
  uint16_t cell;
  uint16_t opp;
};
const std::array<RawPlacement, kPlaced>& rawPlacements();

// UvGrid offset of compact cell j (0..3134); ascending in j.
const std::array<uint32_t, kCells>& cells();

// Compact offset of the data cell (u, v).
int compactIndex(int u, int v);
inline constexpr int kCompactOrigin = 28 + 57 * 27;

} // namespace lum::uvcells
