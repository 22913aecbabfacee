// The common primary header: dates and times moved to UT, the value texts,
// the keyword list as the library stores it, and the status message.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fitsout/products.h"
#include "fitsout/puthdr.h"
#include "fitsread.h"
#include "runprog.h"
#include "tempdir.h"

namespace {

// Dates are packed as yyyymmdd and times as hhmmssmmm with leading zeros dropped, so 85959999 is
// 08:59:59.999 and 3000000 is 00:30:00.000. UT is nine hours behind JST, so a start before 09:00
// belongs to the previous UT day.
TEST(HeaderValues, JstToUtDate) {
  struct Case {
    int32_t date, start, utDate;
  };
  // The rows that are not calendar dates have a start of 0, which would move a real date back a
  // day. Getting them back unchanged shows that the date is checked before it is shifted.
  const Case cases[] = {
      {20010301, 85959999, 20010228},  // month end
      {20000301, 85959999, 20000229},  // 29 February of a leap year
      {19000301, 10000000, 19000228},  // 1900 is not a leap year
      {20040301, 0, 20040229},
      {20010101, 90000000, 20010101},  // from 09:00 JST the UT day is the same
      {20010101, 3000000, 20001231},   // year end
      {20011001, 80000000, 20010930},
      {20010815, 85959999, 20010814},
      {20010815, 235959999, 20010815},
      // Values that are not calendar dates are kept as they are.
      {20011301, 0, 20011301},
      {20010001, 0, 20010001},
      {20010230, 0, 20010230},
      {20010100, 0, 20010100},
      {0, 0, 0},
      {-20010301, 0, -20010301},
      {2147483647, 0, 2147483647},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lum::utDate(c.date, c.start), c.utDate) << c.date << " " << c.start;
}

// jstToUt wraps past midnight and gives only the time of day: 00:30 JST becomes 15:30, and the
// matching change of day is left to utDate.
TEST(HeaderValues, TimesAndTexts) {
  EXPECT_EQ(lum::timeText(lum::jstToUt(85959999)), "23:59:59.999");
  EXPECT_EQ(lum::timeText(lum::jstToUt(90000000)), "00:00:00.000");
  EXPECT_EQ(lum::timeText(lum::jstToUt(3000000)), "15:30:00.000");
  EXPECT_EQ(lum::timeText(lum::jstToUt(235959999)), "14:59:59.999");
  EXPECT_EQ(lum::timeText(1002003), "00:10:02.003");
  EXPECT_EQ(lum::dateText(20000229), "2000-02-29");
  // The year is padded to four digits, so 10101 reads as year 1, month 1, day 1. In the next case
  // only the five-digit year overflows; month and day are still printed.
  EXPECT_EQ(lum::dateText(10101), "0001-01-01");
  // A field that does not fit its width is filled with asterisks.
  EXPECT_EQ(lum::dateText(123450101), "****-01-01");
}

// Codes with no entry give "unknown", including 11, which lies between two valid codes.
TEST(HeaderValues, PolarizationTable) {
  const std::pair<int32_t, const char*> table[] = {
      {-2, "l-r"}, {-1, "lcp"}, {0, "r+l"}, {1, "rcp"}, {2, "r-l"},
      {10, "r|l"}, {12, "(r-l)/(r+l)"}, {5, "unknown"}, {-3, "unknown"}, {11, "unknown"}};
  for (const auto& [code, text] : table) EXPECT_EQ(lum::polarizationText(code), text) << code;
}

// Runs puthdr on an in-memory FITS file and reads its keywords back.
struct MemHeader {
  // The library keeps the addresses of buf and size and updates both whenever the file grows
  // through realloc. They must stay in place until the file is closed, so an object of this type
  // must not be copied or moved.
  void* buf = nullptr;
  std::size_t size = 0;
  fitsfile* f = nullptr;
  // Passed to puthdr by reference: it carries a status in and brings the resulting one out.
  int istat = 0;
  std::ostringstream out;

