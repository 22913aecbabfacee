/*
 * Turns one plane of a uv product into a dirty map and a two-panel picture, and measures solved
 * gains and visibilities against a simulated truth. readProductPlane joins the cosine and sine
 * FITS files into complex samples; DirtyMapper::make transforms them; renderQuickLook draws map
 * and samples into one RGB buffer, which writePng encodes, while writeMapFits stores the map
 * itself. Timing takes a separate path: readProductTimes collects header and table values, and
 * planeTime picks or interpolates from them. The truth functions share one (l, i) sample grid of
 * 55 rows of 57 with the products, and pass phase slopes to the comparisons as a PhaseGradient.
 */
#include "quicklook/quicklook.h"

#include <fcntl.h>
#include <fftw3.h>
#include <fitsio.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "common/angles.h"
#include "common/errors.h"
#include "common/text.h"
#include "rawdata/tables.h"

namespace lum {

namespace {

constexpr int kN = DirtyMap::kN;

// ----------------------------------------------------------------- reading

struct FitsCloser {
  // Closed when the scope ends, so the readers below can throw at any point without leaking the
  // handle. The close has its own status, which is dropped because a destructor has nobody to
  // report it to.
  fitsfile* f = nullptr;
  ~FitsCloser() {
    int st = 0;
    if (f != nullptr) ffclos(f, &st);
  }
};

std::string fitsMessage(int status) {
  char text[FLEN_STATUS] = "";
  ffgerr(status, text);
  return std::string(text) + " (status " + std::to_string(status) + ")";
}

// Reads plane `plane` of one product into `out` (3135 values); returns NAXIS3.
int32_t readPart(const std::string& name, int32_t plane, float* out) {
  FitsCloser c;
  int st = 0;
  // The name is taken literally: no extended file-name syntax.
  ffdkopn(&c.f, name.c_str(), READONLY, &st);
  if (st != 0) {
    // CFITSIO's status alone does not tell a missing file from a damaged one, so the file system
    // is asked to choose the message.
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) throw InputError("product " + name + ": no such file");
    throw InputError("product " + name + ": cannot be read as FITS: " + fitsMessage(st));
  }
  int naxis = 0;
  // ffgipr fills at most three axis lengths; a primary array with more axes is still turned down
  // through naxis.
  long naxes[3] = {0, 0, 0};
  int bitpix = 0;
  ffgipr(c.f, 3, &bitpix, &naxis, naxes, &st);
  if (st != 0) throw InputError("product " + name + ": primary array unreadable: " + fitsMessage(st));
  if (naxis != 3 || naxes[0] != kPlaneU || naxes[1] != kPlaneV)
    throw InputError("product " + name + ": primary array is not a 57 x 55 x n cube");
  if (plane < 1 || plane > naxes[2])
    throw InputError("product " + name + ": plane " + std::to_string(plane) + " asked, the product holds " +
                     std::to_string(naxes[2]) + (naxes[2] == 1 ? " plane" : " planes"));
  int anynul = 0;
  // CFITSIO counts elements from 1 through the whole cube, so plane 2 starts at 3135 + 1 = 3136.
  // The product is formed in 64 bits.
  const long long first = static_cast<long long>(plane - 1) * kPlaneSize + 1;
  // A null value of 0 switches off CFITSIO's test for undefined pixels, so a NaN in the file
  // arrives as a NaN in `out`.
  ffgpve(c.f, 0, first, kPlaneSize, 0.0f, out, &anynul, &st);
  if (st != 0) throw InputError("product " + name + ", plane " + std::to_string(plane) + ": " + fitsMessage(st));
  return static_cast<int32_t>(naxes[2]);
}

// A text keyword's value; empty when absent.
std::string textKey(fitsfile* f, const char* key) {
  char v[FLEN_VALUE] = "";
  int st = 0;
  ffgkys(f, key, v, nullptr, &st);
  return st == 0 ? std::string(v) : std::string();
}

// An absent or unreadable keyword gives 0, which planeTime takes as "no frame number known".
int32_t intKey(fitsfile* f, const char* key) {
  long v = 0;
  int st = 0;
  ffgkyj(f, key, &v, nullptr, &st);
  return st == 0 ? static_cast<int32_t>(v) : 0;
}

// "hh:mm:ss.mmm" as milliseconds of the day; -1 when it is none.
int32_t timeMs(const std::string& s) {
  int h = 0, m = 0, sec = 0, ms = 0;
  char c1 = 0, c2 = 0, c3 = 0;
  // All seven conversions must succeed, and the separators are read as characters so that they can
  // be checked. "12:34:56.789" gives ((12 * 60 + 34) * 60 + 56) * 1000 + 789 = 45296789.
  if (std::sscanf(s.c_str(), "%2d%c%2d%c%2d%c%3d", &h, &c1, &m, &c2, &sec, &c3, &ms) != 7 || c1 != ':' ||
      c2 != ':' || c3 != '.' || h > 23 || m > 59 || sec > 59 || h < 0 || m < 0 || sec < 0 || ms < 0)
    return -1;
  return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

// The number of a PLANES column whose name is one of `names`; 0 when none is.
int column(fitsfile* f, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // The status starts at 0 for each name: CFITSIO calls return at once when handed an earlier
    // error, so a shared one would make the first miss fail the later names too.
    int col = 0, st = 0;
    ffgcno(f, CASEINSEN, const_cast<char*>(n), &col, &st);
    if (st == 0) return col;
  }
  return 0;
}

// Gives either one string per row or, when the column is absent (col 0) or a single row fails, an
// empty vector. planeTime relies on this: a vector that is not empty can be indexed by any valid
// plane.
std::vector<std::string> stringColumn(fitsfile* f, int col, long rows) {
  std::vector<std::string> r;
  for (long k = 1; k <= rows && col > 0; ++k) {
    char buf[72] = "";
    char* p = buf;
    int anynul = 0, st = 0;
    ffgcvs(f, col, k, 1, 1, const_cast<char*>(""), &p, &anynul, &st);
    if (st != 0) return {};
    r.push_back(trimRight(buf));
  }
  return r;
}

// The rows of the PLANES table, when the product has one.
void readPlanesTable(fitsfile* f, ProductTimes& t) {
  int st = 0;
  // Moves the file to the table's HDU and leaves it there, so primary header keywords must be read
  // before this function is called.
  if (ffmnhd(f, BINARY_TBL, const_cast<char*>("PLANES"), 0, &st) != 0) return;
  long rows = 0;
  ffgnrw(f, &rows, &st);
  // A table whose rows do not match the planes one to one is ignored altogether; planeTime then
  // falls back on the header keywords.
  if (st != 0 || rows != t.planes) return;
  if (const int c = column(f, {"CENTRE", "CENTER", "CENTRE_FRAME", "FRAME"}); c > 0) {
    t.tableCentre.assign(std::size_t(rows), 0);
    ffgcvk(f, c, 1, 1, rows, 0, t.tableCentre.data(), nullptr, &st);
    // A failed read may have filled part of the vector, so it is emptied, which planeTime sees as
    // no table column.
    if (st != 0) t.tableCentre.clear();
  }
  t.tableMidJst = stringColumn(f, column(f, {"MID_JST"}), rows);
  t.tableMidUtc = stringColumn(f, column(f, {"MID_UTC"}), rows);
}

// ----------------------------------------------------------------- picture

// 5 x 7 glyphs, one byte per row, bit 4 leftmost.
struct Glyph {
  char c;
  // Read from the top down, with 16 as the left column and 1 as the right: 31 is a full bar, 17
  // the two outer dots.
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {30, 17, 17, 17, 17, 17, 30}},
    {'E', {31, 16, 16, 30, 16, 16, 31}}, {'F', {31, 16, 16, 30, 16, 16, 16}},
    {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},
    {'K', {17, 18, 20, 24, 20, 18, 17}}, {'L', {16, 16, 16, 16, 16, 16, 31}},
    {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}},
    {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
    {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},
    {'W', {17, 17, 17, 21, 21, 21, 10}}, {'X', {17, 17, 10, 4, 10, 17, 17}},
    {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},
    {'2', {14, 17, 1, 2, 4, 8, 31}},     {'3', {31, 2, 4, 2, 1, 17, 14}},
    {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},
    {'8', {14, 17, 17, 14, 17, 17, 14}}, {'9', {14, 17, 17, 15, 1, 2, 12}},
    {'.', {0, 0, 0, 0, 0, 12, 12}},      {'-', {0, 0, 0, 31, 0, 0, 0}},
    {'+', {0, 4, 4, 31, 4, 4, 0}},       {':', {0, 12, 12, 0, 12, 12, 0}},
    {'(', {2, 4, 8, 8, 8, 4, 2}},        {')', {8, 4, 2, 2, 2, 4, 8}},
    {'/', {1, 2, 2, 4, 8, 8, 16}},       {',', {0, 0, 0, 0, 12, 4, 8}},
    {'_', {0, 0, 0, 0, 0, 0, 31}},       {'=', {0, 0, 31, 0, 31, 0, 0}},
};

