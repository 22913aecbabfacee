// Synthetic correlation matrices for the calibration tests: the correlations the
// correlator would deliver for chosen antenna gains and phases and a sky of point
// sources, integrated (symmetric, zero diagonal), and the solution the redundant
// calibration must find for them.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "calib/rdcl34.h"
#include "rawdata/tables.h"
#include "rawdata/types.h"

namespace calibtest {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct Source {
  double flux;
  double l;  // cycles per basic spacing, east-west
  double m;  // cycles per basic spacing, north-south
};

// V(u, v) = sum of flux x exp(-2 pi i (u l + v m)): V(-u, -v) = conj V(u, v).
inline std::complex<double> sky(const std::vector<Source>& s, double u, double v) {
  std::complex<double> z = 0.0;
  for (const Source& p : s) z += p.flux * std::polar(1.0, -2.0 * 3.14159265358979323846 * (u * p.l + v * p.m));
  return z;
}

inline std::vector<Source> defaultSky() { return {{1000.0, 0.0, 0.0}, {300.0, 0.013, -0.021}}; }

// Antenna gains and phases (degrees) by antenna index, [i] for i = 1..84.
struct Antennas {
  std::array<double, 85> g{};
  std::array<double, 85> th{};
  Antennas() {
    g.fill(1.0);
    th.fill(0.0);
  }
};

// The correlator's orientation: the pair stored at row r > column c holds
// G_c conj(G_r) V(x_c - x_r), except pairs of two E antennas (29..56), which hold
// G_r conj(G_c) V(x_r - x_c). The matrices are symmetric as integration delivers
// them; antennas with status 1 are blanked.
inline void buildCorr(const Antennas& a, const std::vector<Source>& s, lum::CorrMatrix& corc,
                      lum::CorrMatrix& cors, const lum::AntennaStatus* nantst = nullptr,
                      double scale = 1.0) {
  corc.fill(0.0f);
  cors.fill(0.0f);
  auto G = [&](int i) { return std::polar(a.g[i], a.th[i] * kDeg); };
  for (int r = 2; r <= 84; ++r)
    for (int c = 1; c < r; ++c) {
      const bool ee = r >= 29 && r <= 56 && c >= 29 && c <= 56;
      const int p = ee ? r : c, q = ee ? c : r;
      std::complex<double> z = G(p) * std::conj(G(q)) *
                               sky(s, lum::antennaX(p) - lum::antennaX(q),
                                   lum::antennaY(p) - lum::antennaY(q)) * scale;
      if (nantst && ((*nantst)[r - 1] == 1 || (*nantst)[c - 1] == 1)) z = 0.0;
      corc(r, c) = corc(c, r) = static_cast<float>(z.real());
      cors(r, c) = cors(c, r) = static_cast<float>(z.imag());
    }
}

// The solution for those data: phases relative to N01 less the phase gradient that
// makes the class-1 visibility phase 0; gains relative to N01. Element order of the
// calibration result (N01..N28, W01..W28, E01..E28), phases in degrees.
struct Expected {
  std::array<double, 84> phase{};
  std::array<double, 84> gain{};
};

using lum::antennaOfElement;

inline double wrapDeg(double v) { return std::remainder(v, 360.0); }

inline Expected expected(const Antennas& a, const std::vector<Source>& s) {
  Expected x;
  const double phiNs = std::arg(sky(s, 0.0, -1.0)) / kDeg;  // class-1 phase, north-south
  const double phiEw = std::arg(sky(s, -1.0, 0.0)) / kDeg;  // class-1 phase, east-west
  for (int e = 0; e < 84; ++e) {
    const int i = antennaOfElement(e);
    const double pos = e < 28 ? lum::antennaY(i) : lum::antennaX(i);
    const double grad = e < 28 ? phiNs : phiEw;
    x.phase[e] = wrapDeg(a.th[i] - a.th[1] - grad * pos);
    x.gain[e] = a.g[i] / a.g[1];
  }
  return x;
}

// Angular distance of a packed phase from a phase in degrees, in hundredths.
inline double phaseErr(int16_t packed, double deg) {
  return std::abs(std::remainder(packed - deg * 100.0, 36000.0));
}

inline Antennas randomAntennas(unsigned seed, double gmin, double gmax) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ph(-180.0, 180.0), gg(gmin, gmax);
  Antennas a;
  for (int i = 1; i <= 84; ++i) {
    a.g[i] = gg(rng);
    a.th[i] = ph(rng);
  }
  return a;
}

} // namespace calibtest
