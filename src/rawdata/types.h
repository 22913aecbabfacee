#include "common/text.h"
// Basic types shared by every stage: the 84 x 85 correlation and word matrices,
// the antenna status list, the frame header and the raw word block of a frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lum {

inline constexpr int kAnt = 84;               // antennas, index 1..84
inline constexpr int kCols = 85;              // column 85 holds the level words
inline constexpr int kMatSize = kAnt * kCols; // 7140 elements
inline constexpr int kRawWords = 7056;        // correlator words of one frame (IRAW)
inline constexpr int kRecordBytes = 14136;    // one frame record

// NANTST: status of antenna index i is element [i - 1]; 1 = out of use.
using AntennaStatus = std::array<int32_t, kAnt>;

// An 84 x 85 matrix stored first index fastest, addressed 1-based as (row, column):
// element (r, c) lies at position (c - 1) * 84 + (r - 1).
template <class T>
struct Mat84x85 {
  std::array<T, kMatSize> v{};
  constexpr T& operator()(int r, int c) { return v[(c - 1) * kAnt + (r - 1)]; }
  constexpr const T& operator()(int r, int c) const { return v[(c - 1) * kAnt + (r - 1)]; }
  void fill(T x) { v.fill(x); }
};

using WordMatrix = Mat84x85<int16_t>; // ICORC / ICORS: one frame's words as 16-bit patterns
using CorrMatrix = Mat84x85<float>;   // CORC / CORS: integrated correlations

using FrameHeader = std::array<uint8_t, 16>;     // FRMHD: TCHAR, EXT1, EXT2
using RawWords = std::array<uint16_t, kRawWords>; // IRAW

} // namespace lum