// Lower case is folded to upper case, since the font holds capitals; this also lets number() print
// an exponent's "e".
const Glyph* glyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& g : kFont)
    if (g.c == c) return &g;
  return nullptr; // drawn as a blank
}

constexpr int kScale = 2;                 // font pixels per glyph pixel
// Five columns of dots and one blank column, 12 pixels in all; the label placement below
// multiplies it by the string length to get a text's width.
constexpr int kCharW = 6 * kScale;        // advance
constexpr int kCharH = 7 * kScale;

void setPixel(Picture& p, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  // Clipping happens here, so text and ticks that run over the picture's edge are cut off and
  // their callers need no bounds check.
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
  uint8_t* q = &p.rgb[(std::size_t(y) * p.width + x) * 3];
  q[0] = r;
  q[1] = g;
  q[2] = b;
}

// (x, y) is the top left corner of the first character. Each set font dot becomes a kScale x
// kScale square, and a character without a glyph still advances x, so the text keeps its width.
void drawText(Picture& p, int x, int y, const std::string& s) {
  for (char c : s) {
    if (const Glyph* g = glyph(c)) {
      for (int r = 0; r < 7; ++r)
        for (int col = 0; col < 5; ++col)
          if (g->rows[r] & (16 >> col))
            for (int a = 0; a < kScale; ++a)
              for (int b = 0; b < kScale; ++b) setPixel(p, x + col * kScale + a, y + r * kScale + b, 235, 235, 235);
    }
    x += kCharW;
  }
}

