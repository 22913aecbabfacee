// Sky model and correlator words of the simulator: the pair orientation, the
// redundancy the calibration relies on, and the frame synthesis with noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "sim/sky.h"
#include "rawdata/tables.h"
#include "pairwords.h"

using namespace lum;
using simtest::fillPairWords;
using simtest::pairCorrelation;

namespace {

constexpr double kPi = std::numbers::pi;

Sky sourceSky() {
  Sky s;
  s.sources.push_back({4.0, -2.5, 3000.0, 0.0});
  s.sources.push_back({-7.0, 6.0, 1500.0, 0.0});
  return s;
}

AntennaGains randomGains(uint64_t seed) {
  Gaussian r(seed);
  AntennaGains g;
  for (int i = 0; i < kAnt; ++i) {
    g.gain[i] = 1.0 + 0.2 * r();
    g.phaseDeg[i] = 60.0 * r();
  }
  g.gain[0] = 1.0;
  g.phaseDeg[0] = 0.0;
  return g;
}

cplx G(const AntennaGains& g, int i) {
  return g.gain[i - 1] * cplx(std::cos(g.phaseDeg[i - 1] * kPi / 180), std::sin(g.phaseDeg[i - 1] * kPi / 180));
}

} // namespace

TEST(Sky, DiskIsRealSymmetricAndSourcesHermitian) {
  Sky disk;
  EXPECT_DOUBLE_EQ(disk.visibility(0, 0).real(), disk.diskFlux);
  for (auto [u, v] : {std::pair{1, 0}, {0, 1}, {3, 4}, {-12, 7}, {160, 144}}) {
    const cplx a = disk.visibility(u, v), b = disk.visibility(-u, -v), c = disk.visibility(v, u);
    EXPECT_EQ(a.imag(), 0.0);
    EXPECT_DOUBLE_EQ(a.real(), b.real());
    EXPECT_NEAR(a.real(), c.real(), 1e-9 * disk.diskFlux); // depends on |(u, v)| only
  }
  // 2 J1(z)/z: first null at z = 3.8317; the default spacing puts spacing 1 past it.
  const double z1 = 2 * kPi * disk.spacingWavelengths * disk.diskRadiusArcmin * kPi / 10800.0;
  EXPECT_NEAR(disk.visibility(3.8317 / z1, 0).real(), 0.0, 1e-3 * disk.diskFlux);
  EXPECT_LT(disk.visibility(1, 0).real(), -0.1 * disk.diskFlux);

  Sky s = sourceSky();
  s.disk = false;
  for (auto [u, v] : {std::pair{1, 0}, {5, -3}, {-40, 96}}) {
    const cplx a = s.visibility(u, v), b = s.visibility(-u, -v);
    EXPECT_NEAR(a.real(), b.real(), 1e-9);
    EXPECT_NEAR(a.imag(), -b.imag(), 1e-9);
  }
  // A lone source: exp(-2 pi i b (u l + v m)).
  Sky one;
  one.disk = false;
  one.sources.push_back({2.0, 0.0, 100.0, 6.0});
  const double ph = -2 * kPi * one.spacingWavelengths * 3 * 2.0 * kPi / 10800.0;
  EXPECT_NEAR(std::abs(one.visibility(3, 0) - std::polar(100.0, ph)), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(one.visibility(3, 0, 120.0) - std::polar(112.0, ph)), 0.0, 1e-9);
}