  // A nonzero initialStatus stands for an earlier failure. The file itself is created with a
  // separate status, so it is open and readable even then.
  explicit MemHeader(const lum::HeaderInputs& in, int initialStatus = 0) {
    int st = 0;
    ffimem(&f, &buf, &size, 2880, realloc, &st);
    EXPECT_EQ(st, 0);
    istat = initialStatus;
    omitted = lum::puthdr(f, in, istat, out);
  }
  std::vector<std::string> omitted;
  // Closing comes first because it still flushes into the buffer. The library leaves a caller's
  // memory file allocated, so it is freed here.
  ~MemHeader() {
    int st = 0;
    ffclos(f, &st);
    std::free(buf);
  }
  // Each lookup starts with its own zero status, so a missing keyword does not spoil the next one.
  // The library ignores case in keyword names, which is why the tests can ask for "date-obs".
  std::string text(const char* key) {
    char v[FLEN_VALUE] = {0};
    int st = 0;
    ffgkys(f, key, v, nullptr, &st);
    return st == 0 ? std::string(v) : "<absent>";
  }
};

// in.naxes is only a view of the caller's array, which must outlive the returned inputs.
lum::HeaderInputs sampleInputs(const long* naxes) {
  lum::HeaderInputs in;
  in.bitpix = -32;
  in.naxis = 3;
  in.naxes = std::span<const long>(naxes, 3);
  in.jstDate = 20010301;
  // Midpoint of the start and end below: 08:59:59.999 and 09:30:00.500 average to 09:15:00.2495,
  // cut to whole milliseconds.
  in.jstTime = 91500249;
  in.jstStart = 85959999;
  in.jstEnd = 93000500;
  in.firstFrame = 1200;
  in.lastFrame = 3000;
  in.polarization = 5;
  in.attenuator = 0;
  in.altMode = 2;
  in.frequency = 34;
  in.frameStatus = 2;
  // The two trailing blanks do not show in the value read back.
  in.dataType = "uv data(lin,cos)  ";
  return in;
}

TEST(Puthdr, WritesTheTwentyKeywordsInOrderWithEmptyComments) {
  lumtest::TempDir dir;
  const std::string path = dir.file("h.fits");
  const long naxes[3] = {57, 55, 2};
  {
    fitsfile* f = nullptr;
    int st = 0;
    // This call takes the path literally, without the library's extended file name syntax.
    ffdkinit(&f, path.c_str(), &st);
    ASSERT_EQ(st, 0);
    int istat = 0;
    std::ostringstream out;
    lum::puthdr(f, sampleInputs(naxes), istat, out);
    EXPECT_EQ(istat, 0);
    EXPECT_EQ(out.str(), "");
    // The header promises 57 x 55 x 2 floats, so they are written to make the file complete before
    // fitsverify reads it.
    std::array<float, 57 * 55 * 2> zeros{};
    ffppre(f, 0, 1, zeros.size(), zeros.data(), &st);
    // st runs through both calls, so the one check after closing also catches a failed write.
    ffclos(f, &st);
    ASSERT_EQ(st, 0);
  }
  const lumtest::FitsProduct p = lumtest::readFits(path);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.bitpix, -32);
  EXPECT_EQ(p.naxes, (std::vector<long>{57, 55, 2}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SIMPLE", "T"},           {"BITPIX", "-32"},         {"NAXIS", "3"},
      {"NAXIS1", "57"},          {"NAXIS2", "55"},          {"NAXIS3", "2"},
      // the library's own two lines about the FITS definition
      {"COMMENT", ""},           {"COMMENT", ""},
      {"DATE-OBS", "2001-02-28"}, {"TIME-OBS", "00:15:00.249"},
      {"STRT-OBS", "23:59:59.999"}, {"END-OBS", "00:30:00.500"},
      {"JSTDATE", "2001-03-01"},  {"JSTTIME", "09:15:00.249"},
      {"JST-STRT", "08:59:59.999"}, {"JST-END", "09:30:00.500"},
      {"STARTFRM", "1200"},      {"ENDFRM", "3000"},        {"POLARIZ", "unknown"},
      {"ATT-10DB", "00dB"},      {"OBS-MODE", "alt"},       {"OBS-FREQ", "34GHz"},
      {"FRM-STAT", "1-sec obs"}, {"DATA-TYP", "uv data(lin,cos)"},
      {"OBJECT", "sun"},         {"TELESCOP", "radioheliograph"},
      {"ORIGIN", "tarnholm radio obs"}, {"HDRIDENT", "QueltaFITS 2.0"}};
  ASSERT_EQ(p.keys.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(p.keys[i].name, expected[i].first) << i;
    // COMMENT occurs twice, so a lookup by name could not tell the two apart; only their position
    // is checked.
    if (expected[i].first == "COMMENT") continue;
    EXPECT_EQ(p.text(expected[i].first), expected[i].second) << expected[i].first;
    // Entries 0 to 7 are the six structural keywords and two COMMENT lines, which the library
    // words itself. The twenty from puthdr start at index 8.
    if (i >= 8) {
      EXPECT_EQ(p.keys[i].comment, "") << expected[i].first;
    }
  }
  // Integer keywords are integers, not texts.
  EXPECT_EQ(p.key("STARTFRM")->value, "1200");

  const lumtest::ProgResult v = lumtest::runProgram("/usr/bin/fitsverify", dir.path().string(),
                                                    {"h.fits"});
  EXPECT_EQ(v.status, 0) << v.out;
}

TEST(Puthdr, ValueForms) {
  const long naxes[3] = {57, 55, 1};
  struct Case {
    int32_t polarization, attenuator, altMode, frequency, frameStatus;
    const char *pol, *att, *mode, *freq, *stat;
  };
  // Numbers are padded to two digits, so 7 gives "07dB", while 100 and 340 do not fit and become
  // asterisks. Only mode 0 gives "fix" here, and frame statuses 0 and 2 share one text.
  const Case cases[] = {
      {1, 10, 0, 34, 1, "rcp", "10dB", "fix", "34GHz", "calib"},
      {12, 7, 1, 17, 3, "(r-l)/(r+l)", "07dB", "alt", "17GHz", "event"},
      {5, 0, 2, 34, 2, "unknown", "00dB", "alt", "34GHz", "1-sec obs"},
      {-2, 100, -1, 340, 0, "l-r", "**dB", "alt", "**GHz", "1-sec obs"},
  };
  for (const auto& c : cases) {
    lum::HeaderInputs in = sampleInputs(naxes);
    in.polarization = c.polarization;
    in.attenuator = c.attenuator;
    in.altMode = c.altMode;
    in.frequency = c.frequency;
    in.frameStatus = c.frameStatus;
    MemHeader h(in);
    EXPECT_EQ(h.istat, 0);
    EXPECT_EQ(h.text("polariz"), c.pol);
    EXPECT_EQ(h.text("att-10db"), c.att);
    EXPECT_EQ(h.text("obs-mode"), c.mode);
    EXPECT_EQ(h.text("obs-freq"), c.freq);
    EXPECT_EQ(h.text("frm-stat"), c.stat);
  }
}

TEST(Puthdr, StartTimesAroundNineJst) {
  const long naxes[3] = {57, 55, 1};
  struct Case {
    int32_t date, start;
    const char *dateObs, *strtObs;
  };
  const Case cases[] = {{20010301, 85959999, "2001-02-28", "23:59:59.999"},
                        {20000301, 85959999, "2000-02-29", "23:59:59.999"},
                        {20010101, 90000000, "2001-01-01", "00:00:00.000"},
                        {20010101, 3000000, "2000-12-31", "15:30:00.000"}};
  // The UT date follows the start, not the midpoint: in the first case jstTime is still 09:15 JST,
  // already 1 March in UT, yet DATE-OBS is 28 February.
  for (const auto& c : cases) {
    lum::HeaderInputs in = sampleInputs(naxes);
    in.jstDate = c.date;
    in.jstStart = c.start;
    MemHeader h(in);
    EXPECT_EQ(h.text("date-obs"), c.dateObs) << c.date;
    EXPECT_EQ(h.text("strt-obs"), c.strtObs) << c.start;
  }
}

TEST(Puthdr, StatusAlreadySetWritesNothingAndReports) {
  const long naxes[3] = {57, 55, 1};
  MemHeader h(sampleInputs(naxes), 107);
  EXPECT_EQ(h.istat, 107);
  EXPECT_EQ(h.out.str(), " puthdr : istat =   107\n");
  EXPECT_EQ(h.text("date-obs"), "<absent>");
}

TEST(Puthdr, TooFewAxisLengthsIsAStatusNotAnOverrun) {
  const long naxes[1] = {57};
  lum::HeaderInputs in = sampleInputs(naxes);
  in.naxes = std::span<const long>(naxes, 1);
  MemHeader h(in);
  // naxis still says 3 while naxes holds one length. BAD_NAXIS is the library's own code, the 212
  // in the message.
  EXPECT_EQ(h.istat, BAD_NAXIS);
  EXPECT_EQ(h.out.str(), " puthdr : istat =   212\n");
}

} // namespace

