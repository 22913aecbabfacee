// The self-description of the products: the binary tables PLANES and UVPOS
// appended after the primary array. The primary HDU is never touched here.
#include "fitsout/planes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <variant>

#include "common/civiltime.h"
#include "common/packedtime.h"
#include "rawdata/tables.h"

namespace lum {

namespace {

// The least width of the time columns: 10 characters of date, the T and 12 of time. They keep it
// even when each plane is skipped and each time is empty.
constexpr int kTimeWidth = 23;         // yyyy-mm-ddThh:mm:ss.mmm
// A HISTORY card holds 72 characters, so a line cut to 112 takes two cards at most, which the room
// check below kMaxRowBytes counts on. The header text in kPlanesComments also quotes 112, so both
// must change together.
constexpr std::size_t kRunLineWidth = 112; // columns of a run-file line that are read

// ------------------------------------------------------------------ dates

// The ISO form of `msOfDay` (JST) on the JST date `d`, moved by `hours`.
std::string isoFromJst(int32_t d, int64_t msOfDay, int hours) {
  // The date is split by decimal digits (yyyymmdd) and everything is summed in milliseconds, so a
  // time of day below zero or past 24 h carries into the date by itself: 02:00 JST moved by -9 is
  // -7 h, which comes out as 17:00 of the day before. The date must be a calendar date; both
  // callers check that first.
  return isoFromMs(daysFromCivil(d / 10000, d / 100 % 100, d % 100) * kDayMs + msOfDay +
                   int64_t(hours) * 3600000);
}

// ------------------------------------------------------------------ PLANES

struct PlaneRow {
  // A reference into ProductDescription::planes, not a copy: the rows are valid only as long as
  // that vector stays alive and unchanged.
  const PlaneInfo& p;
  int32_t plane;
  CalMode mode;
};

using Cell = std::variant<int32_t, float, bool, std::string>;

// One column of PLANES as data: columnForm, writePlaneColumn and kMaxRowBytes work from these
// fields alone. The type letter and what `value` returns must agree (J int32_t, E float, L bool, A
// std::string), because the letter picks the std::get, which throws on another alternative.
struct PlaneColumn {
  const char* name;
  char type;         // 'J' 32-bit integer, 'E' real, 'L' logical, 'A' text
  // For a text column this is a minimum: columnForm widens the column when a value is longer. The
  // other types ignore it.
  int width;         // characters of a text column; 0: the longest value's
  const char* unit;  // "" for none
  const char* comment;
  Cell (*value)(const PlaneRow& r);
};

// A time of a stored plane's window in ISO form, UTC (hours -9) or JST (0);
// empty for a skipped plane.
std::string rowTime(const PlaneRow& r, int32_t packed, int hours) {
  if (!r.p.stored || !isCalendarDate(r.p.date)) return "";
  int64_t ms = packedToMs(packed);
  // The date belongs to the end of the window, so a start or mid time later in the day than the
  // end lies on the day before. With a start of 23:59:59.500 and an end of 00:00:00.500, 86399500
  // ms is above 500 ms and becomes -500, which isoFromJst turns into 23:59:59.500 of the previous
  // date.
  if (ms > packedToMs(r.p.endJst)) ms -= kDayMs; // before midnight, the end after it
  return isoFromJst(r.p.date, ms, hours);
}

// The antennas standing out, by name in antenna order ("N07 W12").
std::string antennaNames(const std::array<bool, 84>& which) {
  std::string names;
  for (int i = 1; i <= 84; ++i) {
    // Antennas are numbered from 1, the flags from 0: antenna 1 is which[0].
    if (!which[static_cast<std::size_t>(i - 1)]) continue;
    if (!names.empty()) names += ' ';
    names += antennaName(i);
  }
  return names;
}

// NaN marks a solar value of a skipped plane as undefined, where a zero could be read as a real
// angle.
float sunValue(const PlaneRow& r, float v) {
  return r.p.stored ? v : std::numeric_limits<float>::quiet_NaN();
}

// The hour angle in degrees within [-180, 180), from seconds of time.
float hourAngleDeg(const PlaneRow& r) {
  // 86400 seconds of time make 360 degrees, hence 240 seconds per degree. The next step takes off
  // whole turns: 64800 s is 270 degrees, floor(450 / 360) = 1, giving -90; 43200 s is 180 degrees
  // and becomes -180, so the upper limit is left out of the range.
  const double deg = double(r.p.sun.HA) / 240.0;
  return sunValue(r, float(deg - 360.0 * std::floor((deg + 180.0) / 360.0)));
}

// The order here is the column order in the file. FLAGGED and JUNCTION must stay the last two,
// since planeColumns leaves them out by shortening the count by 2; a new column goes before them.
// A new column also enters kMaxRowBytes and with it the room check at compile time.
constexpr PlaneColumn kPlaneColumns[] = {
    {"PLANE", 'J', 0, "", "plane number: NAXIS3 index of the primary array",
     [](const PlaneRow& r) -> Cell { return r.plane; }},
    {"STORED", 'L', 0, "", "T: the plane holds an image; F: skipped, zeros",
     [](const PlaneRow& r) -> Cell { return r.p.stored; }},
    {"CENTRE", 'J', 0, "", "centre frame of the image window",
     [](const PlaneRow& r) -> Cell { return r.p.centre; }},
    {"FRAME1", 'J', 0, "", "first frame of the image window",
     [](const PlaneRow& r) -> Cell { return r.p.firstFrame; }},
    {"FRAME2", 'J', 0, "", "last frame of the image window",
     [](const PlaneRow& r) -> Cell { return r.p.lastFrame; }},
    {"NFRAMES", 'J', 0, "", "number of frames averaged",
     [](const PlaneRow& r) -> Cell { return r.p.frames; }},
    {"START_UTC", 'A', kTimeWidth, "", "start of the first frame, UTC",
     [](const PlaneRow& r) -> Cell { return rowTime(r, r.p.startJst, -9); }},
    {"MID_UTC", 'A', kTimeWidth, "", "mid time of the plane, UTC",
     [](const PlaneRow& r) -> Cell { return rowTime(r, r.p.midJst, -9); }},
    {"END_UTC", 'A', kTimeWidth, "", "end of the last frame, UTC",
     [](const PlaneRow& r) -> Cell { return rowTime(r, r.p.endJst, -9); }},
    {"START_JST", 'A', kTimeWidth, "", "start of the first frame, JST = UTC + 9 h",
     [](const PlaneRow& r) -> Cell { return rowTime(r, r.p.startJst, 0); }},
    {"MID_JST", 'A', kTimeWidth, "", "mid time of the plane, JST = UTC + 9 h",
     [](const PlaneRow& r) -> Cell { return rowTime(r, r.p.midJst, 0); }},
    {"END_JST", 'A', kTimeWidth, "", "end of the last frame, JST = UTC + 9 h",
     [](const PlaneRow& r) -> Cell { return rowTime(r, r.p.endJst, 0); }},
    {"CALMODE", 'A', 21, "", "calibration mode",
     [](const PlaneRow& r) -> Cell { return std::string(calModeName(r.mode)); }},
    {"SOLP", 'E', 0, "deg", "solar polar angle P at the mid time",
     [](const PlaneRow& r) -> Cell { return sunValue(r, r.p.sun.SOLP); }},
    {"SOLB0", 'E', 0, "deg", "solar B0 at the mid time",
     [](const PlaneRow& r) -> Cell { return sunValue(r, r.p.sun.SOLB); }},
    {"SOLR", 'E', 0, "arcsec", "optical solar semi-diameter at the mid time",
     [](const PlaneRow& r) -> Cell { return sunValue(r, r.p.sun.SOLR); }},
    {"ALTITUDE", 'E', 0, "deg", "altitude of the Sun at the mid time",
     [](const PlaneRow& r) -> Cell { return sunValue(r, r.p.sun.ALT); }},
    {"AZIMUTH", 'E', 0, "deg", "azimuth of the Sun, from south through west",
     [](const PlaneRow& r) -> Cell { return sunValue(r, r.p.sun.AZ); }},
    {"HA", 'E', 0, "deg", "hour angle of the Sun at the mid time",
     [](const PlaneRow& r) -> Cell { return hourAngleDeg(r); }},
    {"DEC", 'E', 0, "deg", "declination of the Sun at the mid time",
     [](const PlaneRow& r) -> Cell { return sunValue(r, r.p.sun.DEC); }},
    {"PHRMS_NS", 'E', 0, "deg", "phase fit residual rms, north-south group",
     [](const PlaneRow& r) -> Cell { return r.p.quality.phaseRms[0]; }},
    {"PHRMS_EW", 'E', 0, "deg", "phase fit residual rms, east-west group",
     [](const PlaneRow& r) -> Cell { return r.p.quality.phaseRms[1]; }},
    {"AMRMS_NS", 'E', 0, "", "log-amplitude fit residual rms, north-south",
     [](const PlaneRow& r) -> Cell { return r.p.quality.ampRms[0]; }},
    {"AMRMS_EW", 'E', 0, "", "log-amplitude fit residual rms, east-west",
     [](const PlaneRow& r) -> Cell { return r.p.quality.ampRms[1]; }},
    {"PHCOND_NS", 'J', 0, "", "phase fit condition code, north-south",
     [](const PlaneRow& r) -> Cell { return r.p.quality.phaseIcon[0]; }},
    {"PHCOND_EW", 'J', 0, "", "phase fit condition code, east-west",
     [](const PlaneRow& r) -> Cell { return r.p.quality.phaseIcon[1]; }},
    {"AMCOND_NS", 'J', 0, "", "amplitude fit condition code, north-south",
     [](const PlaneRow& r) -> Cell { return r.p.quality.ampIcon[0]; }},
    {"AMCOND_EW", 'J', 0, "", "amplitude fit condition code, east-west",
     [](const PlaneRow& r) -> Cell { return r.p.quality.ampIcon[1]; }},
    {"NANT", 'J', 0, "", "number of antennas in use",
     [](const PlaneRow& r) -> Cell { return r.p.quality.antennasInUse; }},
    {"OUTLIERS", 'A', 0, "", "antennas standing out or found unhealthy",
     [](const PlaneRow& r) -> Cell { return antennaNames(r.p.quality.outlier); }},
    {"GRADJUMP", 'E', 0, "deg", "largest free-gradient change between blocks",
     [](const PlaneRow& r) -> Cell { return r.p.gradientJumpDeg; }},
    // The last two columns, written only when the run left unhealthy antennas out.
    {"FLAGGED", 'A', 0, "", "antennas found unhealthy and left out (--auto-flag)",
     [](const PlaneRow& r) -> Cell { return antennaNames(r.p.flagged); }},
    {"JUNCTION", 'J', 0, "", "1: N01 left out, the arm and the line not tied",
     [](const PlaneRow& r) -> Cell { return int32_t{r.p.junction ? 1 : 0}; }},
};
constexpr int kPlaneColumnCount = static_cast<int>(std::size(kPlaneColumns));

// The columns a product's PLANES has.
int planeColumns(const ProductDescription& d) { return kPlaneColumnCount - (d.flagged ? 0 : 2); }

// The longest row: a text column of no set width names antennas, every antenna
// named ("N01 N02 ...").
constexpr std::size_t kMaxRowBytes = [] {
  // Bytes of a row in a FITS binary table: 1 for a logical, 4 for an integer or real, one per
  // character of text. An antenna list is counted as 84 names of three characters, each with a
  // blank. The sum is 924 bytes, so 600 rows and the extra blocks of the check below come to 209
  // of the 260 blocks of kPlaneTablesRoom.
  std::size_t n = 0;
  for (const auto& c : kPlaneColumns)
    n += c.type == 'A' ? std::size_t(c.width > 0 ? c.width : 84 * 4) : c.type == 'L' ? 1 : 4;
  return n;
}();
// Rows, the headers (columns with their comments, the run file over two cards a
// line) and UVPOS in whole blocks.
static_assert(kPlaneTablesRoom >= (600 * kMaxRowBytes / 2880 + 1 + 12 + 4) * 2880);

// An entry of up to 72 characters fills one COMMENT card; the library would carry a longer one
// over to another card and break the layout of the text.
const char* const kPlanesComments[] = {
    "One row per plane of the primary array, in plane order (row k = plane k)",
    "Frames FRAME1..FRAME2 are averaged into the plane; CENTRE is the image",
    "centre frame. Times are ISO 8601 with milliseconds: START is the start",
    "of the first frame, END the end of the last frame, MID their midpoint",
    "(the time of the plane). *_UTC columns are in UTC (TIMESYS), *_JST",
    "columns in JST = UTC + 9 h. A skipped plane (STORED = F) has empty",
    "times and NaN solar values. Solar values are at MID: P angle, B0,",
    "semi-diameter, altitude, azimuth (from south through west), hour angle",
    "(west positive, within -180..180) and declination, from the ephemeris.",
    "Calibration quality of the plane's solution (in per-frame calibration",
    "the solution of the window's last frame): residual rms of the phase and",
    "log-amplitude fits per group, NS = north-south arm, EW = east-west line",
    "(NaN: no fit made, or no baseline with signal); condition codes 0",
    "converged, 10000 call limit,",
    "20000 damping failed, 30000 bad arguments, -1 no fit made. NANT is the",
    "number of antennas in use; OUTLIERS names the antennas whose residual",
    "stands out and those the health check finds (dead, unlocked).",
    "GRADJUMP (per-frame calibration) is the largest change, in degrees per",
    "basic spacing, of the phase gradient the calibration leaves free, east-",
    "west or north-south, between the blocks of consecutive frames of the",
    "window: each degree shifts those frames by 1/360 of the field against",
    "each other (0: fixed calibration, none, one frame). HISTORY:",
    "the run file lumcon34.inp line by line (trailing",
    "blanks dropped, columns after 112 left out; a line longer than 72",
    "characters goes on over the next card).",
};

// A run-file line as header text: trailing blanks and line ends dropped,
// characters FITS does not allow in a header shown as '?'.
std::string historyText(std::string line) {
  // The cut comes before the trimming, so that blanks left at the end by the cut are dropped too.
  if (line.size() > kRunLineWidth) line.resize(kRunLineWidth);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  // Where char is signed, bytes from 128 up are negative and are caught by the first test,
  // elsewhere by the second.
  for (char& c : line)
    if (c < 32 || c > 126) c = '?';
  // A single blank stands for an empty line, so that it still gets a HISTORY card and the run file
  // can be followed line by line.
  return line.empty() ? " " : line;
}

// The description of column `col` (1-based): the comment of its TTYPE card and its TCOMM.
void describeColumn(fitsfile* f, int col, const char* text, int* st) {
  const std::string n = std::to_string(col);
  // Changes the comment of a card that must exist already, so the table has to be created first.
  // For column 3 the cards are TTYPE3 and TCOMM3.
  ffmcom(f, ("TTYPE" + n).c_str(), text, st);
  ffpkys(f, ("TCOMM" + n).c_str(), text, "column description", st);
}

// The keywords, comments and history of PLANES.
void putPlanesHeader(fitsfile* f, const ProductDescription& d, int* st) {
  // Only the columns the table really has: without FLAGGED and JUNCTION there is no TTYPE card for
  // them, and the failed change would set the status and stop the calls that follow.
  for (int c = 0; c < planeColumns(d); ++c) describeColumn(f, c + 1, kPlaneColumns[c].comment, st);
  ffpkys(f, "TIMESYS", "UTC", "time scale of the *_UTC columns", st);
  ffpkys(f, "TELESCOP", "radioheliograph", "telescope, as in the primary header", st);
  ffpkys(f, "INSTRUME", "LUM34", "84-antenna T-shaped interferometer, 34 GHz", st);
  ffpkys(f, "CREATOR", "lumcon34", "software that made the product", st);
  ffpkys(f, "VERSION", d.version.c_str(), "software version", st);
  ffpkys(f, "DATE", d.made.c_str(), "UTC date the product was made", st);
  ffpkys(f, "CALMODE", std::string(calModeName(d.mode)).c_str(), "calibration mode", st);
  ffpkyl(f, "GRADALGN", d.gradientAligned ? 1 : 0, "blocks turned to each window's first gradient", st);
  ffpkyg(f, "SITELAT", double(LAT), 5, "[deg] site latitude, north positive", st);
  ffpkyg(f, "OBSFREQ", kObservingHz, 6, "[Hz] observing frequency", st);
  ffpkyg(f, "SPACING", kSpacingMetres, 6, "[m] basic spacing of the antenna lattice", st);
  ffpkyg(f, "SPACWAVE", kSpacingWavelengths, 3, "basic spacing in wavelengths", st);
  for (const char* c : kPlanesComments) ffpcom(f, c, st);
  // The same flag decides in planeColumns whether the two columns exist, so the text and the table
  // agree.
  if (d.flagged) {
    ffpcom(f, "FLAGGED names the antennas found unhealthy and left out of the plane", st);
    ffpcom(f, "JUNCTION is 1 where N01, the one antenna of both the arm and the", st);
    ffpcom(f, "line, was left out: the arm and the line are not tied together in", st);
    ffpcom(f, "that plane (their relative phase unknown); else 0", st);
  }
  for (const std::string& line : d.runFileLines) ffphis(f, historyText(line).c_str(), st);
}

// The TFORM of a column: text columns as wide as their longest value (at least 1).
std::string columnForm(const PlaneColumn& c, const std::vector<PlaneRow>& rows) {
  if (c.type != 'A') return std::string(1, c.type);
  // Starting from 1 keeps a column whose values are all empty from getting the width 0. With
  // OUTLIERS holding "" and "N07 W12" the form is "7A".
  std::size_t width = std::size_t(std::max(c.width, 1));
  for (const PlaneRow& r : rows) width = std::max(width, std::get<std::string>(c.value(r)).size());
  return std::to_string(width) + "A";
}

// Writes column `col` (1-based) of every row.
void writePlaneColumn(fitsfile* f, int col, const PlaneColumn& c,
                      const std::vector<PlaneRow>& rows, int* st) {
  const LONGLONG n = static_cast<LONGLONG>(rows.size());
  std::vector<int32_t> ints;
  std::vector<float> reals;
  std::vector<char> logicals;
  std::vector<std::string> texts;
  // The library takes a column as one contiguous array of one type, so the cells are gathered
  // first; only the vector matching the column's type is filled.
  for (const PlaneRow& r : rows) {
    const Cell v = c.value(r);
    if (c.type == 'J') ints.push_back(std::get<int32_t>(v));
    if (c.type == 'E') reals.push_back(std::get<float>(v));
    // Logicals are kept as char because TLOGICAL reads one byte per value, while std::vector<bool>
    // packs bits and has no data().
    if (c.type == 'L') logicals.push_back(std::get<bool>(v) ? 1 : 0);
    if (c.type == 'A') texts.push_back(std::get<std::string>(v));
  }
  if (c.type == 'J') ffpcl(f, TINT, col, 1, 1, n, ints.data(), st);
  if (c.type == 'E') ffpcl(f, TFLOAT, col, 1, 1, n, reals.data(), st);
  if (c.type == 'L') ffpcl(f, TLOGICAL, col, 1, 1, n, logicals.data(), st);
  if (c.type == 'A') {
    std::vector<char*> p;
    // TSTRING wants an array of char pointers. They point into `texts`, which must not grow or
    // change between here and the write.
    for (std::string& t : texts) p.push_back(t.data());
    ffpcl(f, TSTRING, col, 1, 1, n, p.data(), st);
  }
}

// The values are needed before the table exists, because the width of its text columns comes from
// them; then follow the table, its header and the data, column by column.
void writePlanes(fitsfile* f, const ProductDescription& d, int* st) {
  std::vector<PlaneRow> rows;
  for (std::size_t k = 0; k < d.planes.size(); ++k)
    rows.push_back({d.planes[k], static_cast<int32_t>(k + 1), d.mode});
  std::vector<std::string> forms;
  std::vector<char*> ttype, tform, tunit;
  const int columns = planeColumns(d);
  // All forms are made before the next loop takes pointers to them: a later push_back could move
  // the strings and leave the pointers in `tform` dangling.
  for (int c = 0; c < columns; ++c) forms.push_back(columnForm(kPlaneColumns[c], rows));
  for (int c = 0; c < columns; ++c) {
    ttype.push_back(const_cast<char*>(kPlaneColumns[c].name));
    tform.push_back(forms[std::size_t(c)].data());
    tunit.push_back(const_cast<char*>(kPlaneColumns[c].unit));
  }
  // The new table becomes the current HDU, so the keyword and column calls that follow go to it.
  ffcrtb(f, BINARY_TBL, static_cast<LONGLONG>(rows.size()), columns, ttype.data(),
         tform.data(), tunit.data(), "PLANES", st);
  // The header is completed before the data: keywords added afterwards could outgrow the header's
  // blocks and make the library shift the data already written.
  putPlanesHeader(f, d, st);
  for (int c = 0; c < columns && *st == 0; ++c)
    writePlaneColumn(f, c + 1, kPlaneColumns[c], rows, st);
}

// ------------------------------------------------------------------ UVPOS

const char* const kUvposComments[] = {
    "Spacings of the samples of every plane, in basic spacings (the shortest",
    "baseline of the array). One row: U(j) is the u of FITS column j of the",
    "primary array (NAXIS1 = 57, the fastest axis; index i = -28..28 at",
    "j = i + 29), V(j) the v of row j (NAXIS2 = 55; index l = -27..27 at",
    "j = l + 28). u is east-west, positive towards the west; v north-south,",
    "positive towards the north. Visibility = cosine product + i * sine",
    "product; V(-u, -v) = conj V(u, v). The grid is not uniform.",
};

void writeUvpos(fitsfile* f, int* st) {
  char* ttype[] = {const_cast<char*>("I"), const_cast<char*>("U"), const_cast<char*>("L"),
                   const_cast<char*>("V")};
  // Each column is a vector cell, 57 or 55 integers in the single row; these counts must match the
  // loops below and the element counts of the writes.
  char* tform[] = {const_cast<char*>("57J"), const_cast<char*>("57J"),
                   const_cast<char*>("55J"), const_cast<char*>("55J")};
  ffcrtb(f, BINARY_TBL, 1, 4, ttype, tform, nullptr, "UVPOS", st);
  const char* comments[] = {"u index i = -28..28 of NAXIS1 columns 1..57",
                            "u of NAXIS1 column i + 29, basic spacings",
                            "v index l = -27..27 of NAXIS2 rows 1..55",
                            "v of NAXIS2 row l + 28, basic spacings"};
  for (int c = 0; c < 4; ++c) describeColumn(f, c + 1, comments[c], st);
  int uaxis = 1, vaxis = 2;
  ffpkyj(f, "UAXIS", uaxis, "primary array axis along which u varies", st);
  ffpkyj(f, "VAXIS", vaxis, "primary array axis along which v varies", st);
  for (const char* c : kUvposComments) ffpcom(f, c, st);
  std::vector<int32_t> i, u, l, v;
  // The same index range and order as in uvcmpr, so element j belongs to sample j of the primary
  // array: i = -28 is column 1, i = 0 column 29.
  for (int k = -28; k <= 28; ++k) {
    i.push_back(k);
    u.push_back(ipos(k));
  }
  for (int k = -27; k <= 27; ++k) {
    l.push_back(k);
    v.push_back(ipos(k));
  }
  // The library reads exactly the count given here from the vector, so a shorter vector would be
  // read past its end.
  ffpcl(f, TINT, 1, 1, 1, 57, i.data(), st);
  ffpcl(f, TINT, 2, 1, 1, 57, u.data(), st);
  ffpcl(f, TINT, 3, 1, 1, 55, l.data(), st);
  ffpcl(f, TINT, 4, 1, 1, 55, v.data(), st);
}

} // namespace

std::string isoTime(int32_t yyyymmdd, int32_t hhmmssmmm, int hours) {
  // Unlike rowTime, this takes the date as the day of the time itself and makes no correction for
  // a window across midnight.
  if (!isCalendarDate(yyyymmdd)) return "";
  return isoFromJst(yyyymmdd, packedToMs(hhmmssmmm), hours);
}

std::string utcToday() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // Fills the caller's own struct, where gmtime would use a static one shared between threads.
  gmtime_r(&now, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &t);
  return text;
}

int appendPlaneTables(fitsfile* f, const ProductDescription& d) {
  // One status runs through both tables. The library's routines return at once when it is already
  // set, so after a failure the later calls do nothing and the first error is the one returned.
  int st = 0;
  writePlanes(f, d, &st);
  writeUvpos(f, &st);
  // Has the library read the structure of the current HDU, UVPOS, again from its finished header.
  ffrdef(f, &st);
  return st;
}

} // namespace lum
