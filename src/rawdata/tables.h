// Antenna numbering and the constant position tables of the array, in units of
// the basic spacing. Antenna index 1..84: N01..N28, E28..E01, W01..W28.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lum {

inline constexpr int NANTNS = 28; // north-south group size
inline constexpr int NANTEW = 57; // east-west group size
inline constexpr int NCV = 9;     // number of redundant spacing classes

// Distances from the junction antenna N01: 0, 1, ..., 12, 14, 16, 20, ..., 144, 160.
// The north-south arm uses the first 28, the east-west line the last 28.
inline constexpr std::array<int32_t, 29> kOneSided = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16,
    20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// IPOSNS(k), k = 1..28 at [k - 1]: distance of Nk along the north-south arm.
inline constexpr std::array<int32_t, 28> IPOSNS = [] {
  std::array<int32_t, 28> t{};
  for (int k = 0; k < 28; ++k) t[k] = kOneSided[k];
  return t;
}();

// x_k, k = 1..28 at [k - 1]: distance of Wk and of Ek from the junction.
inline constexpr std::array<int32_t, 28> kEwDist = [] {
  std::array<int32_t, 28> t{};
  for (int k = 0; k < 28; ++k) t[k] = kOneSided[k + 1];
  return t;
}();

// IPOSEW(k), k = 1..57 at [k - 1]: east end (-160) to west end (+160).
inline constexpr std::array<int32_t, 57> IPOSEW = [] {
  std::array<int32_t, 57> t{};
  for (int k = 1; k <= 28; ++k) {
    t[28 - k] = -kEwDist[k - 1];
    t[28 + k] = kEwDist[k - 1];
  }
  t[28] = 0;
  return t;
}();

// IPOS(i), i = -28..28: the same 57 values; use ipos(i).
inline constexpr const std::array<int32_t, 57>& IPOS = IPOSEW;
constexpr int32_t ipos(int i) { return IPOSEW[i + 28]; }

// ICV(j), j = 1..9 at [j - 1]: the redundant spacing classes.
inline constexpr std::array<int32_t, NCV> ICV = {1, 2, 4, 6, 8, 12, 16, 24, 32};

// Group index -> antenna index.
constexpr int nsGroupToAntenna(int k) { return k; }
constexpr int ewGroupToAntenna(int k) { return k <= 28 ? 28 + k : (k == 29 ? 1 : 27 + k); }

// Coordinates of antenna index i (1..84): x east-west, y north-south.
constexpr int32_t antennaX(int i) {
  return i <= 28 ? 0 : (i <= 56 ? IPOSEW[i - 28 - 1] : IPOSEW[i - 27 - 1]);
}
constexpr int32_t antennaY(int i) { return i <= 28 ? IPOSNS[i - 1] : 0; }

// The observing frequency and the basic spacing of the antenna lattice: 170
// wavelengths at 34 GHz, 1.49896 m (the products' headers and the check publish them).
inline constexpr double kObservingHz = 34.0e9;
inline constexpr double kSpacingWavelengths = 170.0;
inline constexpr double kSpacingMetres = kSpacingWavelengths * 299792458.0 / kObservingHz;

// Antenna name of index i, "N01" .. "W28".
std::string antennaName(int i);

// Antenna index (1..84) of element e (0-based, 0..83) of either half of a
// calibration result (calib.dat record): N01..N28, W01..W28, E01..E28.
constexpr int antennaOfElement(int e) {
  if (e < 28) return e + 1;   // N01..N28
  if (e < 56) return e + 29;  // W01..W28 -> 57..84
  return 112 - e;             // E01..E28 -> 56..29
}

} // namespace lum
