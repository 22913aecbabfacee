/*
 * Turns a sky made of a disk and point sources into the 16-bit words a correlator delivers.
 * FrameSynth does the costly part once in its constructor: for each antenna pair it stores the
 * disk visibility and one phasor per source, on the plain spacing or, given a SkyView, on the
 * projected one. fill() then applies the gains and fluxes of the moment, adds noise and rounds.
 * The Gaussian handed to it carries state from frame to frame, so the order of draws decides the
 * words.
 */
#include "sim/sky.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "rawdata/tables.h"

namespace lum {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kArcminToRad = kPi / (180.0 * 60.0);

// exp(-2 pi i b (u l + v m)) of a source.
cplx sourcePhasor(const CompactSource& s, double b, double u, double v) {
  const double ph = -2.0 * kPi * b * (u * s.xArcmin + v * s.yArcmin) * kArcminToRad;
  return {std::cos(ph), std::sin(ph)};
}

double fluxAt(const CompactSource& s, double tSec) {
  return s.flux + s.fluxPerMinute * tSec / 60.0 + s.flare.fluxAt(tSec);
}

struct Spacing {
  double u, v;
};

// Spacing of the pair (r > c) in the orientation its words carry.
Spacing pairSpacing(int r, int c) {
  // Swapping the antennas negates the spacing and so conjugates V. Pairs of two E antennas are row
  // minus column, the others column minus row, and the gain product in fill() has to make the same
  // choice.
  const int first = pairRowFirst(r, c) ? r : c, second = pairRowFirst(r, c) ? c : r;
  return {double(antennaX(first) - antennaX(second)), double(antennaY(first) - antennaY(second))};
}

// The spacing (east-west u positive west, north v) of a pair projected towards the
// view: (pu, pv, pw) towards celestial east, north and the Sun, basic spacings.
struct Projected {
  double pu, pv, pw;
};

Projected project(const SkyView& w, double u, double v) {
  const double d = kPi / 180.0;
  const double h = w.haDeg * d, dec = w.decDeg * d, lat = w.latDeg * d;
  // u is positive west, hence the sign. The axes x, y, z point to the meridian on the equator, to
  // the east and to the pole. Check at the zenith (haDeg 0, decDeg equal to latDeg): pu = -u, pv =
  // v (sin^2 + cos^2) = v, pw = 0.
  const double east = -u, north = v;
  const double x = -north * std::sin(lat), y = east, z = north * std::cos(lat);
  return {std::sin(h) * x + std::cos(h) * y,
          -std::sin(dec) * std::cos(h) * x + std::sin(dec) * std::sin(h) * y + std::cos(dec) * z,
          std::cos(dec) * std::cos(h) * x - std::cos(dec) * std::sin(h) * y + std::sin(dec) * z};
}

// exp(-2 pi i b (pu l + pv m + pw (n - 1))) of a helioprojective source.
cplx viewPhasor(const CompactSource& s, const SkyView& w, double b, const Projected& p) {
  const double c = std::cos(w.pDeg * kPi / 180.0), sn = std::sin(w.pDeg * kPi / 180.0);
  // Turns solar axes onto the sky: with pDeg = 90 a source at (0, y) gets west = -y, so it lies
  // towards celestial east.
  const double west = s.xArcmin * c - s.yArcmin * sn, north = s.xArcmin * sn + s.yArcmin * c;
  const double l = -west * kArcminToRad, m = north * kArcminToRad;
  const double ph = -2.0 * kPi * b * (p.pu * l + p.pv * m + p.pw * (std::sqrt(1.0 - l * l - m * m) - 1.0));
  return {std::cos(ph), std::sin(ph)};
}

// 2 int_0^1 rho^(2k+1) J0(x rho) d rho for k = 0..kDiskWOrders-1: by its power
// series below x = 4, else by the closed form
//     sum_j (-1)^j 2^j k!/(k-j)! J_(j+1)(x) / x^(j+1),  j = 0..k.
constexpr int kDiskWOrders = 10;
std::array<double, kDiskWOrders> diskMoments(double x) {
  std::array<double, kDiskWOrders> m{};
  if (x < 4.0) {
    for (int k = 0; k < kDiskWOrders; ++k) {
      // J0's series integrated term by term, rho^(2k+1+2j) giving 1 / (2k + 2j + 2). At x = 0 this
      // leaves m[k] = 1 / (k + 1), where the closed form would divide by zero.
      double term = 1.0, sum = 0.0;
      for (int j = 0; j < 20; ++j) {
        sum += term / (2.0 * (k + j) + 2.0);
        term *= -(x * x / 4.0) / ((j + 1.0) * (j + 1.0));
      }
      m[k] = 2.0 * sum;
    }
    return m;
  }
  std::array<double, kDiskWOrders + 2> jn{};  // J_n(x) by recurrence up from J0, J1
  jn[0] = std::cyl_bessel_j(0.0, x);
  jn[1] = std::cyl_bessel_j(1.0, x);
  // Upward recurrence loses accuracy once n passes x, so higher orders are computed directly. For
  // x = 4 it supplies J2 to J4, and the library J5 onwards.
  for (int n = 1; n + 1 < int(jn.size()); ++n)
    jn[n + 1] = n < x ? 2.0 * n / x * jn[n] - jn[n - 1] : std::cyl_bessel_j(double(n + 1), x);
  for (int k = 0; k < kDiskWOrders; ++k) {
    double coef = 1.0, sum = 0.0, xp = x;
    // For k = 1 coef runs 1, -2, giving m[1] = 2 (J1/x - 2 J2/x^2).
    for (int j = 0; j <= k; ++j) {
      sum += coef * jn[j + 1] / xp;
      coef *= -2.0 * (k - j);
      xp *= x;
    }
    m[k] = 2.0 * sum;
  }
  return m;
}

} // namespace

