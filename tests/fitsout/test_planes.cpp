// The self-description of the products: the tables PLANES and UVPOS read back
// through the library and by astropy, fitsverify, and the primary HDU unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fitsout/planes.h"
#include "fitsout/prodheader.h"
#include "fitsout/products.h"
#include "rawdata/tables.h"
#include "rawdata/types.h"
#include "fitsread.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

// ISO times: the move to UTC crosses midnight, months, years and leap days.
TEST(PlaneTimes, IsoTimeInUtcAndJst) {
  // `packed` holds a JST time of day as the digits HHMMSSmmm with leading zeros dropped: 85959999
  // is 08:59:59.999, 5000001 is 00:50:00.001. `hours` is added to it, so -9 gives UTC and 0 leaves
  // JST.
  struct Case {
    int32_t date, packed;
    int hours;
    const char* expect;
  };
  const Case cases[] = {
      {20240517, 100010500, -9, "2024-05-17T01:00:10.500"},
      {20240517, 100010500, 0, "2024-05-17T10:00:10.500"},
      {20240517, 85959999, -9, "2024-05-16T23:59:59.999"},   // before 09:00 JST
      {20240517, 90000000, -9, "2024-05-17T00:00:00.000"},
      {20240301, 30000000, -9, "2024-02-29T18:00:00.000"},   // leap year
      {20230301, 30000000, -9, "2023-02-28T18:00:00.000"},
      {20250101, 5000001, -9, "2024-12-31T15:50:00.001"},    // 00:50:00.001 JST
      {20240517, 240000500, 0, "2024-05-18T00:00:00.500"},   // an end at hour 24
      {21000301, 0, -9, "2100-02-28T15:00:00.000"},          // 2100 is no leap year
      {20240230, 100000000, -9, ""},                         // no calendar date
      {20241301, 100000000, -9, ""},
      {0, 100000000, -9, ""},
  };
  // An impossible date must give an empty string, not a neighbouring day: 20240230 may not roll
  // over into March.
  for (const Case& c : cases)
    EXPECT_EQ(lum::isoTime(c.date, c.packed, c.hours), c.expect) << c.date << " " << c.packed;
}

// A date without a time of day: the products of reruns on one day are equal byte for byte.
TEST(PlaneTimes, TodayIsAFitsDate) {
  const std::string today = lum::utcToday();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
  // Comparing text is enough here, because four-digit years sort the same way as strings and as
  // numbers.
  EXPECT_GE(today.substr(0, 4), "2024");
}

// One row and the table read back.
struct Row {
  // The order of the members matters: readRows fills a Row by position.
  int32_t plane, centre, frame1, frame2, frames, nant;
  bool stored;
  std::string startUtc, midUtc, endUtc, startJst, midJst, endJst, mode, outliers;
  // NaN stands for a value that is not known, such as the Sun of a skipped plane or the residuals
  // of a plane without quality figures, so tests must ask std::isnan and not compare.
  float solp, solb, solr, alt, az, ha, dec, phNs, phEw, amNs, amEw;
  // Integers have no NaN; -1 marks a condition that was not set, which keeps 0 free as a real
  // value.
  int32_t phcNs, phcEw, amcNs, amcEw;
  float gradJump;
};

// `status` is the CFITSIO status shared by every read that fills the table. After the first error
// the later calls do nothing and the members keep their defaults, so a test must assert that
// status is 0 before it looks at anything else.
struct Table {
  int status = 0;
  std::vector<Row> rows;
  std::vector<std::string> history, comments;
  std::string timesys, telescop, instrume, creator, version, date, calmode;
  // Neither of the two logical values, so a keyword that was not read cannot pass for false.
  int gradAligned = -1;
  double siteLat = 0, obsFreq = 0, spacing = 0, spacingWaves = 0;
  std::vector<int32_t> i, u, l, v;
  int uaxis = 0, vaxis = 0;
  int hdus = 0;
  int undescribed = 0; // columns whose TTYPE comment differs from their TCOMM
};

// The buffer starts empty, so with an error already in `st` the result is an empty string and not
// stray bytes.
std::string keyText(fitsfile* f, const char* key, int* st) {
  char value[FLEN_VALUE] = "";
  ffgkys(f, key, value, nullptr, st);
  return value;
}

