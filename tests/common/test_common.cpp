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

TEST(Text, FixedWidthFields) {
  EXPECT_EQ(lum::padField("ab", 4), "ab  ");
  EXPECT_EQ(lum::padField("abcdef", 4), "abcd");
  EXPECT_EQ(lum::trimRight("a b  "), "a b");
  EXPECT_EQ(lum::trimRight("   "), "");
}