double FlareProfile::fluxAt(double tSec) const {
  if (peak == 0 || tSec <= startSec) return 0.0;
  const double t = tSec - startSec;
  // Both branches give the peak at t = riseSec, so the curve has no jump there. A riseSec of 0
  // skips this branch and its division.
  if (t < riseSec) return peak * 0.5 * (1.0 - std::cos(kPi * t / riseSec));
  return peak * std::exp(-(t - riseSec) / decaySec);
}

double FlareProfile::endSec() const { return peakSec() + decaySec * std::log(1.0 / kEndFraction); }

// With n - 1 = -r^2 / 2 over the disk, its w term is exp(i phi rho^2) at rho = r/R,
// phi = pi b w R^2 (at most about 2 at low elevation), taken as its Taylor series.
cplx Sky::diskVisibility(double u, double v, double w) const {
  if (!disk) return 0.0;
  const double r = diskRadiusArcmin * kArcminToRad;
  const auto m = diskMoments(2.0 * kPi * spacingWavelengths * r * std::sqrt(u * u + v * v));
  const cplx iphi(0.0, kPi * spacingWavelengths * w * r * r);
  cplx sum = 0.0, term = 1.0;
  // term is iphi^k / k!. With w = 0 only k = 0 contributes, leaving 2 J1(z) / z. At phi = 2 the
  // first omitted term is at most 2^10 / 10! / 11, about 0.00003 of the disk flux.
  for (int k = 0; k < kDiskWOrders; ++k) {
    sum += term * m[k];
    term *= iphi / double(k + 1);
  }
  return diskFlux * sum;
}

double Sky::diskVisibility(double u, double v) const {
  if (!disk) return 0.0;
  const double z = 2.0 * kPi * spacingWavelengths * diskRadiusArcmin * kArcminToRad *
                   std::sqrt(u * u + v * v);
  if (z < 1e-8) return diskFlux;
  return diskFlux * 2.0 * std::cyl_bessel_j(1.0, z) / z;
}

cplx Sky::visibility(double u, double v, double tSec) const {
  cplx s = diskVisibility(u, v);
  for (const auto& src : sources) s += fluxAt(src, tSec) * sourcePhasor(src, spacingWavelengths, u, v);
  return s;
}

AntennaGains AntennaGains::unit() {
  AntennaGains g;
  g.gain.fill(1.0);
  g.phaseDeg.fill(0.0);
  return g;
}

cplx AntennaGains::complexGain(int i) const {
  return std::polar(gain[i - 1], phaseDeg[i - 1] * kPi / 180.0);
}

double levelValue(double g) { return 20000.0 * g * g; }

int16_t toWord(double x) {
  const double y = std::nearbyint(x);
  if (!(y >= -32768.0)) return -32768; // also NaN
  if (y > 32767.0) return 32767;
  return static_cast<int16_t>(y);
}

