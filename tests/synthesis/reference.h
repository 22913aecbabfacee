// Plain forms of the gridding, the gain application and the synthesis of one image
// time: whole grids cleared, filled and added per frame, 1-based cells (257 + u,
// 257 + v). The optimised routines must give bit-identical grids.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>
#include <array>

#include "calib/rdcl34.h"
#include "rawdata/rddat34.h"
#include "rawdata/tables.h"
#include "synthesis/grid.h"

namespace reftest {

using lum::UvGrid;

// Element (i, j), 1-based, of a 512 x 512 grid.
inline float& el(UvGrid& g, int i, int j) { return g.v[std::size_t(j - 1) * 512 + (i - 1)]; }

// North distances start at entry 0 and east-west ones at entry 1: N04 reads entry 3 and W05 entry
// 5, which puts that pair at cell (-5, 3).
inline int ewDist(int k) { return lum::kOneSided[k]; }     // x_k, k = 1..28
inline int nsDist(int g) { return lum::kOneSided[g - 1]; } // y_g, g = 1..28
// East indices fall from 56 at k = 1 to 29 at k = 28, west ones rise from 57 to 84.
inline int antE(int k) { return 57 - k; }
inline int antW(int k) { return 56 + k; }

// The pairs of the gridding table (row r, column c), N01 with itself excluded.
inline std::vector<std::pair<int, int>> griddedPairs() {
  // E_k with N01 is left out because its cell is the opposite of W_k with N01. The 756 + 756 + 28
  // + 27 = 1567 pairs, their opposites and the centre make 3135 cells, the 57 by 55 of
  // dataCells().
  std::vector<std::pair<int, int>> p;
  for (int k = 1; k <= 28; ++k)
    for (int g = 2; g <= 28; ++g) p.emplace_back(antE(k), g);
  for (int k = 1; k <= 28; ++k)
    for (int g = 2; g <= 28; ++g) p.emplace_back(antW(k), g);
  for (int k = 1; k <= 28; ++k) p.emplace_back(antW(k), 1);
  for (int g = 2; g <= 28; ++g) p.emplace_back(g, 1);
  return p;
}

// The cells that can hold data, as (u, v): 57 east-west by 55 north-south spacings.
inline std::set<std::pair<int, int>> dataCells() {
  std::set<std::pair<int, int>> s;
  for (int iu = -28; iu <= 28; ++iu)
    for (int iv = -27; iv <= 27; ++iv) s.emplace(lum::ipos(iu), lum::ipos(iv));
  return s;
}

inline void fi2d(const lum::CorrMatrix& corc, const lum::CorrMatrix& cors, UvGrid& cora,
                 UvGrid& corb) {
  cora.v.fill(0.0f);
  corb.v.fill(0.0f);
  for (auto [r, c] : griddedPairs()) {
    const int u = lum::antennaX(c) - lum::antennaX(r);
    const int v = lum::antennaY(c) - lum::antennaY(r);
    el(cora, 257 + u, 257 + v) = corc(r, c);
    el(corb, 257 + u, 257 + v) = cors(r, c);
    el(cora, 257 - u, 257 - v) = corc(r, c);
    el(corb, 257 - u, 257 - v) = -cors(r, c);
  }
  // No pair in the table reaches the centre, so it is set from N01 with itself.
  el(cora, 257, 257) = corc(1, 1);
  el(corb, 257, 257) = cors(1, 1);
}

inline void addapa(UvGrid& cora, UvGrid& corb, const std::array<float, 168>& calib) {
  float pen[29], pew[29], pee[29], aen[29], aew[29], aee[29];
  for (int i = 1; i <= 28; ++i) {
    pen[i] = calib[i - 1];
    pew[i] = calib[28 + i - 1];
    pee[i] = calib[56 + i - 1];
    aen[i] = calib[84 + i - 1];
    aew[i] = calib[112 + i - 1];
    aee[i] = calib[140 + i - 1];
    // A gain below 0.0001, zero and negative included, counts as 1: the antenna's phase still
    // turns the cell, but the amplitude is not scaled.
    if (aen[i] < 0.0001f) aen[i] = 1.0f;
    if (aew[i] < 0.0001f) aew[i] = 1.0f;
    if (aee[i] < 0.0001f) aee[i] = 1.0f;
  }
  auto fix = [&](int u, int v, float d, float ga, float gb, bool twoGains) {
    float& re = el(cora, 257 + u, 257 + v);
    float& im = el(corb, 257 + u, 257 + v);
    const float a = std::sqrt(re * re + im * im);
    float p = 0.0f;
    if (a >= 0.0001f) {
      p = std::acos(re / a);
      // acos covers only 0 to pi, so the sign of im picks the half turn: re = 3, im = -4 gives
      // acos(0.6) = 0.927 and p = 5.356.
      if (im < 0.0f) p = 6.28318f - std::acos(re / a);
    }
    const float pp = p + d;
    float ap = a / ga;
    if (twoGains) ap = ap / gb;
    re = ap * std::cos(pp);
    im = ap * std::sin(pp);
    el(cora, 257 - u, 257 - v) = ap * std::cos(pp);
    el(corb, 257 - u, 257 - v) = -(ap * std::sin(pp));
  };
  for (int g = 1; g <= 28; ++g) {
    const int y = nsDist(g);
    // fi2d puts N_g with N01 at (0, -y), so this cell holds the conjugate, and turning it by -pen
    // turns the pair itself by +pen.
    fix(0, y, -pen[g] / 57.2958f, aen[g], 1.0f, false);
    for (int k = 1; k <= 28; ++k)
      fix(-ewDist(k), y, (pew[k] - pen[g]) / 57.2958f, aew[k], aen[g], true);
    // For g = 1 the W_k call has already written this cell as its opposite; another call would
    // apply gains twice.
    if (g >= 2)
      for (int k = 1; k <= 28; ++k)
        fix(ewDist(k), y, (pee[k] - pen[g]) / 57.2958f, aee[k], aen[g], true);
  }
}

// suv34 in its plain form, with its own integrator and calibrator.
inline void suv34(lum::FrameIntegrator& integ, lum::BlockCalibrator& cal, int32_t ifr1,
                  int32_t ifr2, int32_t ical, lum::CalSolution& icald34, int32_t& msjst,
                  UvGrid& mapa, UvGrid& mapb, int32_t& nfrmst) {
  auto cora = std::make_unique<UvGrid>();
  auto corb = std::make_unique<UvGrid>();
  lum::CorrMatrix corc, cors;
  lum::CalSolution icaldc{};
  std::array<float, 168> calib{};
  int32_t mdjsts = 0, mdjste = 0;
  auto msOfDay = [](int32_t t) {
    return (t / 10000000) * 3600000 + ((t % 10000000) / 100000) * 60000 + t % 100000;
  };
  mapa.v.fill(0.0f);
  mapb.v.fill(0.0f);
  for (int32_t f = ifr1; f <= ifr2; ++f) {
    const lum::Integration got = integ.rddat34(f, f, corc, cors);
    if (got.nframe == 0) {
      // The early return leaves the undivided sums so far in the maps and msjst unset.
      nfrmst = 1;
      return;
    }
    if (f == ifr1) mdjsts = msOfDay(got.jsts);
    if (f == ifr2) mdjste = msOfDay(got.jste);
    // Fixed mode (0) applies icald34 as passed in; the per-frame modes overwrite it, so the caller
    // gets back the last frame's solution.
    if (ical != 999 && ical != 0) {
      cal.rdcl34(f, ical < 0 ? -ical : ical, ical > 0, icaldc);
      icald34 = icaldc;
    }
    reftest::fi2d(corc, cors, *cora, *corb);
    if (ical != 999) {
      // Phases are stored in hundredths of a degree and gains in ten-thousandths: 12345 is 123.45
      // degrees, 10500 is 1.05.
      for (int i = 0; i < 84; ++i) calib[i] = static_cast<float>(icald34[i]) / 100.0f;
      for (int i = 84; i < 168; ++i) calib[i] = static_cast<float>(icald34[i]) / 10000.0f;
      reftest::addapa(*cora, *corb, calib);
    }
    for (std::size_t i = 0; i < lum::kGridCells; ++i) {
      mapa.v[i] += cora->v[i];
      mapb.v[i] += corb->v[i];
    }
  }
  // The mean is taken in milliseconds because packed times do not average: 120050000 and 120110000
  // give 120100000 here, but 120080000 if averaged directly.
  const int32_t m = (mdjsts + mdjste) / 2;
  msjst = (m / 3600000) * 10000000 + ((m % 3600000) / 60000) * 100000 + m % 60000;
  const auto n = static_cast<float>(ifr2 - ifr1 + 1);
  for (std::size_t i = 0; i < lum::kGridCells; ++i) {
    mapa.v[i] /= n;
    mapb.v[i] /= n;
  }
  nfrmst = 0;
}

} // namespace reftest