// Colour scale from black through purple, red and orange to pale yellow.
void colour(double t, uint8_t& r, uint8_t& g, uint8_t& b) {
  static constexpr double stops[][3] = {{0, 0, 4},     {40, 11, 84},   {101, 21, 110}, {159, 42, 99},
                                        {212, 72, 66}, {245, 125, 21}, {250, 193, 39}, {252, 255, 164}};
  constexpr int n = 8;
  // Written as a negated comparison because any comparison with NaN is false; NaN and negative
  // values both take the darkest colour.
  if (!(t >= 0)) t = 0; // NaN too
  if (t > 1) t = 1;
  const double x = t * (n - 1);
  // Limited to the last interval so that k + 1 stays inside the table: t = 1 gives x = 7, k = 6, f
  // = 1 and hence the last stop itself. For t = 0.5, x = 3.5 lies halfway between stops 3 and 4,
  // and red is 185.5, rounded to 186.
  const int k = std::min(static_cast<int>(x), n - 2);
  const double f = x - k;
  auto mix = [&](int c) { return static_cast<uint8_t>(std::lround(stops[k][c] + f * (stops[k + 1][c] - stops[k][c]))); };
  r = mix(0);
  g = mix(1);
  b = mix(2);
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

void colourBar(Picture& p, int x0, int y0, int w, int h, double lo, double hi, const std::string& unit) {
  for (int x = 0; x < w; ++x) {
    uint8_t r, g, b;
    // Runs from 0 at the first column to exactly 1 at the last, so both ends show the colours of
    // lo and hi. The width must be more than 1.
    colour(double(x) / (w - 1), r, g, b);
    for (int y = 0; y < h; ++y) setPixel(p, x0 + x, y0 + y, r, g, b);
  }
  const std::string left = number(lo), right = number(hi);
  drawText(p, x0, y0 + h + 4, left);
  // Set flush right: a five-character label takes 60 pixels and starts that far before the bar's
  // right end.
  drawText(p, x0 + w - int(right.size()) * kCharW, y0 + h + 4, right);
  drawText(p, x0 + (w - int(unit.size()) * kCharW) / 2, y0 + h + 4, unit);
}

} // namespace

// ------------------------------------------------------------------- public

UvPlane readProductPlane(const std::string& prefix, int32_t plane) {
  UvPlane p;
  std::array<float, kPlaneSize> re{}, im{};
  const int32_t nc = readPart(prefix + "c.fits", plane, re.data());
  const int32_t ns = readPart(prefix + "s.fits", plane, im.data());
  // Real and imaginary parts must come from products of the same length, otherwise equal plane
  // numbers need not mean the same time.
  if (nc != ns)
    throw InputError("product " + prefix + "s.fits: holds " + std::to_string(ns) + " planes, " + prefix +
                     "c.fits " + std::to_string(nc));
  p.planes = nc;
  // The cosine product gives the real part and the sine product the imaginary part, in the order
  // in which the files store them.
  for (int k = 0; k < kPlaneSize; ++k) p.s[std::size_t(k)] = {re[std::size_t(k)], im[std::size_t(k)]};
  return p;
}

ProductTimes readProductTimes(const std::string& product) {
  FitsCloser c;
  int st = 0;
  ffdkopn(&c.f, product.c_str(), READONLY, &st);
  if (st != 0) throw InputError("product " + product + ": cannot be read as FITS: " + fitsMessage(st));
  ProductTimes t;
  long naxes[3] = {0, 0, 0};
  int naxis = 0, bitpix = 0;
  ffgipr(c.f, 3, &bitpix, &naxis, naxes, &st);
  if (st != 0 || naxis != 3) throw InputError("product " + product + ": primary array is not a cube");
  t.planes = static_cast<int32_t>(naxes[2]);
  // These keywords belong to the primary header, so they are read before readPlanesTable moves to
  // another HDU. Missing ones do not fail: frames become 0, the date empty and the times -1, and
  // planeTime leaves out what depends on them.
  t.startFrame = intKey(c.f, "STARTFRM");
  t.endFrame = intKey(c.f, "ENDFRM");
  t.jstDate = textKey(c.f, "JSTDATE");
  t.startMs = timeMs(textKey(c.f, "JST-STRT"));
  t.endMs = timeMs(textKey(c.f, "JST-END"));
  readPlanesTable(c.f, t);
  return t;
}

namespace {

// "yyyy-mm-dd hh:mm:ss.mmm" of a day and milliseconds from its midnight (any
// number, the day moves along).
std::string dateTimeText(std::chrono::year_month_day day, int64_t ms) {
  using namespace std::chrono;
  // Adding to a time point carries into the date, and floor rounds towards the past, so -1 ms
  // gives 23:59:59.999 of the day before where a truncating division would go wrong.
  const sys_time<milliseconds> at = sys_days(day) + milliseconds(ms);
  const year_month_day d(floor<days>(at));
  const hh_mm_ss<milliseconds> hms(at - floor<days>(at));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ld", int(d.year()), unsigned(d.month()),
                unsigned(d.day()), long(hms.hours().count()), long(hms.minutes().count()),
                long(hms.seconds().count()), long(hms.subseconds().count()));
  return buf;
}

} // namespace