int16_t toLevelWord(double x) {
  double y = std::nearbyint(x);
  if (!(y >= 0.0)) y = 0.0;
  if (y > 65535.0) y = 65535.0;
  // A level above 32767 becomes a negative int16_t: 40000 is stored as -25536 and must be read
  // back as uint16_t.
  return static_cast<int16_t>(static_cast<uint16_t>(y));
}

double Gaussian::uniform() { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }

double Gaussian::operator()() {
  if (have_) {
    have_ = false;
    return spare_;
  }
  double x, y, s;
  // Points outside the unit circle are redrawn, as is the exact centre, where log(s) / s is not
  // finite.
  do {
    x = 2.0 * uniform() - 1.0;
    y = 2.0 * uniform() - 1.0;
    s = x * x + y * y;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = y * f;
  have_ = true;
  return x * f;
}

FrameSynth::FrameSynth(const Sky& sky, const std::vector<int>& noisy, const SkyView* view)
    : sources_(sky.sources) {
  for (int a : noisy)
    if (a >= 1 && a <= kAnt) noisy_[static_cast<std::size_t>(a)] = true;
  if (sources_.size() > kMaxSources)
    throw std::invalid_argument("at most " + std::to_string(kMaxSources) + " compact sources");
  pairs_.reserve(kAnt * (kAnt - 1) / 2);
  srcPhasor_.reserve(pairs_.capacity() * sources_.size());
  // Both vectors grow in this one order, a pair's sources side by side; fill() walks them in step
  // and relies on it.
  for (int c = 1; c <= kAnt; ++c) {
    for (int r = c + 1; r <= kAnt; ++r) {
      const Spacing sp = pairSpacing(r, c);
      if (view == nullptr) {
        pairs_.push_back({r, c, cplx(sky.diskVisibility(sp.u, sp.v), 0.0)});
        for (const auto& s : sources_) srcPhasor_.push_back(sourcePhasor(s, sky.spacingWavelengths, sp.u, sp.v));
        continue;
      }
      // The projection is frozen for this view, so another hour angle needs another FrameSynth.
      const Projected p = project(*view, sp.u, sp.v);
      pairs_.push_back({r, c, sky.diskVisibility(p.pu, p.pv, p.pw)});
      for (const auto& s : sources_) srcPhasor_.push_back(viewPhasor(s, *view, sky.spacingWavelengths, p));
    }
  }
}

void FrameSynth::fill(const AntennaGains& g, double tSec, double sigma, Gaussian& noise,
                      WordMatrix& icorc, WordMatrix& icors, const AntennaMask* dead) const {
  std::array<cplx, kAnt + 1> G;
  for (int i = 1; i <= kAnt; ++i) G[i] = g.complexGain(i);
  std::array<double, kMaxSources> fl{};
  const std::size_t ns = sources_.size();
  for (std::size_t k = 0; k < ns; ++k) fl[k] = fluxAt(sources_[k], tSec);

  const cplx* ph = srcPhasor_.data();
  for (const Pair& p : pairs_) {
    cplx v = p.disk;
    for (std::size_t k = 0; k < ns; ++k) v += fl[k] * ph[k];
    ph += ns;
    const cplx gp = pairRowFirst(p.r, p.c) ? G[p.r] * std::conj(G[p.c]) : G[p.c] * std::conj(G[p.r]);
    const cplx w = dead != nullptr && ((*dead)[p.r] || (*dead)[p.c]) ? cplx{} : gp * v;
    double cw = w.real(), sw = w.imag();
    // Dead pairs draw noise too, so marking an antenna dead leaves the random sequence unchanged.
    // With sigma above 0 a frame takes 2 * 3486 + 84 = 7056 deviates, otherwise none.
    if (sigma > 0) {
      const double s = noisy_[p.r] || noisy_[p.c] ? sigma * kNoisyFactor : sigma;
      cw += s * noise();
      sw += s * noise();
    }
    icorc(p.r, p.c) = icorc(p.c, p.r) = toWord(cw);
    icors(p.r, p.c) = icors(p.c, p.r) = toWord(sw);
  }
  for (int i = 1; i <= kAnt; ++i) {
    icorc(i, i) = 0;
    icors(i, i) = 0;
    double lv = levelValue(g.gain[i - 1]);
    if (sigma > 0) lv += sigma * noise();
    icorc(i, kCols) = toLevelWord(lv);
    icors(i, kCols) = 0;
  }
}

} // namespace lum
