// Grid comparisons for the synthesis tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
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

// The same within single-precision rounding: the gain application works in complex
// arithmetic where the plain form goes through the polar form, and turns by the product
// of the two antennas' unit vectors where the plain form sums their phases in single
// precision (a sum near a full turn rounds by up to 5e-7 rad there), so each cell may
// differ by 2e-6 of its amplitude |re + i im| (of the reference); cells whose amplitude
// is below 1e-2 of the grid's largest are held to 2e-6 of that 1e-2 instead.
inline ::testing::AssertionResult nearGrid(const lum::UvGrid& xa, const lum::UvGrid& xb,
                                           const lum::UvGrid& ya, const lum::UvGrid& yb) {
  double big = 0.0;
  for (std::size_t i = 0; i < lum::kGridCells; ++i)
    big = std::max(big, std::hypot(double(ya.v[i]), double(yb.v[i])));
  int bad = 0;
  std::string msg;
  for (std::size_t i = 0; i < lum::kGridCells; ++i) {
    const double amp = std::max(std::hypot(double(ya.v[i]), double(yb.v[i])), 1e-2 * big);
    const double tol = 2e-6 * amp;
    if (std::fabs(double(xa.v[i]) - ya.v[i]) <= tol && std::fabs(double(xb.v[i]) - yb.v[i]) <= tol)
      continue;
    if (++bad <= 5)
      msg += " (" + std::to_string(int(i % 512) - 256) + ", " + std::to_string(int(i / 512) - 256) +
             "): " + std::to_string(xa.v[i]) + ", " + std::to_string(xb.v[i]) + " vs " +
             std::to_string(ya.v[i]) + ", " + std::to_string(yb.v[i]) + ";";
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " cells differ beyond rounding:" << msg;
}

} // namespace reftest
