// The inline arc cosine and logarithm of the calibration against the library's.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "calib/arccos.h"
#include "calib/natlog.h"

namespace {
// Units in the last place between two finite doubles of the same sign.
int64_t ulpsApart(double a, double b) {
  if (a == b) return 0;
  if ((a < 0) != (b < 0)) return std::numeric_limits<int64_t>::max();
  return std::abs(std::bit_cast<int64_t>(a) - std::bit_cast<int64_t>(b));
}
} // namespace

// The inline arc cosine against the library's, over the edges of its pieces and a
// sweep. Where |x| <= 1/2 the result is near pi/2 and as good as that constant's
// last bit; beyond, within two units in the last place, down to the small angles of
// x near 1.
TEST(ArcCosine, AgreesWithTheLibrary) {
  const double edges[] = {-1.0, -0.9999999999999999, -0.75, -0.5000000000000001, -0.5,
                          -0.4999999999999999, -1e-300, -0.0, 0.0, 1e-300, 0.25, 0.5,
                          0.5000000000000001, 0.7071067811865476, 0.99, 1.0 - 1e-12,
                          0.9999999999999999, 1.0};
  for (double x : edges) {
    EXPECT_NEAR(lum::arcCosine(x), std::acos(x), 4.5e-16) << x;
    if (std::abs(x) > 0.5) {
      EXPECT_LE(ulpsApart(lum::arcCosine(x), std::acos(x)), 2) << x;
    }
  }
  EXPECT_EQ(lum::arcCosine(1.0), 0.0);
  std::mt19937_64 rng(34);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(0.0, 1e-3);
  int64_t worst = 0;
  for (int i = 0; i < 100000; ++i) {
    const double x = unit(rng);
    if (std::abs(x) > 0.5) {
      worst = std::max(worst, ulpsApart(lum::arcCosine(x), std::acos(x)));
    } else {
      EXPECT_NEAR(lum::arcCosine(x), std::acos(x), 4.5e-16) << x;
    }
    const double small = std::cos(angle(rng));  // strong, nearly real correlations
    worst = std::max(worst, ulpsApart(lum::arcCosine(small), std::acos(small)));
  }
  EXPECT_LE(worst, 2);
}

// The inline logarithm against the library's, at the edges of its reduction (around
// sqrt 2 and powers of 2), over the exponents of the amplitudes a correlation gives
// and beyond; anything but a positive finite normal number is the library's.
TEST(NaturalLog, AgreesWithTheLibrary) {
  const double edges[] = {0x1p-1022, 1.4e-45, 1e-10, 0.5, 0.7071067811865475, 0.7071067811865476,
                          0.9999999999999999, 1.0, 1.0000000000000002, 1.4142135623730951,
                          1.4142135623730954, 2.0, 3.0, 1e5, 3.4e38, 1.7976931348623157e308};
  for (double a : edges) EXPECT_LE(ulpsApart(lum::naturalLog(a), std::log(a)), 2) << a;
  EXPECT_EQ(lum::naturalLog(1.0), 0.0);
  EXPECT_TRUE(std::isnan(lum::naturalLog(-1.0)));
  EXPECT_EQ(lum::naturalLog(0.0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(lum::naturalLog(std::numeric_limits<double>::infinity()), std::log(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(lum::naturalLog(0x1p-1074), std::log(0x1p-1074));
  std::mt19937_64 rng(35);
  std::uniform_real_distribution<double> exponent(-160.0, 140.0);
  int64_t worst = 0;
  for (int i = 0; i < 200000; ++i) {
    const double a = std::exp2(exponent(rng));
    worst = std::max(worst, ulpsApart(lum::naturalLog(a), std::log(a)));
  }
  EXPECT_LE(worst, 2);
}