// Takes the table's values where there are some and otherwise interpolates between the header's
// start and end. A plane out of range, or missing header values, leave the fields concerned at
// their defaults.
PlaneTime planeTime(const ProductTimes& t, int32_t plane) {
  PlaneTime r;
  if (plane < 1 || plane > t.planes) return r;
  const auto k = std::size_t(plane - 1);
  // Between the first and the last plane: the fraction of the way.
  const double f = t.planes > 1 ? double(plane - 1) / (t.planes - 1) : 0.0;
  // With frames 100 to 500 in 5 planes and no table, plane 3 has f = 2 / 4 and gets frame 300. A
  // single plane has f = 0 and gets the start frame.
  if (!t.tableCentre.empty()) r.frame = t.tableCentre[k];
  else if (t.startFrame != 0 && t.endFrame != 0)
    r.frame = t.startFrame + int32_t(std::lround(f * (double(t.endFrame) - t.startFrame)));
  // Both columns are needed, so that the JST and UTC texts of a plane come from one source.
  if (!t.tableMidJst.empty() && !t.tableMidUtc.empty()) {
    r.jst = t.tableMidJst[k];
    r.utc = t.tableMidUtc[k];
    return r;
  }
  int y = 0;
  unsigned m = 0, d = 0;
  if (t.startMs < 0 || t.endMs < 0 || std::sscanf(t.jstDate.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return r;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok()) return r;
  // An end earlier than the start means the next day. From 23:59:50 to 00:00:10 the end becomes
  // 86410000 ms, and the middle 86400000 ms: 00:00 JST of the next day and, nine hours less, 15:00
  // UTC of the start date.
  const int64_t end = t.endMs < t.startMs ? t.endMs + 86400000LL : t.endMs; // over midnight
  const int64_t mid = t.startMs + std::llround(f * double(end - t.startMs));
  r.jst = dateTimeText(day, mid);
  r.utc = dateTimeText(day, mid - 9 * 3600000LL);
  return r;
}

// A grid step of d wavelengths spans a field of 1/d radian, shared out over kN pixels. For d = 100
// that is 206264.8 / 51200, or about 4.03 arcsec.
double DirtyMap::pixelArcsec(double spacingWavelengths) {
  return 180.0 / std::numbers::pi * 3600.0 / (kN * spacingWavelengths);
}

// The position is counted from the centre pixel (256, 256). NaN pixels lose the comparison, equal
// maxima keep the first in row order, and a map without any usable pixel returns -INFINITY.
MapPeak mapPeak(const DirtyMap& m) {
  MapPeak best;
  best.value = -INFINITY;
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x)
      if (m.at(x, y) > best.value) best = {x - kN / 2, y - kN / 2, m.at(x, y)};
  return best;
}

// The buffers and the plan are made once and used by every make() call. The plan is tied to these
// two arrays, so make() must fill in_ and read out_, and two calls on one mapper must not overlap.
DirtyMapper::DirtyMapper() {
  in_ = fftwf_malloc(sizeof(fftwf_complex) * kN * kN);
  out_ = fftwf_malloc(sizeof(fftwf_complex) * kN * kN);
  if (in_ == nullptr || out_ == nullptr) throw std::bad_alloc();
  // Row-major [v][u]: the last dimension (u, the map's x) varies fastest.
  plan_ = fftwf_plan_dft_2d(kN, kN, static_cast<fftwf_complex*>(in_), static_cast<fftwf_complex*>(out_),
                            FFTW_BACKWARD, FFTW_ESTIMATE);
  if (plan_ == nullptr) throw std::runtime_error("FFTW: no plan for the 512 x 512 transform");
}

DirtyMapper::~DirtyMapper() {
  if (plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
  fftwf_free(in_);
  fftwf_free(out_);
}

void DirtyMapper::make(const UvPlane& p, DirtyMap& map) {
  auto* in = static_cast<fftwf_complex*>(in_);
  auto* out = static_cast<fftwf_complex*>(out_);
  // The samples cover at most 3135 of the 262144 cells and fftwf_malloc does not clear its memory,
  // so the rest must be set to zero here.
  std::memset(in, 0, sizeof(fftwf_complex) * kN * kN);
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      // FFTW keeps negative frequencies at the end of the axis, so position -1 goes to index 511.
      const int u = (ipos(i) + kN) % kN, v = (ipos(l) + kN) % kN;
      const std::complex<float> s = p.at(i, l);
      in[std::size_t(v) * kN + u][0] = s.real();
      in[std::size_t(v) * kN + u][1] = s.imag();
    }
  fftwf_execute(static_cast<fftwf_plan>(plan_));
  // FFTW does not normalise. Dividing by the number of samples makes a visibility of F at all of
  // them, each in a cell of its own, peak at F in the centre; samples that are zero still count in
  // the divisor.
  const float norm = 1.0f / kPlaneSize;
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      // FFTW puts the phase centre at index 0: pixel 256 takes (256 + 256) % 512 = 0, and pixel 0
      // takes 256.
      const int sx = (x + kN / 2) % kN, sy = (y + kN / 2) % kN; // centre at n/2
      map.pix[std::size_t(y) * kN + x] = out[std::size_t(sy) * kN + sx][0] * norm;
    }
}

