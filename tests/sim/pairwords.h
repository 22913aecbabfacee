// Plain forms of the correlator words for the simulator tests: the correlation of
// one pair and a whole noise-free frame, worked out pair by pair from the sky
// model, the antenna positions and the gains, without the per-pair tables the
// simulator's FrameSynth keeps for speed.
#pragma once

#include <complex>

#include "rawdata/tables.h"
#include "rawdata/types.h"
#include "sim/sky.h"

namespace simtest {

// Noise-free C + iS of the pair r > c in the correlator's orientation:
// G_c conj(G_r) V(x_c - x_r), or G_r conj(G_c) V(x_r - x_c) for two E antennas.
inline lum::cplx pairCorrelation(const lum::Sky& sky, const lum::AntennaGains& g, int r, int c,
                                 double tSec = 0) {
  const bool rowFirst = lum::pairRowFirst(r, c);
  const int p = rowFirst ? r : c, q = rowFirst ? c : r;
  return g.complexGain(p) * std::conj(g.complexGain(q)) *
         sky.visibility(lum::antennaX(p) - lum::antennaX(q), lum::antennaY(p) - lum::antennaY(q), tSec);
}

// ICORC/ICORS of a noise-free frame as the word arrangement delivers it: every
// pair r > c and its mirror (c, r) with the rounded words, zero diagonal, level
// words in ICORC column 85, ICORS column 85 zero.
inline void fillPairWords(const lum::Sky& sky, const lum::AntennaGains& g, double tSec, lum::WordMatrix& icorc,
                          lum::WordMatrix& icors) {
  for (int c = 1; c <= lum::kAnt; ++c) {
    icorc(c, c) = 0;
    icors(c, c) = 0;
    for (int r = c + 1; r <= lum::kAnt; ++r) {
      const lum::cplx w = pairCorrelation(sky, g, r, c, tSec);
      icorc(r, c) = icorc(c, r) = lum::toWord(w.real());
      icors(r, c) = icors(c, r) = lum::toWord(w.imag());
    }
    icorc(c, lum::kCols) = lum::toLevelWord(lum::levelValue(g.gain[c - 1]));
    icors(c, lum::kCols) = 0;
  }
}

} // namespace simtest
