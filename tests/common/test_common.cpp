// The shared small pieces: fixed-width numbers, packed times, angle wrapping.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>
#include <string>

#include "common/angles.h"
#include "common/arccos.h"
#include "common/natlog.h"
#include "common/format.h"
#include "common/packedtime.h"
#include "common/text.h"

TEST(Format, FixedWidthIntegers) {
  EXPECT_EQ(lum::fmtInt(105, 8), "     105");
  EXPECT_EQ(lum::fmtInt(-12345, 6), "-12345");
  EXPECT_EQ(lum::fmtInt(-1234567, 6), "******");
  EXPECT_EQ(lum::fmtInt(0, 1), "0");
  EXPECT_EQ(lum::zeroFilled(7, 2), "07");
  EXPECT_EQ(lum::zeroFilled(100, 2), "**");
  EXPECT_EQ(lum::zeroFilled(-1, 2), "**");
  // In place: exactly `width` characters, nothing written beyond them.
  std::array<char, 10> buf;
  buf.fill('#');
  char* end = lum::putInt(buf.data(), -32768, 7);
  EXPECT_EQ(end - buf.data(), 7);
  EXPECT_EQ(std::string(buf.data(), 8), " -32768#");
  end = lum::putInt(buf.data(), 12345678, 7);
  EXPECT_EQ(std::string(buf.data(), 7), "*******");
}

TEST(PackedTime, ConversionsAndFrameSpans) {
  EXPECT_EQ(lum::packedToMs(123456789), 12 * 3600000 + 34 * 60000 + 56789);
  EXPECT_EQ(lum::msToPacked(12 * 3600000 + 34 * 60000 + 56789), 123456789);
  EXPECT_EQ(lum::msToPacked(lum::packedToMs(235959999)), 235959999);
  // A one-second frame carries into the next minute and hour; the hour is not wrapped.
  const lum::FrameSpan s = lum::frameSpan(235959500, 1);
  EXPECT_EQ(s.endPacked, 240000500);
  EXPECT_EQ(s.endMs - s.startMs, 1000);
  // An event-data frame lasts 50 ms.
  EXPECT_EQ(lum::frameSpan(100000000, 3).endPacked, 100000050);
  // A damaged minute field stays as it stands (one carry at most).
  EXPECT_EQ(lum::frameSpan(107559500, 1).endPacked, 107600500);
}

TEST(Angles, WrapIntoHalfOpenTurn) {
  const std::pair<double, double> cases[] = {
      {180.0, -180.0}, {-180.0, -180.0}, {-358.0, 2.0}, {540.0, -180.0}, {0.0, 0.0}, {179.0, 179.0}};
  for (auto [in, out] : cases) EXPECT_EQ(lum::wrapDegrees(in), out) << in;
  EXPECT_NEAR(lum::wrapDegrees(359.5), -0.5, 1e-12);
}

namespace {
// f and g give the same bits for every value.
template <class F, class G>
void expectSameBits(const std::vector<double>& values, F f, G g) {
  for (double v : values) {
    const double a = f(v), b = g(v);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << std::setprecision(17) << v << ": " << a << " vs " << b;
  }
}
} // namespace

// The wrap gives what the plain two-division form gives, bit for bit, also at the
// ends of the turn, for tiny offsets that vanish in the sums, and for huge values.
TEST(Angles, WrapEqualsThePlainForm) {
  auto plain = [](double v) { return std::fmod(std::fmod(v + 180.0, 360.0) + 360.0, 360.0) - 180.0; };
  std::vector<double> values = {0.0, -0.0, 1e-300, -1e-300, 1e-14, -1e-14, 180.0, -180.0,
                                std::nextafter(180.0, 0.0), std::nextafter(-180.0, 0.0),
                                std::nextafter(-180.0, -1e9), 359.99999999999994, -539.9999999999999,
                                720.0, -720.0, 540.0, -540.0, 180.0 + 360.0 * 0.5, -900.0,
                                std::nextafter(540.0, 1e9), std::nextafter(-540.0, -1e9),
                                std::nextafter(-900.0, 0.0), 1e17, -1e17, 123456.789};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wide(-2000.0, 2000.0);
  for (int i = 0; i < 100000; ++i) values.push_back(wide(rng));
  expectSameBits(values, [](double v) { return lum::wrapDegrees(v); }, plain);
  EXPECT_TRUE(std::isnan(lum::wrapDegrees(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(lum::wrapDegrees(std::nan(""))));
}

// The floor form without its division gives the formula's value bit for bit, also
// next to every multiple of the turn where the shortcut hands over.
TEST(Angles, FloorWrapEqualsItsFormula) {
  auto plain = [](double v) { return v - 360.0 * std::floor((v + 180.0) / 360.0); };
  std::vector<double> values = {0.0, -0.0, 1e-300, -1e-300, 1e17, -1e17, 123456.789};
  for (double edge : {-540.0, -180.0, 180.0, 540.0, 900.0})
    for (double v = std::nextafter(edge, -1e9), k = 0; k < 4; ++k, v = std::nextafter(v, 1e9))
      values.push_back(v);
  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> wide(-1000.0, 1000.0);
  for (int i = 0; i < 100000; ++i) values.push_back(wide(rng));
  expectSameBits(values, [](double v) { return lum::wrapFloorDegrees(v); }, plain);
  // The turns it takes off are those of the formula.
  for (double v : values) {
    double turns = 0.5;
    lum::wrapFloorDegrees(v, turns);
    EXPECT_EQ(turns, std::floor((v + 180.0) / 360.0)) << std::setprecision(17) << v;
  }
  EXPECT_TRUE(std::isnan(lum::wrapFloorDegrees(std::nan(""))));
}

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

TEST(Text, FixedWidthFields) {
  EXPECT_EQ(lum::padField("ab", 4), "ab  ");
  EXPECT_EQ(lum::padField("abcdef", 4), "abcd");
  EXPECT_EQ(lum::trimRight("a b  "), "a b");
  EXPECT_EQ(lum::trimRight("   "), "");
}