void readHeaderCards(fitsfile* f, Table& t, int* st) {
  int nkeys = 0, more = 0;
  ffghsp(f, &nkeys, &more, st);
  for (int k = 1; k <= nkeys && *st == 0; ++k) {
    char card[FLEN_CARD] = "";
    ffgrec(f, k, card, st);
    const std::string c = card;
    // The keyword takes the first 8 columns of an 80-column card, which leaves at most 72 columns
    // of text. A longer run-file line therefore comes back as several entries.
    if (c.rfind("HISTORY ", 0) == 0) t.history.push_back(c.substr(8));
    if (c.rfind("COMMENT ", 0) == 0) t.comments.push_back(c.substr(8));
  }
  int ncols = 0;
  ffgncl(f, &ncols, st);
  for (int c = 1; c <= ncols && *st == 0; ++c) {
    const std::string n = std::to_string(c);
    char value[FLEN_VALUE] = "", comment[FLEN_COMMENT] = "";
    ffgkys(f, ("TTYPE" + n).c_str(), value, comment, st);
    // A TTYPE comment shares its card with the column name and may be cut at column 80, while
    // TCOMM has a card for itself; comparing the two finds a cut. A missing TCOMM also sets the
    // status, which ends the loop.
    if (keyText(f, ("TCOMM" + n).c_str(), st) != comment) ++t.undescribed;
  }
}

// `type` must be the CFITSIO code for T (TINT with int32_t, TFLOAT with float, TLOGICAL with
// char), because the buffer is passed as an untyped pointer and the compiler cannot notice a
// mismatch. The result has `n` elements even after an error, so callers may index it.
template <typename T>
std::vector<T> column(fitsfile* f, const char* name, int type, long n, int* st) {
  int col = 0;
  ffgcno(f, CASEINSEN, const_cast<char*>(name), &col, st);
  std::vector<T> v(static_cast<std::size_t>(n));
  int anynul = 0;
  // Reading starts at row 1, element 1 and takes `n` elements, so the same call serves one value
  // per row in PLANES and one long vector in a single row in UVPOS. The null pointer switches off
  // the replacement of nulls: NaN arrives as NaN.
  if (n > 0) ffgcv(f, type, col, 1, 1, n, nullptr, v.data(), &anynul, st);
  return v;
}

std::vector<std::string> textColumn(fitsfile* f, const char* name, long n, int* st) {
  // CFITSIO writes each string through a bare pointer, so a buffer must hold the widest column and
  // its end mark. The longest text is OUTLIERS with 84 names like N07: 84 * 3 letters and 83
  // blanks make 335 characters, within the 400.
  std::vector<std::vector<char>> buf(static_cast<std::size_t>(n), std::vector<char>(400, 0));
  std::vector<char*> p;
  // The pointers lead into the inner vectors, so `buf` must not be resized from here on.
  for (auto& b : buf) p.push_back(b.data());
  int col = 0, anynul = 0;
  ffgcno(f, CASEINSEN, const_cast<char*>(name), &col, st);
  if (n > 0) ffgcv(f, TSTRING, col, 1, 1, n, nullptr, p.data(), &anynul, st);
  std::vector<std::string> out; // trailing blanks carry no meaning in FITS text
  for (auto& b : buf) {
    std::string text = b.data();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text);
  }
  return out;
}