namespace {

// The places of the picture's parts.
struct Layout {
  static constexpr int M = 16, L = 64, gap = 72, barH = 14, tickLen = 5;
  int titleH = 0, top = 0, x1 = L, x2 = L + kN + gap;
  int ticksY = 0, barY = 0;
  // Everything is stacked downwards from the number of title lines. Two lines give titleH = 8 + 2
  // * 20 = 48, top = 80, ticksY = 592, barY = 625 and a height of 673; the width is 1176 in any
  // case. renderQuickLook must draw its titles with the same 20-pixel pitch.
  explicit Layout(std::size_t titleLines) {
    titleH = 8 + int(titleLines) * (kCharH + 6);
    top = titleH + 10 + kCharH + 8;
    ticksY = top + kN;
    barY = ticksY + tickLen + 4 + kCharH + 10;
  }
  int width() const { return x2 + kN + M; }
  int height() const { return barY + barH + 4 + kCharH + M; }
};

void fillRect(Picture& p, int x0, int y0, int w, int h, uint8_t v) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) setPixel(p, x, y, v, v, v);
}

// A tick below the panel at column x, labelled under it; and one left of the
// panel at row y, labelled left of it.
void tickBelow(Picture& p, const Layout& lo, int x, const std::string& label) {
  fillRect(p, x, lo.ticksY, 1, Layout::tickLen, 200);
  drawText(p, x - int(label.size()) * kCharW / 2, lo.ticksY + Layout::tickLen + 3, label);
}
void tickLeft(Picture& p, int panelX, int y, const std::string& label) {
  fillRect(p, panelX - Layout::tickLen, y, Layout::tickLen, 1, 200);
  drawText(p, panelX - Layout::tickLen - 3 - int(label.size()) * kCharW, y - kCharH / 2, label);
}

// Ticks in arcminutes on the map: a round step giving at most ten of them.
void mapTicks(Picture& p, const Layout& lo, double pixelArcsec) {
  // Without a positive pixel size there is no scale to label, and NaN ends here too.
  if (!(pixelArcsec > 0)) return;
  const double half = kN / 2 * pixelArcsec / 60.0; // arcmin from the centre to an edge
  double step = 1;
  for (double s : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0, 120.0, 300.0, 600.0}) {
    step = s;
    // With 4 arcsec pixels the map spans 34.1 arcmin: a step of 2 would give 17 intervals, 5 gives
    // 6.8, so 5 is taken and ticks stand at -15 to 15, 75 pixels apart. Beyond the table's end the
    // step stays at 600.
    if (2 * half / s <= 10) break;
  }
  for (int k = -int(half / step); k <= int(half / step); ++k) {
    const double off = k * step * 60.0 / pixelArcsec; // pixels from the centre
    // Rows count downwards in the picture but north is up, so y is mirrored. A tick exactly on the
    // upper limit, off = 256, falls one pixel outside the panel and is skipped.
    const int x = lo.x1 + kN / 2 + int(std::lround(off)), y = lo.top + kN - 1 - (kN / 2 + int(std::lround(off)));
    if (x < lo.x1 || x >= lo.x1 + kN || y < lo.top || y >= lo.top + kN) continue;
    tickBelow(p, lo, x, number(k * step));
    tickLeft(p, lo.x1, y, number(k * step));
  }
}

// The 57 x 55 blocks of 8 pixels cover 456 x 440, which leaves borders of 28 and 36 pixels to
// centre them in the panel.
constexpr int kCell = 8, kUvOx = (kN - 57 * kCell) / 2, kUvOy = (kN - 55 * kCell) / 2;

// Ticks in basic spacings on the uv panel, at the samples' columns and rows.
void uvTicks(Picture& p, const Layout& lo) {
  // Ticks are placed by sample index but labelled with ipos(), the sample's spacing, as the blocks
  // are drawn at equal widths whatever their spacing.
  for (int i : {-28, -20, -10, 0, 10, 20, 28})
    tickBelow(p, lo, lo.x2 + kUvOx + (i + 28) * kCell + kCell / 2, std::to_string(ipos(i)));
  for (int l : {-27, -20, -10, 0, 10, 20, 27})
    tickLeft(p, lo.x2, lo.top + kUvOy + (27 - l) * kCell + kCell / 2, std::to_string(ipos(l)));
}

void mapPanel(Picture& pic, const Layout& lo, const DirtyMap& map, const std::string& unit) {
  // Linear from the map's minimum to its maximum.
  float lo_ = INFINITY, hi = -INFINITY;
  for (float v : map.pix) {
    // NaN and infinite pixels are kept out of the range, since one infinity would squeeze all
    // others into a single colour.
    if (std::isfinite(v)) {
      lo_ = std::min(lo_, v);
      hi = std::max(hi, v);
    }
  }
  // Holds when no pixel was finite. The span of 1 for a flat map avoids a division by zero and
  // paints it in the darkest colour.
  if (!(lo_ <= hi)) lo_ = hi = 0;
  const double span = hi > lo_ ? double(hi) - lo_ : 1.0;
  for (int r = 0; r < kN; ++r)
    for (int x = 0; x < kN; ++x) {
      uint8_t cr, cg, cb;
      colour((map.at(x, kN - 1 - r) - lo_) / span, cr, cg, cb);
      setPixel(pic, lo.x1 + x, lo.top + r, cr, cg, cb);
    }
  colourBar(pic, lo.x1, lo.barY, kN, Layout::barH, lo_, hi, unit);
}