// The word pair at row r > column c is G_c conj(G_r) V(x_c - x_r), except pairs of two
// E antennas: G_r conj(G_c) V(x_r - x_c). The simulator's noise-free frame checked
// against the spacings written out.
TEST(Sky, WordsFollowTheCorrelatorOrientation) {
  const Sky sky = sourceSky();
  const AntennaGains g = randomGains(7);
  WordMatrix c{}, s{};
  Gaussian unused(1);
  FrameSynth(sky).fill(g, 0.0, 0.0, unused, c, s);
  struct Case {
    int r, c;       // row > column
    int u, v;       // spacing of the visibility the word carries
    bool rowFirst;  // gain product G_r conj(G_c)
  };
  const Case cases[] = {
      {5, 1, 0, -4, false},     // N05 with N01
      {60, 5, -4, 4, false},    // W04 with N05
      {33, 28, 96, 144, false},  // E24 with N28
      {57, 1, -1, 0, false},    // W01 with N01
      {56, 1, 1, 0, false},     // E01 with N01
      {57, 56, -2, 0, false},   // W01 with E01
      {84, 29, -320, 0, false}, // W28 with E28
      {56, 55, 1, 0, true},     // E01 with E02: nearer the junction first
      {56, 29, 159, 0, true},   // E01 with E28
      {30, 29, 16, 0, true},    // E27 with E28
      {84, 83, -16, 0, false},  // W28 with W27
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(antennaName(k.r) + "-" + antennaName(k.c));
    EXPECT_EQ(pairRowFirst(k.r, k.c), k.rowFirst);
    const cplx gp = k.rowFirst ? G(g, k.r) * std::conj(G(g, k.c)) : G(g, k.c) * std::conj(G(g, k.r));
    const cplx w = gp * sky.visibility(k.u, k.v);
    EXPECT_EQ(c(k.r, k.c), static_cast<int16_t>(std::nearbyint(w.real())));
    EXPECT_EQ(s(k.r, k.c), static_cast<int16_t>(std::nearbyint(w.imag())));
    EXPECT_EQ(c(k.c, k.r), c(k.r, k.c));
    EXPECT_EQ(s(k.c, k.r), s(k.r, k.c)); // mirrored without change of sign
    EXPECT_NEAR(std::abs(pairCorrelation(sky, g, k.r, k.c) - w), 0.0, 1e-9);
  }
  for (int i = 1; i <= kAnt; ++i) {
    EXPECT_EQ(c(i, i), 0);
    EXPECT_EQ(s(i, i), 0);
    EXPECT_EQ(static_cast<uint16_t>(c(i, kCols)),
              static_cast<uint16_t>(std::nearbyint(20000.0 * g.gain[i - 1] * g.gain[i - 1])));
  }
}

// What makes the data calibratable: read as the calibration reads a row (element
// (a, b), a the antenna nearer the junction), every equal-spacing pair of a side,
// freed of exp(i(theta_a - theta_b)) and of the amplitudes, sees one visibility;
// the E side sees the conjugate of the W and N sides.
TEST(Sky, RedundantPairsAgreeAfterRemovingTheirPhases) {
  const Sky sky = sourceSky();
  const AntennaGains g = randomGains(11);
  auto element = [&](int a, int b) { // C + iS at (row a, column b), the matrix being symmetric
    return a > b ? pairCorrelation(sky, g, a, b) : pairCorrelation(sky, g, b, a);
  };
  auto corrected = [&](int a, int b) {
    const double d = (g.phaseDeg[a - 1] - g.phaseDeg[b - 1]) * kPi / 180;
    return element(a, b) * std::polar(1.0, -d) / (g.gain[a - 1] * g.gain[b - 1]);
  };
  for (int spacing : {1, 2, 4}) {
    SCOPED_TRACE(spacing);
    const cplx west = sky.visibility(-spacing, 0), north = sky.visibility(0, -spacing);
    int rows = 0;
    for (int k = 0; k < 28; ++k) { // pairs at distances kOneSided[k] and kOneSided[m]
      for (int m = k + 1; m < 29; ++m) {
        if (kOneSided[m] - kOneSided[k] != spacing) continue;
        // W side: k = 0 is N01, else W(k); E side likewise; N arm up to N28.
        const int wa = k == 0 ? 1 : 56 + k, wb = 56 + m;
        const int ea = k == 0 ? 1 : 57 - k, eb = 57 - m;
        EXPECT_NEAR(std::abs(corrected(wa, wb) - west), 0.0, 1e-9);
        EXPECT_NEAR(std::abs(corrected(ea, eb) - std::conj(west)), 0.0, 1e-9);
        if (m < 28) {
          EXPECT_NEAR(std::abs(corrected(k + 1, m + 1) - north), 0.0, 1e-9);
        }
        ++rows;
      }
    }
    EXPECT_GT(rows, 5);
    // Across the centre: E(j) then W(k) with x_W + x_E = spacing.
    for (int j = 1; j < spacing; ++j) {
      EXPECT_NEAR(std::abs(corrected(57 - j, 56 + (spacing - j)) - west), 0.0, 1e-9);
    }
  }
}

