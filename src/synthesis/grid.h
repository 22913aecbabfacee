// The 512 x 512 visibility grid: cell of spacing (u, v) is element (257 + u, 257 + v)
// counted from 1, first index (u, east-west) fastest.
#pragma once

#include <array>
#include <cstddef>

namespace lum {

inline constexpr int kGridN = 512;
inline constexpr std::size_t kGridCells = std::size_t(kGridN) * kGridN;

struct UvGrid {
  // Zero when the grid is value-initialised (std::make_unique<UvGrid>()); left as it
  // is by std::make_unique_for_overwrite.
  std::array<float, kGridCells> v;
  // u, v spacings in basic spacings, -256..255
  static constexpr std::size_t index(int u, int vv) {
    return std::size_t(256 + vv) * kGridN + std::size_t(256 + u);
  }
  float& at(int u, int vv) { return v[index(u, vv)]; }
  const float& at(int u, int vv) const { return v[index(u, vv)]; }
};

} // namespace lum