// Damaged frame stamps never reach the header as dates or times that are none.
TEST(HeaderValues, NoDateOrTimeKeywordWithAValueThatIsNone) {
  const long naxes[3] = {57, 55, 2};
  // Month 0 and month 60 spoil only the two dates. In the last case the start has minute 75, and
  // DATE-OBS goes too because it is derived from the start, while JSTDATE stays.
  const struct {
    int32_t date, start, end;
    std::vector<std::string> absent;
  } cases[] = {
      {20240517, 100000000, 101000000, {}},
      {20000000, 100000000, 101000000, {"date-obs", "jstdate"}},           // all-zero stamps
      {20606059, 100000000, 101000000, {"date-obs", "jstdate"}},           // stamps of 0xFF
      {20240517, 107500000, 101000000, {"date-obs", "strt-obs", "jst-strt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    lum::HeaderInputs in = sampleInputs(naxes);
    in.jstDate = c.date;
    in.jstStart = c.start;
    in.jstEnd = c.end;
    in.jstTime = lum::midTime(c.start, c.end);
    MemHeader h(in);
    // Leaving a keyword out is not a failure, so the status stays 0 and the rest of the header is
    // written.
    EXPECT_EQ(h.istat, 0);
    // The count together with the lookups below shows that nothing beyond the listed keywords was
    // left out.
    EXPECT_EQ(h.omitted.size(), c.absent.size());
    for (const std::string& key : c.absent) EXPECT_EQ(h.text(key.c_str()), "<absent>") << key;
    if (c.absent.empty()) {
      EXPECT_EQ(h.text("date-obs"), "2024-05-17");
    }
  }
}
