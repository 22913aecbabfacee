// The fixed-column field reader shared by every text input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "control/fixcol.h"
#include "common/errors.h"

namespace {

using lum::FixedLine;

// The field is written in columns 3-8 of a line "ab<field>..." so that the
// columns named in messages are 3-8.
FixedLine lineWith(const std::string& field, std::size_t width = 20) {
  // The default width of 20 pads a short field with blanks, so columns 3-8 exist even for an empty
  // field.
  return FixedLine("in.txt", 7, "ab" + field, width);
}

struct IntCase {
  std::string field;
  int32_t value;
};

TEST(FixColInteger, ReadsSignsAndBlanks) {
  // Blanks count for nothing wherever they stand, even between sign and digits: " - 1 0" is -10,
  // and an all-blank or empty field is 0. "  1 6 0" fills columns 3-9, so its last 0 falls outside
  // the field and 16 remains.
  const IntCase cases[] = {
      {"   160", 160}, {"160   ", 160},  {"  1 6 0", 16},  // column 9 past the field
      {"      ", 0},   {"", 0},          {"-100  ", -100}, {"+ 42  ", 42},
      {" - 1 0", -10}, {"000007", 7},    {"-99999", -99999}, {"999999", 999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("field '" + c.field + "'");
    EXPECT_EQ(lineWith(c.field).integer(3, 8), c.value);
  }
}

TEST(FixColInteger, RefusesStrayCharacters) {
  // A sign needs digits after it and may stand only once, in front. A tab is no blank, and the
  // notations of reals and hex numbers are refused too.
  const std::string cases[] = {"1x2", "-", "  +   ", "12-", "1+2", "--1", "+-1", "1\t2",
                               "1.0", "1e3", "0x10"};
  for (const auto& f : cases) {
    SCOPED_TRACE("field '" + f + "'");
    EXPECT_THROW(lineWith(f).integer(3, 8), lum::InputError);
  }
}

TEST(FixColInteger, OutOfRangeIsAnError) {
  FixedLine l("in.txt", 1, "99999999999", 20);
  EXPECT_THROW(l.integer(1, 11), lum::InputError);
  // The first number fills columns 1-11 and the second 13-22; the blank in column 12 is read with
  // the second and ignored.
  FixedLine m("in.txt", 1, "-2147483648 2147483647", 30);
  EXPECT_EQ(m.integer(1, 11), INT32_MIN);
  EXPECT_EQ(m.integer(12, 22), INT32_MAX);
  FixedLine n("in.txt", 1, "2147483648", 30);
  EXPECT_THROW(n.integer(1, 10), lum::InputError);
}

TEST(FixColErrors, MessageNamesFileLineAndColumns) {
  // The quoted text loses its outer blanks ("  nan " becomes 'nan') and shows a tab as \t.
  const struct {
    std::string field;
    bool real;
    std::string msg;
  } cases[] = {
      {"1x2", false, "in.txt: line 7, columns 3-8: not an integer: '1x2'"},
      {"1\t2", false, "in.txt: line 7, columns 3-8: not an integer: '1\\t2'"},
      {"  nan ", true, "in.txt: line 7, columns 3-8: not a number: 'nan'"},
      {"1e99", true, "in.txt: line 7, columns 3-8: not a finite number: '1e99'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    try {
      if (c.real) {
        (void)lineWith(c.field).real(3, 8, 2);
      } else {
        (void)lineWith(c.field).integer(3, 8);
      }
      // Reached only if the read returned normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const lum::InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
  }
  // A field of one column is named "column 1", not as a range.
  FixedLine one("f", 3, "x", 5);
  try {
    (void)one.integer(1, 1);
    ADD_FAILURE() << "no error";
  } catch (const lum::InputError& e) {
    EXPECT_EQ(std::string(e.what()), "f: line 3, column 1: not an integer: 'x'");
  }
}

struct RealCase {
  std::string field;
  int implied;
  double value;
};

TEST(FixColReal, ImpliedDecimalsExponentsAndBlanks) {
  // Implied decimals apply only when no point is written: "345" with 2 is 3.45, "345." stays 345.
  // An exponent does not cancel them: "15e1" with 2 is 0.15 times 10, so 1.5. A value too small
  // for a float, 1e-60, becomes 0 without an error.
  const RealCase cases[] = {
      {"345", 2, 3.45},          {"345.0", 2, 345.0},       {"345.", 2, 345.0},
      {"-1234567", 5, -12.34567}, {"      ", 4, 0.0},        {"1 2 3", 0, 123.0},
      {".5", 4, 0.5},            {"-.25", 2, -0.25},        {"1.5E2", 2, 150.0},
      {"1.5d-1", 2, 0.15},       {"15e1", 2, 1.5},          {"+ 7", 0, 7.0},
      {"2.5e+3", 5, 2500.0},     {"1e-60", 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("field '" + c.field + "'");
    FixedLine l("eph", 1, c.field, 10);
    EXPECT_FLOAT_EQ(l.real(1, 10, c.implied), static_cast<float>(c.value));
  }
}

TEST(FixColReal, RefusesNonNumbersAndNonFinite) {
  // "4.0e38" would fit a double but exceeds the largest float, about 3.4e38, so the range that
  // counts is that of float.
  const std::string cases[] = {"nan", "inf", "-inf", "NaN", "Infinity", "1.2.3", ".", "-",
                               "e5",  "1e",  "1e+", "1,5", "1.5x", "1\t5", "1e400", "4.0e38",
                               "+-1", "1e5.0", "0x1p3"};
  for (const auto& f : cases) {
    SCOPED_TRACE("field '" + f + "'");
    FixedLine l("eph", 1, f, 10);
    EXPECT_THROW(l.real(1, 10, 2), lum::InputError);
  }
}

TEST(FixColLine, PaddingWidthAndCrlf) {
  FixedLine crlf("f", 1, "abc\r", 6);
  EXPECT_EQ(crlf.str(), "abc   ");
  EXPECT_EQ(crlf.integer(4, 6), 0);  // the CR is not a character of the line
  // Characters past the width are dropped, so columns 8-10 hold 890.
  FixedLine longer("f", 1, "12345678901234", 10);
  EXPECT_EQ(longer.str(), "1234567890");
  EXPECT_EQ(longer.integer(8, 10), 890);
  FixedLine inner("f", 1, "a\rb", 4);  // only the CR of the line end is dropped
  EXPECT_EQ(inner.str(), "a\rb ");
  // Both column bounds are inclusive, and text keeps the padding blanks.
  EXPECT_EQ(FixedLine("f", 1, "x", 5).text(2, 5), "    ");
}

} // namespace
