// Grid comparisons for the synthesis tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "synthesis/grid.h"

namespace reftest {

// Every cell bit for bit the same; names the first few cells that differ as (u, v).
inline ::testing::AssertionResult sameGrid(const lum::UvGrid& x, const lum::UvGrid& y) {
  int bad = 0;
  std::string msg;
  for (std::size_t i = 0; i < lum::kGridCells; ++i) {
    if (std::bit_cast<uint32_t>(x.v[i]) == std::bit_cast<uint32_t>(y.v[i])) continue;
    if (++bad <= 5)
      msg += " (" + std::to_string(int(i % 512) - 256) + ", " + std::to_string(int(i / 512) - 256) +
             "): " + std::to_string(x.v[i]) + " vs " + std::to_string(y.v[i]) + ";";
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " cells differ:" << msg;
}

} // namespace reftest
