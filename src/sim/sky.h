// Sky model of the simulator and the correlator words it produces.
//
// Spacings (u, v) are in basic spacings, u east-west (positive towards the west,
// the direction of the W antennas), v north-south (positive towards the north,
// the direction of the N arm). One basic spacing is `spacingWavelengths`
// wavelengths. A source at (x, y) arcmin from the phase centre (x positive west,
// y positive north) has the visibility
//     V(u, v) = F * exp(-2 pi i b (u l + v m)),  l = x, m = y in radians, b = spacing,
// so the map I(l, m) = sum V(u, v) exp(+2 pi i b (u l + v m)) puts it back at (x, y).
// The quiet Sun is a uniform disk of radius R on the phase centre:
//     V(u, v) = F_disk * 2 J1(z) / z,  z = 2 pi b R sqrt(u^2 + v^2)   (real, symmetric).
// Fluxes are in correlator units (raw correlator words): with unit gains and no noise the word
// pair of a baseline is exactly V at its spacing.
//
// Correlator orientation of the word pair (r, c), r > c (antenna index 1..84),
// with G = g exp(i theta) the complex gain of an antenna and x its position:
//     C + iS = G_c conj(G_r) V(x_c - x_r)      every pair but ...
//     C + iS = G_r conj(G_c) V(x_r - x_c)      ... pairs of two E antennas (29..56),
// which the correlator forms nearer-the-junction antenna (the larger index) first.
// theta is the phase the calibration solves for: the calibrated phase of antenna i.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "rawdata/types.h"

namespace lum {

using cplx = std::complex<double>;

// The time profile of a flare: nothing before its start, a rise over riseSec to
// its peak flux as (1 - cos(pi t / riseSec)) / 2, then an exponential decay of
// e-folding time decaySec (down to 5 % of the peak ln 20 decaySec after the peak).
struct FlareProfile {
  double peak = 0;         // correlator units; 0: no flare
  double startSec = 0;     // seconds after the time origin (the first frame)
  double riseSec = 1;
  double decaySec = 1;
  double fluxAt(double tSec) const;
  double peakSec() const { return startSec + riseSec; }
  double endSec() const;   // down to kEndFraction of the peak
  static constexpr double kEndFraction = 0.05;
};

// A compact (point) source off the phase centre; flux changes linearly in time,
// and a flare adds its profile.
struct CompactSource {
  double xArcmin = 0;      // east-west offset, positive west
  double yArcmin = 0;      // north-south offset, positive north
  double flux = 0;         // correlator units at the time origin
  double fluxPerMinute = 0;
  FlareProfile flare{};
};

struct Sky {
  // Basic spacing in wavelengths: about 1.5 m at 34 GHz.
  static constexpr double kDefaultSpacing = 170.0;
  double spacingWavelengths = kDefaultSpacing;
  bool disk = true;
  double diskRadiusArcmin = 16.0;
  double diskFlux = 20000.0; // correlator units; V at spacing 1 is then about -0.13 of it
  std::vector<CompactSource> sources;

  // The visibility at spacing (u, v), t seconds after the time origin.
  cplx visibility(double u, double v, double tSec = 0) const;
  // The disk alone (real).
  double diskVisibility(double u, double v) const;
  // The disk seen at a projected spacing (u, v, w) with its w term (SkyView).
  cplx diskVisibility(double u, double v, double w) const;
};

// The Sun as the array sees it at one instant: the spacings of the pairs are
// projected towards hour angle haDeg (west positive) and declination decDeg from
// latitude latDeg, and the sources' offsets are helioprojective (x towards solar
// west, y towards solar north), turned by the P angle pDeg onto the sky. With a
// view the visibility of a pair is
//     V = F_disk D + sum F exp(-2 pi i b (pu l + pv m + pw (n - 1)))
// with (pu, pv, pw) the projected spacing (east, north, towards the Sun) in basic
// spacings, (l, m) the source's offset towards celestial east and north in
// radians. The disk has its w term too:
//     D = 2 int_0^1 rho J0(z rho) exp(i phi rho^2) d rho,  z = 2 pi b R |(pu, pv)|,
//     phi = pi b pw R^2
// (n - 1 = -r^2 / 2 across the disk): at low elevation its limb is seen some
// arcseconds off its centre. At the zenith with P = 0 it is the sky above.
struct SkyView {
  double haDeg = 0, decDeg = 0, latDeg = 0, pDeg = 0;
};

// Complex antenna gains by antenna index (element [i - 1]); phase in degrees.
struct AntennaGains {
  std::array<double, kAnt> gain{};
  std::array<double, kAnt> phaseDeg{};
  static AntennaGains unit();
  cplx complexGain(int i) const; // g exp(i theta), theta in radians
};

// True when the correlator forms the pair (r, c) row antenna first (two E antennas).
constexpr bool pairRowFirst(int r, int c) { return r >= 29 && r <= 56 && c >= 29 && c <= 56; }

// The level word of an antenna of amplitude gain g (before noise): 20000 g^2, as a
// value 0..65535 to be stored as a 16-bit pattern.
double levelValue(double g);

// Rounds a value to the nearest 16-bit signed word, saturating.
int16_t toWord(double x);
// Rounds a value to the nearest unsigned 16-bit level word, saturating, as its pattern.
int16_t toLevelWord(double x);

// Gaussian deviates from a 64-bit Mersenne twister by the polar Box-Muller method, so
// the sequence does not depend on the standard library's distributions.
class Gaussian {
 public:
  explicit Gaussian(uint64_t seed) : eng_(seed) {}
  double uniform();        // [0, 1), 53 bits
  double operator()();     // N(0, 1)
  std::mt19937_64& engine() { return eng_; }

 private:
  std::mt19937_64 eng_;
  bool have_ = false;
  double spare_ = 0;
};

// Per-pair visibilities of one sky, computed once, for filling many frames fast.
// fill() writes ICORC/ICORS as the word arrangement delivers a frame: every pair
// r > c and its mirror (c, r) with the rounded words of G V in the orientation
// above, zero diagonal, level words in ICORC column 85, ICORS column 85 zero;
// plus gaussian noise of `sigma` words on every cosine, sine and level word, and
// `noisyFactor` times that on the pairs of the antennas in `noisy` (a failing
// receiver: its correlations no gain explains). The pairs of an antenna marked in
// `dead` carry the noise alone; its level word stays that of its gain.
using AntennaMask = std::array<bool, kAnt + 1>; // by antenna index 1..84
class FrameSynth {
 public:
  static constexpr std::size_t kMaxSources = 16;
  static constexpr double kNoisyFactor = 100.0;
  explicit FrameSynth(const Sky& sky, const std::vector<int>& noisy = {},
                      const SkyView* view = nullptr);
  void fill(const AntennaGains& g, double tSec, double sigma, Gaussian& noise, WordMatrix& icorc,
            WordMatrix& icors, const AntennaMask* dead = nullptr) const;

 private:
  struct Pair {
    int r, c;
    cplx disk; // disk part of V at the pair's spacing in its orientation
  };
  std::vector<Pair> pairs_;           // 3486 pairs, r > c
  std::vector<cplx> srcPhasor_;       // per pair and source: exp(-2 pi i b (u l + v m))
  std::vector<CompactSource> sources_;
  std::array<bool, kAnt + 1> noisy_{};  // by antenna index
};

} // namespace lum