TEST(Sky, FrameSynthMatchesWordsAndAddsNoiseOfTheGivenLevel) {
  Sky sky = sourceSky();
  sky.sources[0].fluxPerMinute = 30.0;
  const AntennaGains g = randomGains(3);
  WordMatrix c0{}, s0{}, c1{}, s1{}, c2{}, s2{};
  fillPairWords(sky, g, 90.0, c0, s0);
  const FrameSynth synth(sky);
  Gaussian n1(42), n2(42);
  synth.fill(g, 90.0, 0.0, n1, c1, s1);
  EXPECT_EQ(c0.v, c1.v);
  EXPECT_EQ(s0.v, s1.v);

  const double sigma = 20.0;
  synth.fill(g, 90.0, sigma, n2, c2, s2);
  double sum = 0, sum2 = 0;
  int n = 0;
  for (int col = 1; col <= kAnt; ++col)
    for (int r = col + 1; r <= kAnt; ++r)
      for (double d : {double(c2(r, col)) - c1(r, col), double(s2(r, col)) - s1(r, col)}) {
        sum += d;
        sum2 += d * d;
        ++n;
      }
  EXPECT_EQ(n, 2 * 3486);
  EXPECT_NEAR(sum / n, 0.0, 4 * sigma / std::sqrt(n));
  EXPECT_NEAR(std::sqrt(sum2 / n), sigma, 0.05 * sigma);

  // The same seed gives the same words.
  Gaussian n3(42);
  synth.fill(g, 90.0, 0.0, n3, c1, s1); // burn nothing: sigma 0 draws nothing
  synth.fill(g, 90.0, sigma, n3, c1, s1);
  EXPECT_EQ(c1.v, c2.v);
  EXPECT_EQ(s1.v, s2.v);
}

TEST(Sky, WordsSaturateInsteadOfWrapping) {
  EXPECT_EQ(toWord(40000.0), 32767);
  EXPECT_EQ(toWord(-40000.0), -32768);
  EXPECT_EQ(toWord(-2.5), -2);
  EXPECT_EQ(toWord(std::nan("")), -32768);
  EXPECT_EQ(static_cast<uint16_t>(toLevelWord(70000.0)), 65535);
  EXPECT_EQ(static_cast<uint16_t>(toLevelWord(-5.0)), 0);
  EXPECT_EQ(static_cast<uint16_t>(toLevelWord(40000.4)), 40000);
}

namespace {

// The noise-free words of a sky, seen directly or through a view.
std::pair<WordMatrix, WordMatrix> wordsOf(const Sky& sky, const SkyView* view) {
  WordMatrix c{}, s{};
  Gaussian unused(1);
  FrameSynth(sky, {}, view).fill(randomGains(5), 0.0, 0.0, unused, c, s);
  return {c, s};
}

} // namespace

// A view of the Sun at the zenith with P = 0 is the sky above; P turns the
// helioprojective offsets onto the sky (solar north at P = 90 degrees lies
// towards celestial east); away from the zenith the words change.
TEST(Sky, SolarViewProjectsTheSpacingsAndTurnsTheSourcesByP) {
  struct Case {
    SkyView view;
    double x, y;          // source in the view, arcmin solar west and north
    double plainX, plainY; // the same source in the sky above, arcmin west and north
    bool same;
  };
  const double lat = 35.07967;
  const Case cases[] = {
      {{0, lat, lat, 0}, 3, -2, 3, -2, true},
      {{0, lat, lat, 90}, 0, 3, -3, 0, true},
      {{0, lat, lat, -90}, 2, 0, 0, -2, true},
      {{-60, 20, lat, 0}, 3, -2, 3, -2, false},
  };
  for (const Case& k : cases) {
    Sky viewed, plain;
    viewed.sources = {{k.x, k.y, 3000, 0}};
    plain.sources = {{k.plainX, k.plainY, 3000, 0}};
    const auto a = wordsOf(viewed, &k.view);
    const auto b = wordsOf(plain, nullptr);
    int differ = 0;
    for (int r = 2; r <= kAnt; ++r)
      for (int c = 1; c < r; ++c)
        differ += std::abs(a.first(r, c) - b.first(r, c)) > 1 || std::abs(a.second(r, c) - b.second(r, c)) > 1;
    if (k.same) EXPECT_EQ(differ, 0) << "P " << k.view.pDeg;
    else EXPECT_GT(differ, 1000) << "HA " << k.view.haDeg;
  }
}

namespace {

struct Enu {
  double e, n, u;
};
double dot(Enu a, Enu b) { return a.e * b.e + a.n * b.n + a.u * b.u; }
Enu cross(Enu a, Enu b) { return {a.n * b.u - a.u * b.n, a.u * b.e - a.e * b.u, a.e * b.n - a.n * b.e}; }
Enu unit(Enu a) {
  const double r = std::sqrt(dot(a, a));
  return {a.e / r, a.n / r, a.u / r};
}

// The view's axes in east-north-up at the site, from the Sun's altitude and azimuth
// (azimuth from north through east): the Sun, the sky's north at the Sun (the celestial
// pole's direction with its part along the Sun removed) and east = north x sun.
std::array<Enu, 3> horizonAxes(const SkyView& w) {
  const double d = kPi / 180, h = w.haDeg * d, dec = w.decDeg * d, lat = w.latDeg * d;
  const double alt = std::asin(std::sin(lat) * std::sin(dec) + std::cos(lat) * std::cos(dec) * std::cos(h));
  const double az = std::atan2(-std::cos(dec) * std::sin(h),
                               std::sin(dec) * std::cos(lat) - std::cos(dec) * std::cos(h) * std::sin(lat));
  const Enu sun{std::cos(alt) * std::sin(az), std::cos(alt) * std::cos(az), std::sin(alt)};
  const Enu pole{0.0, std::cos(lat), std::sin(lat)};
  const double along = dot(pole, sun);
  const Enu north = unit({pole.e - along * sun.e, pole.n - along * sun.n, pole.u - along * sun.u});
  return {cross(north, sun), north, sun};
}

} // namespace