void readRows(fitsfile* f, Table& t, int* st) {
  long n = 0;
  ffgnrw(f, &n, st);
  // The three readers share `n` and `st`: once a column fails, those after it are not read but
  // still have full length.
  auto J = [&](const char* c) { return column<int32_t>(f, c, TINT, n, st); };
  auto E = [&](const char* c) { return column<float>(f, c, TFLOAT, n, st); };
  auto A = [&](const char* c) { return textColumn(f, c, n, st); };
  const auto plane = J("PLANE"), centre = J("CENTRE"), f1 = J("FRAME1"), f2 = J("FRAME2"),
             nf = J("NFRAMES"), nant = J("NANT"), phcNs = J("PHCOND_NS"),
             phcEw = J("PHCOND_EW"), amcNs = J("AMCOND_NS"), amcEw = J("AMCOND_EW");
  // Logicals are read as char, since std::vector<bool> has no array of elements that CFITSIO could
  // fill.
  const auto stored = column<char>(f, "STORED", TLOGICAL, n, st);
  const auto su = A("START_UTC"), mu = A("MID_UTC"), eu = A("END_UTC"), sj = A("START_JST"),
             mj = A("MID_JST"), ej = A("END_JST"), mode = A("CALMODE"), out = A("OUTLIERS");
  const auto solp = E("SOLP"), solb = E("SOLB0"), solr = E("SOLR"), alt = E("ALTITUDE"),
             az = E("AZIMUTH"), ha = E("HA"), dec = E("DEC"), phNs = E("PHRMS_NS"), phEw = E("PHRMS_EW"),
             amNs = E("AMRMS_NS"), amEw = E("AMRMS_EW"), gradJump = E("GRADJUMP");
  // The braces fill Row by position. Two neighbours of the same type that change places would
  // still compile, so a new column must go to the same place in both lists.
  for (std::size_t k = 0; k < std::size_t(n) && *st == 0; ++k)
    t.rows.push_back({plane[k], centre[k], f1[k], f2[k], nf[k], nant[k], stored[k] != 0, su[k],
                      mu[k], eu[k], sj[k], mj[k], ej[k], mode[k], out[k], solp[k], solb[k],
                      solr[k], alt[k], az[k], ha[k], dec[k], phNs[k], phEw[k], amNs[k], amEw[k], phcNs[k],
                      phcEw[k], amcNs[k], amcEw[k], gradJump[k]});
}

// The reads depend on the current HDU: the keywords and rows of PLANES must all be taken before
// the move to UVPOS. The path may name either product, as both carry the same tables.
Table readTables(const std::string& path) {
  Table t;
  int* st = &t.status;
  fitsfile* f = nullptr;
  ffdopn(&f, path.c_str(), READONLY, st);
  // The count includes the primary HDU, so a product with both tables has 3.
  ffthdu(f, &t.hdus, st);
  ffmnhd(f, BINARY_TBL, const_cast<char*>("PLANES"), 0, st);
  readHeaderCards(f, t, st);
  t.timesys = keyText(f, "TIMESYS", st);
  t.telescop = keyText(f, "TELESCOP", st);
  t.instrume = keyText(f, "INSTRUME", st);
  ffgkyl(f, "GRADALGN", &t.gradAligned, nullptr, st);
  t.creator = keyText(f, "CREATOR", st);
  t.version = keyText(f, "VERSION", st);
  t.date = keyText(f, "DATE", st);
  t.calmode = keyText(f, "CALMODE", st);
  ffgkyd(f, "SITELAT", &t.siteLat, nullptr, st);
  ffgkyd(f, "OBSFREQ", &t.obsFreq, nullptr, st);
  ffgkyd(f, "SPACING", &t.spacing, nullptr, st);
  ffgkyd(f, "SPACWAVE", &t.spacingWaves, nullptr, st);
  readRows(f, t, st);
  ffmnhd(f, BINARY_TBL, const_cast<char*>("UVPOS"), 0, st);
  long ua = 0, va = 0;
  ffgkyj(f, "UAXIS", &ua, nullptr, st);
  ffgkyj(f, "VAXIS", &va, nullptr, st);
  t.uaxis = int(ua);
  t.vaxis = int(va);
  // UVPOS holds its axes as vectors in one row, 57 elements for the columns of a plane and 55 for
  // its rows, so the counts are fixed and not taken from the number of table rows.
  t.i = column<int32_t>(f, "I", TINT, 57, st);
  t.u = column<int32_t>(f, "U", TINT, 57, st);
  t.l = column<int32_t>(f, "L", TINT, 55, st);
  t.v = column<int32_t>(f, "V", TINT, 55, st);
  // Closing gets a status of its own, so that the first read error stays in t.status for the test
  // to see.
  int cst = 0;
  if (f != nullptr) ffclos(f, &cst);
  return t;
}

