// The ephemeris parameter file: implied decimals, antenna flags, bad input.
#include <gtest/gtest.h>

#include <string>

#include "control/rdpar.h"
#include "control_fixture.h"
#include "common/errors.h"
#include "tempdir.h"

namespace {

// The tests write small eph.par files, pass them to rdpar and compare the values, antenna digits,
// warnings and errors that come back. The line they build has fifteen fields of ten columns, then
// 84 single digits in columns 151-234. Input that is merely too short or too long is still read
// and reported in the warning field, while unreadable input ends in an InputError. Most tests
// start from the line made of these values, which mix plain integers, explicit points, exponents
// and blanks.
const std::string kVals[15] = {"1512345", "15.2",    "-1523456", "345",   "345.0", "-4321",
                               "95012",   "950.1e0", "",         "-2345", "1.5",   "123456",
                               "-30000",  "",        "2.5E1"};

struct Read {
  lum::EphemerisTable eph;
  lum::AntennaStatus st{};
};

// The values are copied into the result before the temporary directory goes out of scope. An
// InputError is not caught here, so it would fail the calling test.
Read readLine(const std::string& text) {
  lumtest::TempDir d;
  d.write("eph.par", text);
  Read r;
  const lum::EphemerisParams e = lum::rdpar(lum::padField(d.file("eph.par")));
  r.eph = e.eph;
  r.st = e.nantst;
  return r;
}

TEST(Rdpar, ImpliedDecimalsPerField) {
  std::string flags(84, '0');
  Read r = readLine(lumtest::ephLine(kVals, flags) + "\nsecond line is ignored: x\n");
  const lum::EphemerisTable& e = r.eph;
  const float got[15] = {e.DEC1, e.DEC2, e.DEC3, e.HA1, e.HA2, e.HA3, e.SOLR1, e.SOLR2,
                         e.SOLR3, e.SOLP1, e.SOLP2, e.SOLP3, e.SOLB1, e.SOLB2, e.SOLB3};
  // A number without a point gets the decimals of its own field: 1512345 becomes 15.12345 with
  // five, 345 becomes 3.45 with two, and -2345 becomes -0.2345 with four. A written point or
  // exponent overrides this, as in 15.2 and 2.5E1, and a blank field gives 0.
  const double want[15] = {15.12345, 15.2, -15.23456, 3.45, 345.0, -43.21, 950.12, 950.1,
                           0.0, -0.2345, 1.5, 12.3456, -3.0, 0.0, 25.0};
  for (int i = 0; i < 15; ++i) EXPECT_FLOAT_EQ(got[i], static_cast<float>(want[i])) << "field " << i;
}

TEST(Rdpar, FlagsOnlyOneMeansOutOfUse) {
  std::string flags(84, '0');
  flags[0] = '1';      // N01
  flags[28] = '1';     // E28
  flags[83] = '1';     // W28
  flags[5] = '2';
  flags[6] = '9';
  flags[7] = ' ';      // blank reads 0
  Read r = readLine(lumtest::ephLine(kVals, flags) + "\r\n");
  for (int i = 0; i < lum::kAnt; ++i) {
    // The digits are expected back as they were written, 2 and 9 included, and are not reduced to
    // 0 or 1.
    const int32_t want = (i == 0 || i == 28 || i == 83) ? 1 : i == 5 ? 2 : i == 6 ? 9 : 0;
    EXPECT_EQ(r.st[static_cast<std::size_t>(i)], want) << "antenna " << i + 1;
  }
}

TEST(Rdpar, ShortLineMeansZerosAndAllInUse) {
  // Only the fifteen values (150 columns): every antenna in use.
  Read r = readLine(lumtest::ephLine(kVals, ""));
  for (int32_t s : r.st) EXPECT_EQ(s, 0);
  EXPECT_FLOAT_EQ(r.eph.SOLB3, 25.0f);
  // A line ending inside the values: the missing ones read 0.
  Read s = readLine("   1512345       345");
  EXPECT_FLOAT_EQ(s.eph.DEC1, 15.12345f);
  // The number stands in columns 11-20, the second field, where five decimals are implied: 345
  // reads as 0.00345.
  EXPECT_FLOAT_EQ(s.eph.DEC2, 0.00345f);
  EXPECT_FLOAT_EQ(s.eph.HA3, 0.0f);
  // Columns past 234 are ignored.
  Read t = readLine(lumtest::ephLine(kVals, std::string(84, '1') + "xyz"));
  for (int32_t f : t.st) EXPECT_EQ(f, 1);
}

TEST(Rdpar, BadInputNamesFileLineAndField) {
  lumtest::TempDir d;
  const std::string path = d.file("eph.par");
  std::string vals[15];
  for (int i = 0; i < 15; ++i) vals[i] = kVals[i];
  // Field 4, counted from zero, covers columns 41-50, the range named in the expected message. In
  // the same way flag 9 sits in column 151 + 9 = 160 and belongs to antenna 10.
  vals[4] = "nan";
  std::string badFlags(84, '0');
  badFlags[9] = 'x';
  const struct {
    const char* what;
    bool write;
    std::string text;
    std::string msg;
  } cases[] = {
      {"missing", false, "", path + ": cannot open"},
      {"empty", true, "", path + ": empty file"},
      {"nan", true, lumtest::ephLine(vals, ""), path + ": line 1, columns 41-50: not a number: 'nan'"},
      {"flag", true, lumtest::ephLine(kVals, badFlags), path + ": line 1, column 160: antenna 10"},
      {"tab", true, "\t1", path + ": line 1, columns 1-10: not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the file, so the missing-file case cannot find one left by an
    // earlier case.
    std::filesystem::remove(path);
    if (c.write) d.write("eph.par", c.text);
    try {
      lum::rdpar(lum::padField(path));
      ADD_FAILURE() << "no error";
    } catch (const lum::InputError& e) {
      // Only the start is compared, since the message may go on, for instance with the system's
      // reason. The path in it must appear without the padding that padField added.
      EXPECT_EQ(std::string(e.what()).rfind(c.msg, 0), 0u) << e.what();
    }
  }
}

} // namespace

namespace {

TEST(Rdpar, ShortLineIsWarnedAboutWithItsMissingColumns) {
  const std::string full = lumtest::ephLine(kVals, std::string(84, '0'));
  const struct {
    std::size_t cut;
    const char* warning;  // empty: none
  } cases[] = {
      {full.size(), ""},
      {150, "eph.par: line 1 ends at column 150: columns 151-234 are missing and read as blank (antennas in use)"},
      {45, "eph.par: line 1 ends at column 45: columns 46-234 are missing and read as blank (ephemeris values 0, antennas in use)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    lumtest::TempDir d;
    // The line end must not count as a column: the full line has 234 characters, and a carriage
    // return taken for the 235th would bring a warning where none is expected.
    d.write("eph.par", full.substr(0, c.cut) + "\r\n");
    const lum::EphemerisParams e = lum::rdpar(d.file("eph.par"));
    const std::string want = c.warning[0] ? d.file("") + c.warning : "";
    EXPECT_EQ(e.warning, want);
  }
  // Text after column 234: ignored, and said so.
  const struct {
    // Blanks alone are no reason to warn. Leading blanks are skipped when the columns are worked
    // out, so "  N07 out" is reported from 237 to 243. Only the extra digits draw the hint that
    // the line has shifted, by as many columns as there are digits.
    std::string after;
    const char* warning;  // empty: none
  } longer[] = {
      {"   ", ""},
      {"0", "eph.par: line 1: '0' in column 235, after the antenna status digits (columns 151-234), ignored "
            "(the line shifted by 1 column?)"},
      {"00", "eph.par: line 1: '00' in columns 235-236, after the antenna status digits (columns 151-234), ignored "
             "(the line shifted by 2 columns?)"},
      {"  N07 out", "eph.par: line 1: 'N07 out' in columns 237-243, after the antenna status digits (columns "
                    "151-234), ignored"},
  };
  for (const auto& c : longer) {
    SCOPED_TRACE(c.after);
    lumtest::TempDir d;
    d.write("eph.par", full + c.after + "\n");
    const lum::EphemerisParams e = lum::rdpar(d.file("eph.par"));
    EXPECT_EQ(e.warning, c.warning[0] ? d.file("") + c.warning : "");
  }
}

} // namespace
