// The raw word layout of a frame: where each of the 3486 cosine/sine word pairs
// of IRAW goes in the 84 x 85 word matrices. Shared by the reader and the writer.
#pragma once

#include <array>
#include <cstdint>

#include "rawdata/types.h"

namespace lum::rawlayout {

// Files: a 600-frame series file is a header record (INFOHD, then one DFLAG
// character per frame) followed by one record per frame; an event-data file holds
// frame records only. A frame record is NFRM (4 bytes), FRMHD (16) and IRAW.
inline constexpr int kFramesPerFile = 600;
inline constexpr int32_t kLastSeriesFrame = 999 * kFramesPerFile; // file "999", position 600
inline constexpr int kInfoBytes = 28;                             // INFOHD
inline constexpr int kHeaderBytes = kInfoBytes + kFramesPerFile;  // INFOHD + DFLAG
inline constexpr int kFrameBytes = 4 + 16 + 2 * kRawWords;        // read of a record; its last 4 bytes unused
static_assert(kFrameBytes + 4 == kRecordBytes);

inline constexpr int kLevelWords = kAnt;           // words 1..84: level words
inline constexpr int kPairs = kAnt * (kAnt - 1) / 2; // 3486 pairs from word 85 on
inline constexpr int kNsArm = 28;

// Element offset of (r, c), 1-based, in a Mat84x85.
constexpr int at(int r, int c) { return (c - 1) * kAnt + (r - 1); }

struct Dest {
  uint16_t lower; // offset of (r, c), r > c
  uint16_t upper; // offset of its mirror (c, r)
};

// Pair k (0-based) -> destination, in the order of the words.
inline constexpr std::array<Dest, kPairs> kPairDest = [] {
  std::array<Dest, kPairs> t{};
  int k = 0;
  auto put = [&](int r, int c) {
    t[k].lower = static_cast<uint16_t>(at(r, c));
    t[k].upper = static_cast<uint16_t>(at(c, r));
    ++k;
  };
  // North-south arm antenna n with east-west line antenna 28 + e, e fastest.
  for (int n = 1; n <= kNsArm; ++n)
    for (int e = 1; e <= kAnt - kNsArm; ++e) put(kNsArm + e, n);
  // North-south arm with itself, column by column.
  for (int c = 1; c <= kNsArm - 1; ++c)
    for (int r = c + 1; r <= kNsArm; ++r) put(r, c);
  // East-west line with itself.
  for (int c = kNsArm + 1; c <= kAnt - 1; ++c)
    for (int r = c + 1; r <= kAnt; ++r) put(r, c);
  return t;
}();

static_assert(kLevelWords + 2 * kPairs == kRawWords);

// Element offset -> the cosine word of the pair that lands on it (its sine word is
// the next one): an element and its mirror share their pair's words; -1 for the
// diagonal and column 85, which no pair fills.
inline constexpr std::array<int16_t, kMatSize> kPairWord = [] {
  std::array<int16_t, kMatSize> t{};
  t.fill(-1);
  for (int k = 0; k < kPairs; ++k) {
    const auto w = static_cast<int16_t>(kLevelWords + 2 * k);
    t[kPairDest[k].lower] = w;
    t[kPairDest[k].upper] = w;
  }
  return t;
}();

} // namespace lum::rawlayout
