// The shared small pieces: fixed-width numbers, packed times, angle wrapping.
#include <gtest/gtest.h>

#include <array>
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

TEST(Text, FixedWidthFields) {
  EXPECT_EQ(lum::padField("ab", 4), "ab  ");
  EXPECT_EQ(lum::padField("abcdef", 4), "abcd");
  EXPECT_EQ(lum::trimRight("a b  "), "a b");
  EXPECT_EQ(lum::trimRight("   "), "");
}