class Planes : public ::testing::Test {
 protected:
  // Builds a description of three planes that differ in kind: an ordinary one without quality
  // figures, a skipped one, and one with every figure set. The store gets values for planes 1 and
  // 3 alone. Each value tells its place: part 2, plane 3, element 5 holds -30005, and with 3135
  // elements a plane the ranges of the two planes do not meet.
  void SetUp() override {
    store = std::make_unique<lum::ProductStore>();
    for (int part = 1; part <= 2; ++part)
      for (int k : {1, 3})
        for (int j = 0; j < lum::kPlaneSize; ++j)
          store->plane(part, k)[j] = static_cast<float>((part == 1 ? 1 : -1) * (k * 10000 + j));
    v.NDJST11 = 20240517; v.MSJST11 = 85959999; v.IFRM1 = 1200;
    v.MSJST12 = 93000500; v.IFRM2 = 1320;
    // Version and time are fixed text, so the header can be compared with literals whatever the
    // build and the day.
    d.version = "v1.2-3-gabc";
    d.made = "2026-01-02T03:04:05";
    d.mode = lum::CalMode::PerFrame;
    // A trailing carriage return and a tab are not allowed in a FITS card: the HISTORY test
    // expects the first to vanish and the second to become a question mark.
    d.runFileLines = {"first line\r", "second\tline   "};
    for (int k = 3; k <= 18; ++k) d.runFileLines.push_back("line " + std::to_string(k));
    d.runFileLines.push_back(std::string(100, 'x')); // goes on over a second card
    // Plane 1 before 09:00 JST; plane 2 skipped; plane 3's window crosses JST midnight.
    lum::PlaneInfo p1;
    p1.stored = true;
    p1.centre = 1200; p1.firstFrame = 1195; p1.lastFrame = 1205; p1.frames = 11;
    p1.date = 20240517; p1.startJst = 85954999; p1.midJst = 85959999; p1.endJst = 90004999;
    // In order: declination in degrees, hour angle in seconds of time, solar radius in arcsec, P
    // and B0, then azimuth and altitude in degrees, as the checks on the rows show.
    p1.sun = {19.2f, -1000.5f, 948.88f, -20.2249f, -2.4009f, 150.25f, 40.5f};
    p1.quality.antennasInUse = 83;
    lum::PlaneInfo p2;
    // Frames are given but no date, times or Sun, and `stored` keeps its default; the row must
    // still be written, so that row numbers and plane numbers agree.
    p2.centre = 1260; p2.firstFrame = 1255; p2.lastFrame = 1265; p2.frames = 11;
    p2.quality.antennasInUse = 83;
    // A copy of the first plane: `stored`, the frame count and the Sun carry over, except for what
    // is set below.
    lum::PlaneInfo p3 = p1;
    p3.centre = 1320; p3.firstFrame = 1315; p3.lastFrame = 1325;
    // 131400 s at 240 s a degree are 547.5 degrees; two whole turns less give -172.5.
    p3.sun.HA = 86400.0f + 45000.0f; // unreduced: 187.5 degrees, -172.5 within +-180
    // The date belongs to the end of the window. Start and mid are later times of day than the end
    // at 00:00:04.000 (packed 4000), so they must be put on the day before, 17 May.
    p3.date = 20240518; p3.startJst = 235955000; p3.midJst = 235959500; p3.endJst = 4000;
    // Pairs are north-south then east-west: phase residuals, amplitude residuals, phase
    // conditions, amplitude conditions; then the antennas in use and the outlier flags. The two
    // conditions are set on opposite arms so that a mix-up would show.
    p3.quality = {{1.5f, 2.5f}, {0.01f, 0.02f}, {0, 10000}, {20000, 0}, 82, {}};
    // Antenna numbers start at 1 and the flags at index 0, hence the - 1.
    p3.quality.outlier[7 - 1] = p3.quality.outlier[68 - 1] = true;  // N07, W12
    p3.gradientJumpDeg = 171.25f;
    d.planes = {p1, p2, p3};
  }

  // Writes and commits the products into `where`, with tables if `desc` is given. The number of
  // planes comes from `d` in either case, so files with and without tables have the same primary
  // HDU. Any result but 0 means that writing or committing failed.
  int write(const fs::path& where, const lum::ProductDescription* desc) {
    fs::create_directories(where);
    lum::ProductWriter writer{lum::RunDir(where.string()), out, warn};
    const int rc =
        writer.write(lum::padField("run"), *store, int32_t(d.planes.size()), v, {0, 0, 2}, desc);
    if (rc != 0) return rc;
    return writer.commit(false) ? 0 : 105;
  }

  lumtest::TempDir dir;
  std::unique_ptr<lum::ProductStore> store;
  lum::FirstLastValues v;
  lum::ProductDescription d;
  std::ostringstream out, warn;
};