// Every pair's words through a view against the phase of a source worked out from the
// Sun's horizon coordinates: the ground spacing (east, north, 0) taken onto the view's
// east, north and the Sun gives (u, v, w), and the source at (l, m) towards celestial
// east and north has the phase -2 pi b (u l + v m + w (n - 1)). Near noon, low in the
// morning and evening, and north and south of the equator.
TEST(Sky, ViewProjectsEveryPairAsTheSunsHorizonCoordinatesGiveIt) {
  const double lat = 35.07967, flux = 20000.0, x = 9.0, y = -6.0;   // arcmin west, north
  Sky sky;
  sky.disk = false;
  sky.sources = {{x, y, flux, 0}};
  const double b = sky.spacingWavelengths, l = -x * kPi / 10800, m = y * kPi / 10800;
  for (const SkyView view : {SkyView{0, lat, lat, 0}, SkyView{0, -23.4, lat, 0}, SkyView{-80, 23.4, lat, 0},
                             SkyView{70, -10, lat, 0}, SkyView{-40, 5, lat, 0}}) {
    const auto [east, north, sun] = horizonAxes(view);
    WordMatrix cw{}, sw{};
    Gaussian unused(1);
    FrameSynth(sky, {}, &view).fill(AntennaGains::unit(), 0.0, 0.0, unused, cw, sw);
    int wrong = 0;
    double worst = 0;
    for (int r = 2; r <= kAnt; ++r)
      for (int c = 1; c < r; ++c) {
        const bool rowFirst = pairRowFirst(r, c);
        const int p = rowFirst ? r : c, q = rowFirst ? c : r;
        const Enu g{-double(antennaX(p) - antennaX(q)), double(antennaY(p) - antennaY(q)), 0.0};
        const double pu = dot(g, east), pv = dot(g, north), pw = dot(g, sun);
        const double phase = -2 * kPi * b * (pu * l + pv * m + pw * (std::sqrt(1 - l * l - m * m) - 1));
        const cplx expect = std::polar(flux, phase), got(cw(r, c), sw(r, c));
        worst = std::max(worst, std::abs(got - expect));
        wrong += std::abs(got - expect) > 1.0;
      }
    EXPECT_EQ(wrong, 0) << "HA " << view.haDeg << " dec " << view.decDeg << ": worst off by " << worst;
  }
}

// The disk seen at a slant: 2 int_0^1 rho J0(z rho) exp(i phi rho^2) d rho against a
// plain quadrature, from the zenith (w = 0: 2 J1(z)/z) to spacings foreshortened to
// a few wavelengths with w of a long baseline near the horizon; (-u, -v, -w) is the
// conjugate.
TEST(Sky, DiskSeenAtASlantCarriesItsWTerm) {
  Sky disk;
  const double b = disk.spacingWavelengths, r = disk.diskRadiusArcmin * kPi / 10800.0;
  for (auto [u, v, w] : {std::array{3.0, 4.0, 0.0}, {0.0, 0.01, 160.0}, {0.3, -0.2, -150.0},
                         {1.0, 0.0, 2.0}, {12.0, -30.0, 60.0}, {150.0, 40.0, -100.0}}) {
    const double z = 2 * kPi * b * r * std::hypot(u, v), phi = kPi * b * w * r * r;
    cplx expect = 0.0;
    const int n = 40000;
    for (int k = 0; k < n; ++k) {
      const double rho = (k + 0.5) / n;
      expect += 2.0 * rho * std::cyl_bessel_j(0.0, z * rho) * std::polar(1.0, phi * rho * rho) / double(n);
    }
    const cplx got = disk.diskVisibility(u, v, w) / disk.diskFlux;
    EXPECT_NEAR(std::abs(got - expect), 0.0, 2e-5) << u << " " << v << " " << w;
    EXPECT_NEAR(std::abs(disk.diskVisibility(-u, -v, -w) - std::conj(disk.diskVisibility(u, v, w))), 0.0, 1e-9);
    if (w == 0.0) {
      EXPECT_NEAR(got.real(), disk.diskVisibility(u, v) / disk.diskFlux, 1e-12);
    }
  }
}