void uvPanel(Picture& pic, const Layout& lo, const UvPlane& p) {
  // log10 from the smallest non-zero amplitude (at most four decades below
  // the largest) to the largest, one block per sample.
  double amax = 0;
  for (const auto& s : p.s) amax = std::max(amax, double(std::abs(s)));
  // Starts from the largest amplitude, so it stays a valid limit when no smaller non-zero sample
  // is found.
  double amin = amax;
  for (const auto& s : p.s)
    if (std::abs(s) > 0) amin = std::min(amin, double(std::abs(s)));
  const double lmax = amax > 0 ? std::log10(amax) : 0.0;
  // With amplitudes from 0.01 to 10000, lmax is 4 and lmin is 0 rather than -2; samples below 1
  // are clamped to the lowest colour. When all samples are zero, the logarithm is avoided and the
  // bar runs from -1 to 0.
  const double lmin = amax > 0 ? std::max(std::log10(amin), lmax - 4.0) : lmax - 1.0;
  const double lspan = lmax > lmin ? lmax - lmin : 1.0;
  fillRect(pic, lo.x2, lo.top, kN, kN, 48);
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      const double a = std::abs(p.at(i, l));
      uint8_t cr = 0, cg = 0, cb = 4;
      if (a > 0) colour((std::log10(a) - lmin) / lspan, cr, cg, cb);
      const int bx = lo.x2 + kUvOx + (i + 28) * kCell, by = lo.top + kUvOy + (27 - l) * kCell;
      for (int a1 = 0; a1 < kCell; ++a1)
        for (int b1 = 0; b1 < kCell; ++b1) setPixel(pic, bx + a1, by + b1, cr, cg, cb);
    }
  colourBar(pic, lo.x2, lo.barY, kN, Layout::barH, lmin, lmax, "LOG10 AMPLITUDE");
}

} // namespace

Picture renderQuickLook(const DirtyMap& map, const UvPlane& p, const LookLabels& labels) {
  const Layout lo(labels.title.size());
  Picture pic;
  pic.width = lo.width();
  pic.height = lo.height();
  // Three bytes per pixel, preset to a dark grey; the parts below are drawn over it.
  pic.rgb.assign(std::size_t(pic.width) * pic.height * 3, 24);
  for (std::size_t k = 0; k < labels.title.size(); ++k)
    drawText(pic, lo.x1, 8 + int(k) * (kCharH + 6), labels.title[k]);
  drawText(pic, lo.x1, lo.top - kCharH - 8, "DIRTY MAP, N UP, W RIGHT, ARCMIN");
  drawText(pic, lo.x2, lo.top - kCharH - 8, "UV AMPLITUDE, U RIGHT, V UP, BASIC SPACINGS");
  mapPanel(pic, lo, map, labels.unit);
  mapTicks(pic, lo, labels.pixelArcsec);
  uvPanel(pic, lo, p);
  uvTicks(pic, lo);
  return pic;
}

namespace {

// Opens `path` for writing: a new file (O_EXCL) unless `force`, when an
// existing file is replaced. Returns the descriptor or -1 with `why` set.
int openOutput(const std::string& path, bool force, std::string& why) {
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  if (force) {
    std::error_code ec;
    // Checked first because std::filesystem::remove would also delete an empty directory.
    if (std::filesystem::is_directory(path, ec)) {
      why = path + " is a directory";
      return -1;
    }
    std::filesystem::remove(path, ec); // a link is removed, not followed
  }
  // O_EXCL stays set with `force` as well, so if the removal above failed, its ignored error shows
  // up here as EEXIST.
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST)
      why = path + " exists (use --force to replace it)";
    else
      why = "cannot create " + path + ": " + std::strerror(errno);
  }
  return fd;
}

} // namespace

namespace {

// Kept apart from encodePng so that the loop variable does not live in the function that calls
// setjmp; a libpng error in here jumps straight out to it.
void writeRows(png_structp png, png_infop info, FILE* f, const Picture& pic) {
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(pic.width), png_uint_32(pic.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pic.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&pic.rgb[std::size_t(y) * pic.width * 3]));
  png_write_end(png, nullptr);
}

// Encodes the picture into an open file; false when libpng reports an error.
// libpng reports by longjmp back here: this function holds no C++ object and
// changes no local after the setjmp, so nothing is left stale or undestroyed.
bool encodePng(FILE* f, const Picture& pic) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  writeRows(png, info, f, pic);
  png_destroy_write_struct(&png, &info);
  return true;
}

} // namespace

bool writePng(const std::string& path, const Picture& pic, bool force, std::string& why) {
  const int fd = openOutput(path, force, why);
  if (fd < 0) return false;
  // From here the stream owns the descriptor, and fclose closes both.
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    why = "cannot write " + path;
    return false;
  }
  bool ok = encodePng(f, pic);
  // Buffered bytes may reach the disk only now, so a full disk can first show up in fclose's
  // result; a failure removes the incomplete file.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    why = "cannot write " + path;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return ok;
}