TEST_F(Planes, RowsHoldTheTimesFramesSunAndQualityOfEveryPlane) {
  ASSERT_EQ(write(dir.path(), &d), 0) << out.str();
  for (const char* name : {"runc.fits", "runs.fits"}) {
    SCOPED_TRACE(name);
    const Table t = readTables(dir.file(name));
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.hdus, 3);
    ASSERT_EQ(t.rows.size(), 3u);
    const Row& a = t.rows[0];
    EXPECT_EQ(a.plane, 1);
    EXPECT_TRUE(a.stored);
    EXPECT_EQ(a.centre, 1200);
    EXPECT_EQ(a.frame1, 1195);
    EXPECT_EQ(a.frame2, 1205);
    EXPECT_EQ(a.frames, 11);
    // 08:59:54.999 JST less 9 hours falls on the day before, while the end of the same window,
    // 09:00:04.999, stays on 17 May: each time needs its own date.
    EXPECT_EQ(a.startUtc, "2024-05-16T23:59:54.999");
    EXPECT_EQ(a.midUtc, "2024-05-16T23:59:59.999");
    EXPECT_EQ(a.endUtc, "2024-05-17T00:00:04.999");
    EXPECT_EQ(a.startJst, "2024-05-17T08:59:54.999");
    EXPECT_EQ(a.midJst, "2024-05-17T08:59:59.999");
    EXPECT_EQ(a.endJst, "2024-05-17T09:00:04.999");
    EXPECT_EQ(a.mode, "per-frame");
    EXPECT_FLOAT_EQ(a.solp, -20.2249f);
    EXPECT_FLOAT_EQ(a.solb, -2.4009f);
    EXPECT_FLOAT_EQ(a.solr, 948.88f);
    EXPECT_FLOAT_EQ(a.az, 150.25f);
    EXPECT_FLOAT_EQ(a.alt, 40.5f);
    // The column is in degrees and the input in seconds of time: 86400 s / 360 = 240 s a degree,
    // so -1000.5 s become about -4.17.
    EXPECT_FLOAT_EQ(a.ha, -1000.5f / 240.0f);
    EXPECT_FLOAT_EQ(a.dec, 19.2f);
    EXPECT_TRUE(std::isnan(a.phNs) && std::isnan(a.phEw) && std::isnan(a.amNs) && std::isnan(a.amEw));
    EXPECT_EQ(a.phcNs, -1);
    EXPECT_EQ(a.amcEw, -1);
    EXPECT_EQ(a.nant, 83);
    EXPECT_EQ(a.outliers, "");

    const Row& b = t.rows[1]; // skipped: frames, no times, no Sun
    EXPECT_EQ(b.plane, 2);
    EXPECT_FALSE(b.stored);
    EXPECT_EQ(b.centre, 1260);
    EXPECT_EQ(b.startUtc, "");
    EXPECT_EQ(b.midJst, "");
    EXPECT_TRUE(std::isnan(b.solp) && std::isnan(b.alt) && std::isnan(b.ha) && std::isnan(b.dec));

    const Row& c = t.rows[2]; // start and mid before JST midnight, end after it
    EXPECT_EQ(c.startJst, "2024-05-17T23:59:55.000");
    EXPECT_EQ(c.midJst, "2024-05-17T23:59:59.500");
    EXPECT_EQ(c.endJst, "2024-05-18T00:00:04.000");
    EXPECT_EQ(c.endUtc, "2024-05-17T15:00:04.000");
    // Compared with a tolerance, because taking whole turns off a float costs some digits.
    EXPECT_NEAR(c.ha, -172.5f, 1e-3f);
    EXPECT_FLOAT_EQ(c.phNs, 1.5f);
    EXPECT_FLOAT_EQ(c.phEw, 2.5f);
    EXPECT_FLOAT_EQ(c.amNs, 0.01f);
    EXPECT_FLOAT_EQ(c.amEw, 0.02f);
    EXPECT_EQ(c.phcNs, 0);
    EXPECT_EQ(c.phcEw, 10000);
    EXPECT_EQ(c.amcNs, 20000);
    EXPECT_EQ(c.amcEw, 0);
    EXPECT_FLOAT_EQ(c.gradJump, 171.25f);
    EXPECT_FLOAT_EQ(t.rows[0].gradJump, 0.0f);
    EXPECT_EQ(c.nant, 82);
    EXPECT_EQ(c.outliers, "N07 W12");
  }
}

TEST_F(Planes, HeaderStatesTimeScaleVersionDateModeAndRunFile) {
  ASSERT_EQ(write(dir.path(), &d), 0) << out.str();
  const Table t = readTables(dir.file("runc.fits"));
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.timesys, "UTC");
  EXPECT_EQ(t.telescop, "radioheliograph");  // as the primary header says
  EXPECT_EQ(t.instrume, "LUM34");
  EXPECT_EQ(t.gradAligned, 0);
  EXPECT_EQ(t.creator, "lumcon34");
  EXPECT_EQ(t.version, "v1.2-3-gabc");
  EXPECT_EQ(t.date, "2026-01-02T03:04:05");
  EXPECT_EQ(t.calmode, "per-frame");
  EXPECT_DOUBLE_EQ(t.siteLat, 35.07967);
  EXPECT_DOUBLE_EQ(t.obsFreq, 34e9);
  // The spacing in metres is 170 wavelengths at 34 GHz: 299792458 / 34e9 * 170 = 1.49896.
  EXPECT_NEAR(t.spacing, 1.49896, 1e-5);
  EXPECT_DOUBLE_EQ(t.spacingWaves, 170.0);
  EXPECT_EQ(t.undescribed, 0) << "a column's TTYPE comment is cut short or differs from TCOMM";
  EXPECT_GE(t.comments.size(), 10u);
  // The 19 lines of the run file make 20 cards: the line of 100 characters fills the 72 columns of
  // one card and leaves 28 for the next.
  std::vector<std::string> expect = {"first line", "second?line"};
  for (int k = 3; k <= 18; ++k) expect.push_back("line " + std::to_string(k));
  expect.push_back(std::string(72, 'x'));
  expect.push_back(std::string(28, 'x'));
  ASSERT_EQ(t.history.size(), expect.size());
  for (std::size_t k = 0; k < expect.size(); ++k) {
    std::string h = t.history[k];
    while (!h.empty() && h.back() == ' ') h.pop_back();
    EXPECT_EQ(h, expect[k]) << "history card " << k + 1;
  }
}

TEST_F(Planes, UvposGivesTheSpacingOfEveryColumnAndRow) {
  ASSERT_EQ(write(dir.path(), &d), 0) << out.str();
  const Table t = readTables(dir.file("runs.fits"));
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.uaxis, 1);
  EXPECT_EQ(t.vaxis, 2);
  ASSERT_EQ(t.u.size(), 57u);
  ASSERT_EQ(t.v.size(), 55u);
  for (int i = -28; i <= 28; ++i) {
    EXPECT_EQ(t.i[std::size_t(i + 28)], i);
    // The spacing is not the column number throughout: i = 13 already has spacing 14, and i = 28
    // has 160. The table exists so that a reader need not know this rule; +28 and +27 turn the
    // signed numbers into indices.
    EXPECT_EQ(t.u[std::size_t(i + 28)], lum::ipos(i)) << "column i = " << i;
  }
  for (int l = -27; l <= 27; ++l) {
    EXPECT_EQ(t.l[std::size_t(l + 27)], l);
    EXPECT_EQ(t.v[std::size_t(l + 27)], lum::ipos(l)) << "row l = " << l;
  }
  EXPECT_EQ(t.u.front(), -160);
  EXPECT_EQ(t.u.back(), 160);
  EXPECT_EQ(t.v.front(), -144);
  EXPECT_EQ(t.v.back(), 144);
}