bool writeMapFits(const std::string& path, const DirtyMap& map, double pixelArcsec, bool force,
                  std::string& why) {
  // The file is made by us (O_EXCL) and then handed to the library by its
  // literal name, which never reads the name as its extended syntax.
  const int fd = openOutput(path, force, why);
  if (fd < 0) return false;
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  fitsfile* f = nullptr;
  int st = 0;
  ffdkinit(&f, path.c_str(), &st);
  long naxes[2] = {kN, kN};
  ffcrim(f, FLOAT_IMG, 2, naxes, &st);
  // The calls share one status: after a first error CFITSIO's later calls do nothing, so it is
  // enough to look at `st` at the end.
  auto keyS = [&](const char* k, const char* v, const char* c) { ffpkys(f, k, v, c, &st); };
  auto keyD = [&](const char* k, double v, const char* c) { ffpkyd(f, k, v, 10, c, &st); };
  keyS("BUNIT", "word", "correlator units per beam");
  keyS("CTYPE1", "X-WEST", "offset west of the phase centre");
  keyS("CUNIT1", "arcsec", "");
  // FITS counts pixels from 1, so the centre index 256 is pixel 257.
  keyD("CRPIX1", kN / 2 + 1, "phase centre");
  keyD("CRVAL1", 0.0, "");
  keyD("CDELT1", pixelArcsec, "pixel size");
  keyS("CTYPE2", "Y-NORTH", "offset north of the phase centre");
  keyS("CUNIT2", "arcsec", "");
  keyD("CRPIX2", kN / 2 + 1, "phase centre");
  keyD("CRVAL2", 0.0, "");
  keyD("CDELT2", pixelArcsec, "pixel size");
  ffpcom(f, "Dirty map of one plane of the uv products (quick look)", &st);
  ffppre(f, 0, 1, static_cast<LONGLONG>(map.pix.size()), const_cast<float*>(map.pix.data()), &st);
  // Closing uses a second status so that the file is closed after an error too, and the first
  // error is the one reported.
  int cst = 0;
  if (f != nullptr) ffclos(f, &cst);
  if (st == 0) st = cst;
  if (st != 0) {
    why = "cannot write " + path + ": " + fitsMessage(st);
    std::filesystem::remove(path, ec);
    return false;
  }
  return true;
}

// Reads numbers separated by any white space, 168 to a record whatever the line breaks. An empty
// file gives no records; 340 values fail with "record 3: 4 of 168 values".
std::vector<std::array<int16_t, 168>> readCalibDump(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError("cannot open " + path);
  std::vector<std::array<int16_t, 168>> recs;
  std::array<int16_t, 168> cur{};
  std::size_t k = 0, count = 0;
  std::string word;
  while (in >> word) {
    ++count;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good value.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < -32768 || v > 32767)
      throw InputError(path + ", value " + std::to_string(count) + ": not a 16-bit integer: '" + word + "'");
    cur[k++] = static_cast<int16_t>(v);
    if (k == 168) {
      recs.push_back(cur);
      k = 0;
    }
  }
  if (k != 0)
    throw InputError(path + ", record " + std::to_string(recs.size() + 1) + ": " + std::to_string(k) +
                     " of 168 values");
  return recs;
}

std::complex<double> truthVisibility(const Truth& t, int i, int l, double tSec) {
  // The sources' flux changes since the first frame, as a sky of their own.
  Sky change;
  // A visibility is linear in the sky's brightness, so the changes can be transformed alone and
  // added to t.at(). The disk is switched off or it would be counted twice. A source gaining 30
  // per minute adds 45 after 90 s.
  change.spacingWavelengths = t.sky.spacingWavelengths;
  change.disk = false;
  for (const CompactSource& s : t.sky.sources)
    if (s.fluxPerMinute != 0) change.sources.push_back({s.xArcmin, s.yArcmin, s.fluxPerMinute * tSec / 60.0, 0});
  const std::complex<double> v = t.at(i, l);
  return change.sources.empty() ? v : v + change.visibility(ipos(i), ipos(l), 0.0);
}

// Flags the antennas in all gain blocks and marks the samples they feed as blank. Marks add up
// over repeated calls; an empty `blank` means that nothing is blanked, so it is allocated here on
// first use.
void leaveOut(Truth& t, const std::vector<int>& antennas) {
  if (t.blank.empty()) t.blank.assign(57 * 55, 0);
  for (int a : antennas) {
    for (TruthGains& g : t.gains)
      for (int k = 0; k < 84; ++k)
        if (antennaOfElement(k) == a) g.flag[std::size_t(k)] = 1;
    const int x = antennaX(a), y = antennaY(a);
    for (int l = -27; l <= 27; ++l)
      for (int i = -28; i <= 28; ++i) {
        const int u = ipos(i), v = ipos(l);
        bool mine = false;
        // Antennas up to 28 take out the whole rows v = y and v = -y. The others take out a column
        // that changes sign with v: for x = 5, u = -5 above v = 0 and u = 5 below it, so a sample
        // and its mirror (-u, -v) go together.
        if (a <= 28) mine = v == y || v == -y;
        else if (v == 0) mine = x > 0 && (u == x || u == -x); // W antennas (x > 0) alone on v = 0
        else mine = u == (v > 0 ? -x : x);                     // E antennas have x < 0
        if (mine) t.blank[std::size_t((l + 27) * 57 + (i + 28))] = 1;
      }
  }
}

// More than one gain block counts as varying, even if the blocks hold equal values.
bool truthVaries(const Truth& t) {
  for (const CompactSource& s : t.sky.sources)
    if (s.fluxPerMinute != 0) return true;
  return t.gains.size() > 1;
}

// The phases of samples (1, 0) and (0, 1) serve as the slopes in u and v, in degrees, the form
// compareGains and compareVisibilities take.
PhaseGradient truthGradient(const Truth& t, double tSec) {
  constexpr double r2d = 180.0 / std::numbers::pi;
  return {std::arg(truthVisibility(t, 1, 0, tSec)) * r2d, std::arg(truthVisibility(t, 0, 1, tSec)) * r2d};
}