// The primary HDU is the product without description, byte for byte; the file
// is whole blocks and passes fitsverify.
TEST_F(Planes, PrimaryHduIsUnchangedAndTheFileVerifies) {
  ASSERT_EQ(write(dir.path() / "plain", nullptr), 0) << out.str();
  ASSERT_EQ(write(dir.path() / "described", &d), 0) << out.str();
  for (const char* name : {"runc.fits", "runs.fits"}) {
    SCOPED_TRACE(name);
    const std::string plain = lumtest::readBytes((dir.path() / "plain" / name).string());
    const std::string described = lumtest::readBytes((dir.path() / "described" / name).string());
    ASSERT_GT(described.size(), plain.size());
    // FITS files are made of blocks of 2880 bytes, and the last one must be filled up.
    EXPECT_EQ(described.size() % 2880, 0u);
    EXPECT_TRUE(described.compare(0, plain.size(), plain) == 0);
    // The program runs inside the product directory, so the bare file name is enough. With -q it
    // sums up its verdict in one line, which is searched for below.
    const lumtest::ProgResult r =
        lumtest::runProgram("/usr/bin/fitsverify", (dir.path() / "described").string(), {"-q", name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verification OK"), std::string::npos) << r.out;
  }
}

// The largest description: 600 planes, every antenna an outlier, the longest lines.
TEST_F(Planes, LargestDescriptionFits) {
  std::string all;
  for (int a = 1; a <= 84; ++a) all += (a > 1 ? " " : "") + lum::antennaName(a);
  // A copy is needed: the next but one statement replaces the contents of d.planes, and a
  // reference into it would be left dangling.
  lum::PlaneInfo p = d.planes[2];
  p.quality.outlier.fill(true);
  d.planes.assign(600, p);
  for (std::string& line : d.runFileLines) line = std::string(200, 'y');
  ASSERT_EQ(write(dir.path(), &d), 0) << out.str();
  const Table t = readTables(dir.file("runc.fits"));
  ASSERT_EQ(t.status, 0);
  ASSERT_EQ(t.rows.size(), 600u);
  EXPECT_EQ(t.rows[599].outliers, all);
  // The 600 entries are identical, so this number can only come from the position in the list.
  EXPECT_EQ(t.rows[599].plane, 600);
  EXPECT_EQ(t.history.size(), 38u); // 112 columns kept: two cards a line
  const lumtest::ProgResult r =
      lumtest::runProgram("/usr/bin/fitsverify", dir.path().string(), {"-q", "runc.fits"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The tables as another FITS reader sees them.
TEST_F(Planes, AstropyReadsTheTables) {
  if (!lumtest::astropyAvailable(dir.path().string())) GTEST_SKIP() << "astropy is not available";
  ASSERT_EQ(write(dir.path(), &d), 0) << out.str();
  // A failed assertion ends the script with a nonzero status, and the final "ok" proves that it
  // ran to its end. JST and UTC texts are both parsed as UTC on purpose: their difference is then
  // the 9 hours between the scales.
  const lumtest::ProgResult r = lumtest::runPythonCheck(dir.path().string(), R"PY(
import numpy as np
from astropy.io import fits
from astropy.time import Time
with fits.open("runc.fits") as h:
    assert [x.name for x in h] == ["PRIMARY", "PLANES", "UVPOS"], [x.name for x in h]
    assert h[0].data.shape == (3, 55, 57)
    p = h["PLANES"]
    assert p.header["TIMESYS"] == "UTC"
    rows = p.data
    assert list(rows["PLANE"]) == [1, 2, 3]
    assert list(rows["STORED"]) == [True, False, True]
    mid = Time([rows["MID_UTC"][0], rows["MID_UTC"][2]], format="isot", scale="utc")
    jst = Time([rows["MID_JST"][0], rows["MID_JST"][2]], format="isot", scale="utc")
    assert np.allclose((jst - mid).sec, 9 * 3600, atol=1e-6)
    assert mid[0].isot == "2024-05-16T23:59:59.999", mid[0].isot
    assert np.isnan(rows["SOLP"][1])
    assert p.columns["SOLR"].unit == "arcsec"
    assert rows["OUTLIERS"][2] == "N07 W12"
    assert len(p.header["HISTORY"]) == 20
    uv = h["UVPOS"].data
    assert uv["U"][0].shape == (57,) and uv["V"][0].shape == (55,)
    assert uv["U"][0][28 + 13] == 14 and uv["V"][0][27 - 27] == -144
print("ok")
)PY");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

} // namespace

namespace {

// A product as the library assembles it whole in memory: header, every plane through
// its own conversion, tables. The writer's bytes must be these.
std::vector<unsigned char> assembledWhole(const float* part, int32_t n, const lum::FirstLastValues& v,
                                          const lum::ProductDescription* desc) {
  // The buffer cannot grow, since ffimem below gets no reallocation function, so it must hold
  // everything from the start: 64 blocks for the header, 4 bytes for each value, and the room for
  // the tables.
  std::size_t size = 64 * 2880 + std::size_t(n) * lum::kPlaneSize * 4 + lum::kPlaneTablesRoom;
  void* buf = std::calloc(size, 1);
  fitsfile* f = nullptr;
  int status = 0;
  std::ostringstream out, warn;
  ffimem(&f, &buf, &size, 0, nullptr, &status);
  lum::putProductHeader(f, "uv data(lin,cos)", n, v, {0, 0, 2}, out, warn);
  // Makes CFITSIO work out the layout of the HDU from the header just written, so that the values
  // go to the right place after it.
  ffrdef(f, &status);
  ffppre(f, 0, 1, LONGLONG(n) * lum::kPlaneSize, const_cast<float*>(part), &status);
  // An earlier error is kept, and no tables are added to a broken file.
  if (desc) status = status ? status : lum::appendPlaneTables(f, *desc);
  LONGLONG head = 0, data = 0, end = 0;
  // Gives the addresses of the current HDU, which is the last one, with or without tables; `end`
  // is therefore the length of the file. It has to be asked before closing.
  ffghadll(f, &head, &data, &end, &status);
  // Closing writes out what CFITSIO still holds in its own buffers, so the bytes may be copied
  // only afterwards. The memory remains the caller's and is freed below; after an error the result
  // is empty.
  ffclos(f, &status);
  std::vector<unsigned char> bytes;
  if (status == 0) bytes.assign(static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + end);
  std::free(buf);
  return bytes;
}

std::vector<unsigned char> fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// The writer converts the planes itself, a few at a time, and has the library make
// the header for no planes: the file must be byte for byte the library's own, for no
// plane, one, a count that does not fill the last batch of planes, and all 600, with
// and without the tables, whatever the values (not a number, infinities, -0,
// subnormal).
TEST_F(Planes, ProductBytesAreThoseTheLibraryAssemblesWhole) {
  // Values whose bits could change in a careless conversion; 1e-42 lies below the smallest normal
  // float, about 1.2e-38.
  const float special[] = {std::nanf(""), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::infinity(), -0.0f, 1e-42f, 3.5f};
  // 97 leaves 1 when divided by 6, so successive places in a plane go through the six values in
  // turn, and `k` shifts the start: plane 1 begins with minus infinity, then plus infinity.
  for (int k = 1; k <= lum::kMaxPlanes; ++k)
    for (int j = 0; j < lum::kPlaneSize; j += 97)
      store->plane(1, k)[j] = special[(k + j) % std::size(special)];
  for (int32_t n : {0, 1, 17, lum::kMaxPlanes}) {
    for (bool tables : {false, true}) {
      SCOPED_TRACE("n = " + std::to_string(n) + (tables ? ", tables" : ""));
      lum::ProductDescription desc = d;
      // Cuts the three planes of the fixture down to 0 or 1, or fills up with copies of the first:
      // for 17 the list is the three planes and 14 copies.
      desc.planes.resize(static_cast<std::size_t>(n), d.planes.front());
      // One after the other, and both at once: the same files and messages.
      std::string messages[2];
      fs::path where[2];
      // The flag is the last argument of the writer. Each way gets its own directory and message
      // stream, so neither can overwrite or mix with the other's results.
      for (int atOnce : {0, 1}) {
        where[atOnce] = dir.path() / ("n" + std::to_string(n) + (tables ? "t" : "") + (atOnce ? "c" : ""));
        fs::create_directories(where[atOnce]);
        std::ostringstream said;
        lum::ProductWriter writer{lum::RunDir(where[atOnce].string()), said, warn, atOnce == 1};
        ASSERT_EQ(writer.write(lum::padField("run"), *store, n, v, {0, 0, 2}, tables ? &desc : nullptr), 0)
            << said.str();
        ASSERT_TRUE(writer.commit(false));
        messages[atOnce] = said.str();
      }
      EXPECT_EQ(messages[0], messages[1]);
      // The pointer to plane 1 is passed for all `n` planes, which relies on the planes of a part
      // lying one after another in the store.
      const std::vector<unsigned char> whole = assembledWhole(store->plane(1, 1), n, v, tables ? &desc : nullptr);
      // An empty vector means that the assembly itself failed, which must not be taken for a
      // difference in the writer.
      ASSERT_FALSE(whole.empty());
      // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of values.
      EXPECT_TRUE(fileBytes(where[0] / "runc.fits") == whole);
      EXPECT_TRUE(fileBytes(where[1] / "runc.fits") == whole);
      // assembledWhole puts the title of runc.fits into its header, so the other product is
      // compared between the two ways of writing and not with an assembled file.
      EXPECT_TRUE(fileBytes(where[0] / "runs.fits") == fileBytes(where[1] / "runs.fits"));
    }
  }
}