TruthGains truthGainsAt(const Truth& t, double frame) {
  if (t.gains.empty()) throw std::out_of_range("truth file holds no gains");
  // The search relies on the blocks being in ascending frame order. Frames before the first block
  // get the first, frames after the last get the last, without extrapolation.
  std::size_t k = 0; // the last block at or before the frame
  while (k + 1 < t.gains.size() && t.gains[k + 1].frame <= frame) ++k;
  const TruthGains& a = t.gains[k];
  if (k + 1 == t.gains.size() || frame <= a.frame) return a;
  const TruthGains& b = t.gains[k + 1];
  const double f = (frame - a.frame) / double(b.frame - a.frame);
  TruthGains r = a;
  for (std::size_t j = 0; j < r.gain.size(); ++j) {
    r.gain[j] = a.gain[j] + f * (b.gain[j] - a.gain[j]);
    // The difference is wrapped first so that the phase takes the short way round: from 170 to
    // -170 degrees it is 20, not -340, and a quarter of the way gives 175.
    r.phaseDeg[j] = wrapDegrees(a.phaseDeg[j] + f * wrapDegrees(b.phaseDeg[j] - a.phaseDeg[j]));
    // Between two blocks an element counts as flagged when either of them flags it.
    r.flag[j] = a.flag[j] | b.flag[j];
  }
  return r;
}

GainComparison compareGains(const TruthGains& truth, const std::array<int16_t, 168>& solution,
                            const PhaseGradient& g) {
  GainComparison c;
  double sp = 0, sg = 0;
  int n = 0;
  for (int k = 0; k < 84; ++k) {
    GainRow& r = c.rows[std::size_t(k)];
    r.antenna = antennaOfElement(k);
    r.flagged = truth.flag[std::size_t(k)] != 0;
    r.trueGain = truth.gain[std::size_t(k)];
    r.truePhaseDeg = truth.phaseDeg[std::size_t(k)];
    const double x = antennaX(r.antenna), y = antennaY(r.antenna);
    r.solvedGain = solution[std::size_t(84 + k)] / 10000.0;
    // A record holds 84 phases in hundredths of a degree, then 84 gains in units of 1/10000. The
    // gradient at the antenna's position is taken off before comparing: 4500 is 45 degrees, and
    // with alpha = 2, beta = 0 and x = 5 it becomes 35.
    r.solvedPhaseDeg = wrapDegrees(solution[std::size_t(k)] / 100.0 - (g.alphaDeg * x + g.betaDeg * y));
    r.phaseErrDeg = wrapDegrees(r.solvedPhaseDeg - r.truePhaseDeg);
    // Flagged elements keep their filled row for display but stay out of the rms and maximum
    // figures.
    if (r.flagged) continue;
    // The error is relative, 1.02 against 1.00 giving 0.02. A true gain of zero or less makes it
    // infinite, which then shows in both the rms and the maximum.
    const double ge = r.trueGain > 0 ? r.solvedGain / r.trueGain - 1.0 : INFINITY;
    sp += r.phaseErrDeg * r.phaseErrDeg;
    sg += ge * ge;
    c.maxPhaseErrDeg = std::max(c.maxPhaseErrDeg, std::abs(r.phaseErrDeg));
    c.maxGainErr = std::max(c.maxGainErr, std::abs(ge));
    ++n;
  }
  if (n > 0) {
    c.rmsPhaseErrDeg = std::sqrt(sp / n);
    c.rmsGainErr = std::sqrt(sg / n);
  }
  return c;
}

VisComparison compareVisibilities(const UvPlane& p, const Truth& t, const PhaseGradient& g, double tSec,
                                  const SampleMask* leaveOut) {
  constexpr double d2r = std::numbers::pi / 180.0;
  VisComparison c;
  double sr = 0, se = 0;
  int n = 0;
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      // The sample at the origin is left out, as are those set in the caller's mask; neither
      // counts in `samples`.
      if (i == 0 && l == 0) continue;
      if (leaveOut && (*leaveOut)[std::size_t((l + 27) * kPlaneU + (i + 28))]) continue;
      // The expected value is turned back by the gradient's phase at the sample: alpha = 2 and
      // beta = 0 at u = 10 turn it by -20 degrees.
      const double ph = -(g.alphaDeg * ipos(i) + g.betaDeg * ipos(l)) * d2r;
      const bool blank = !t.blank.empty() && t.blank[std::size_t((l + 27) * 57 + (i + 28))] != 0;
      // A blanked sample is expected to be exactly zero and is still compared, so anything left
      // there adds to the residual.
      const std::complex<double> e = blank ? 0.0 : truthVisibility(t, i, l, tSec) * std::polar(1.0, ph);
      const std::complex<double> got(p.at(i, l).real(), p.at(i, l).imag());
      const double r = std::abs(got - e);
      sr += r * r;
      se += std::norm(e);
      c.maxResidual = std::max(c.maxResidual, r);
      ++n;
    }
  c.samples = n;
  // With no sample compared, the rms fields keep their defaults instead of dividing by zero.
  if (n == 0) return c;
  c.rmsResidual = std::sqrt(sr / n);
  c.rmsExpected = std::sqrt(se / n);
  return c;
}

} // namespace lum
