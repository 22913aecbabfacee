// Quick look: dirty maps of known skies, product planes read back, the picture
// and map files and their refusals, the truth comparisons, and the lumlook tool.
#include <gtest/gtest.h>

#include <cmath>
#include <fitsio.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "fitsout/products.h"
#include "quicklook/quicklook.h"
#include "common/angles.h"
#include "fitsread.h"
#include "common/errors.h"
#include "sim/sky.h"
#include "rawdata/tables.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using namespace lum;

namespace {

// The 57 x 55 samples of a sky at the product positions.
UvPlane samplesOf(const Sky& sky) {
  UvPlane p;
  p.planes = 1;
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      const cplx v = (i == 0 && l == 0) ? cplx{} : sky.visibility(ipos(i), ipos(l));
      p.at(i, l) = {static_cast<float>(v.real()), static_cast<float>(v.imag())};
    }
  return p;
}

DirtyMap mapOf(const UvPlane& p) {
  DirtyMap m;
  DirtyMapper mapper;
  mapper.make(p, m);
  return m;
}

// Writes products prefix + "c.fits" / "s.fits" whose plane k holds `planes[k-1]`.
void writeProducts(const std::string& prefix, const std::vector<UvPlane>& planes) {
  auto store = std::make_unique<ProductStore>();
  for (std::size_t k = 0; k < planes.size(); ++k)
    for (int j = 0; j < kPlaneSize; ++j) {
      store->plane(1, int(k) + 1)[j] = planes[k].s[std::size_t(j)].real();
      store->plane(2, int(k) + 1)[j] = planes[k].s[std::size_t(j)].imag();
    }
  std::ostringstream out;
  ProductWriter w(RunDir(), out, out);
  ASSERT_EQ(w.write(prefix, *store, int32_t(planes.size()), FirstLastValues{}, {0, 0, 0}), 0) << out.str();
  ASSERT_TRUE(w.commit(false)) << w.failedProduct() << ": " << w.failedReason();
}

// Simulates an observation into dir/obs with `o` and runs lumcon34 on it.
void simulateAndRun(SimOptions o, const std::string& obs) {
  o.outDir = obs;
  std::ostringstream log;
  simulate(o, log);
  const lumtest::ProgResult conv = lumtest::runProgram(LUMCON34_BIN, obs);
  ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
}

// The number after `key` on the first line of `text` holding it; NaN when absent.
double numberAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// Pixels that differ between two pictures of the same size within rows y0..y1.
int differingPixels(const Picture& a, const Picture& b, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t k = (std::size_t(y) * a.width + x) * 3 + c;
        if (a.rgb[k] != b.rgb[k]) {
          ++n;
          break;
        }
      }
  return n;
}

std::string pngHeader(const std::string& path) { return lumtest::readBytes(path).substr(0, 24); }

uint32_t be32(const std::string& s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

} // namespace

// Disks small enough for the array to see whole peak at the centre; a larger
// one (flat-topped, ringing at its limb) still peaks inside itself. (The 16'
// quiet-Sun disk does not fit the 20' field of the unit spacing: without the
// zero spacing its map is an aliased ring.)
TEST(DirtyMap, DiskPeaksAtTheCentre) {
  const double px = DirtyMap::pixelArcsec(Sky::kDefaultSpacing) / 60.0; // arcmin
  for (double radius : {0.2, 0.5, 3.0}) {
    SCOPED_TRACE(radius);
    Sky sky;
    sky.diskRadiusArcmin = radius;
    const MapPeak pk = mapPeak(mapOf(samplesOf(sky)));
    if (radius < 1) {
      EXPECT_EQ(pk.dx, 0);
      EXPECT_EQ(pk.dy, 0);
    } else {
      EXPECT_LT(std::hypot(pk.dx, pk.dy) * px, radius);
    }
    EXPECT_GT(pk.value, 0.0f);
  }
}

// A compact source appears where it was put, with its flux as peak; the signs
// of both offsets differ between the cases, so a mirrored or conjugated map fails.
TEST(DirtyMap, CompactSourceWhereItWasPut) {
  struct Case {
    double x, y;
    bool disk;
  } cases[] = {{3.0, -2.0, false}, {-5.0, 4.0, false}, {0.5, 7.0, false}, {4.0, 3.0, true}};
  const double px = DirtyMap::pixelArcsec(Sky::kDefaultSpacing) / 60.0; // arcmin
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << (c.disk ? " with disk" : ""));
    Sky sky;
    sky.disk = c.disk;
    sky.sources.push_back({c.x, c.y, 3000.0, 0.0});
    const MapPeak pk = mapPeak(mapOf(samplesOf(sky)));
    EXPECT_NEAR(pk.dx * px, c.x, px);
    EXPECT_NEAR(pk.dy * px, c.y, px);
    if (!c.disk) {
      EXPECT_NEAR(pk.value, 3000.0, 300.0); // the source lies between pixel centres
    }
  }
}

TEST(ProductPlane, ReadBackAndRefusals) {
  lumtest::TempDir t;
  Sky sky;
  sky.sources.push_back({2.0, 1.0, 500.0, 0.0});
  UvPlane a = samplesOf(sky), b = a;
  for (auto& s : b.s) s *= 2.0f;
  const std::string pre = t.file("run");
  writeProducts(pre, {a, b});
  const UvPlane back = readProductPlane(pre, 2);
  EXPECT_EQ(back.planes, 2);
  EXPECT_EQ(back.at(3, -4), b.at(3, -4));
  EXPECT_EQ(back.at(-28, 27), b.at(-28, 27));
  EXPECT_NE(back.at(1, 0).imag(), 0.0f);

  auto fails = [&](const std::string& prefix, int plane, const std::string& part) {
    try {
      readProductPlane(prefix, plane);
      ADD_FAILURE() << prefix << " plane " << plane;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  fails(pre, 3, "runc.fits: plane 3 asked, the product holds 2 planes");
  fails(pre, 0, "plane 0");
  fails(t.file("none"), 1, "nonec.fits: no such file");
  t.write("junkc.fits", "not a FITS file at all");
  fails(t.file("junk"), 1, "junkc.fits: cannot be read as FITS");
  // A cube whose sine part is missing, and a map in place of a cube.
  fs::copy_file(pre + "c.fits", t.file("halfc.fits"));
  fails(t.file("half"), 1, "halfs.fits: no such file");
  std::string why;
  ASSERT_TRUE(writeMapFits(t.file("flatc.fits"), mapOf(a), 1.0, false, why)) << why;
  fails(t.file("flat"), 1, "not a 57 x 55 x n cube");
}

TEST(QuickLookFiles, PictureAndMapAreWrittenOnceUnlessForced) {
  lumtest::TempDir t;
  Sky sky;
  const UvPlane p = samplesOf(sky);
  const DirtyMap m = mapOf(p);
  const Picture pic = renderQuickLook(m, p, LookLabels{{"TEST PLANE 1"}, "correlator units", 2.37});
  ASSERT_EQ(pic.rgb.size(), std::size_t(pic.width) * pic.height * 3);
  EXPECT_GT(pic.width, 2 * DirtyMap::kN);

  std::string why;
  const std::string png = t.file("a.png");
  ASSERT_TRUE(writePng(png, pic, false, why)) << why;
  const std::string h = pngHeader(png);
  ASSERT_EQ(h.substr(1, 3), "PNG");
  EXPECT_EQ(be32(h, 16), uint32_t(pic.width));
  EXPECT_EQ(be32(h, 20), uint32_t(pic.height));
  const auto size = fs::file_size(png);

  t.write("b.png", "keep me");
  EXPECT_FALSE(writePng(t.file("b.png"), pic, false, why));
  EXPECT_NE(why.find("exists"), std::string::npos) << why;
  EXPECT_EQ(lumtest::readBytes(t.file("b.png")), "keep me");
  ASSERT_TRUE(writePng(t.file("b.png"), pic, true, why)) << why;
  EXPECT_EQ(fs::file_size(t.file("b.png")), size);
  EXPECT_FALSE(writePng(t.file("no/such/dir.png"), pic, true, why));
  // A picture libpng refuses (no pixels): its error comes back as a refusal,
  // and the file begun is removed.
  why.clear();
  EXPECT_FALSE(writePng(t.file("empty.png"), Picture{}, false, why));
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(t.file("empty.png")));

  const std::string fits = t.file("m.fits");
  ASSERT_TRUE(writeMapFits(fits, m, 2.37, false, why)) << why;
  EXPECT_FALSE(writeMapFits(fits, m, 2.37, false, why));
  ASSERT_TRUE(writeMapFits(fits, m, 2.37, true, why)) << why;
  const lumtest::FitsProduct f = lumtest::readFits(fits);
  ASSERT_EQ(f.status, 0);
  ASSERT_EQ(f.naxis, 2);
  EXPECT_EQ(f.naxes[0], DirtyMap::kN);
  EXPECT_EQ(f.naxes[1], DirtyMap::kN);
  EXPECT_EQ(f.data[std::size_t(DirtyMap::kN / 2) * DirtyMap::kN + DirtyMap::kN / 2], m.at(256, 256));
  EXPECT_EQ(f.data[5 * DirtyMap::kN + 300], m.at(300, 5));
}

TEST(TruthComparison, GainsAndVisibilitiesWithTheGradient) {
  // A truth of known gains and sky; a solution equal to it plus the gradient.
  Truth t;
  Sky sky;
  sky.sources.push_back({4.0, 3.0, 3000.0, 0.0});
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) t.vis.push_back(sky.visibility(ipos(i), ipos(l)));
  const PhaseGradient g = truthGradient(t);
  EXPECT_NEAR(g.alphaDeg, std::arg(sky.visibility(1, 0)) * 180 / M_PI, 1e-9);
  EXPECT_NEAR(g.betaDeg, std::arg(sky.visibility(0, 1)) * 180 / M_PI, 1e-9);

  TruthGains tg;
  std::array<int16_t, 168> sol{};
  for (int k = 0; k < 84; ++k) {
    const int a = antennaOfElement(k);
    tg.gain[std::size_t(k)] = k == 0 ? 1.0 : 0.8 + 0.005 * k;
    tg.phaseDeg[std::size_t(k)] = k == 0 ? 0.0 : -40.0 + k;
    const double solved = wrapDegrees(tg.phaseDeg[std::size_t(k)] + g.alphaDeg * antennaX(a) + g.betaDeg * antennaY(a));
    sol[std::size_t(k)] = static_cast<int16_t>(std::lround(solved * 100));
    sol[std::size_t(84 + k)] = static_cast<int16_t>(std::lround(tg.gain[std::size_t(k)] * 10000));
  }
  tg.flag[5] = 1;
  sol[89] = 0; // flagged antenna N06: gain 0, not counted
  GainComparison c = compareGains(tg, sol, g);
  EXPECT_LT(c.maxPhaseErrDeg, 0.01);
  EXPECT_LT(c.maxGainErr, 1e-4);
  EXPECT_TRUE(c.rows[5].flagged);
  EXPECT_EQ(c.rows[28].antenna, 57); // W01 follows N28
  EXPECT_EQ(c.rows[56].antenna, 56); // then E01
  // Without removing the gradient the outer antennas are off.
  c = compareGains(tg, sol, PhaseGradient{});
  EXPECT_GT(c.maxPhaseErrDeg, 30.0);

  UvPlane p;
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      const cplx v = t.at(i, l) * std::polar(1.0, -(g.alphaDeg * ipos(i) + g.betaDeg * ipos(l)) * M_PI / 180);
      p.at(i, l) = {float(v.real()), float(v.imag())};
    }
  const VisComparison with = compareVisibilities(p, t, g), without = compareVisibilities(p, t, {});
  EXPECT_LT(with.rmsResidual, 1e-3 * with.rmsExpected);
  EXPECT_GT(without.rmsResidual, 0.5 * without.rmsExpected);
}

TEST(TruthComparison, CalibrationDump) {
  lumtest::TempDir t;
  std::string text;
  for (int k = 0; k < 2 * 168; ++k) text += std::to_string(k - 100) + (k % 10 == 9 ? "\n" : " ");
  t.write("calib.dat", text);
  const auto recs = readCalibDump(t.file("calib.dat"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], -100);
  EXPECT_EQ(recs[1][167], 2 * 168 - 1 - 100);
  t.write("short.dat", text + "5 6\n");
  EXPECT_THROW(readCalibDump(t.file("short.dat")), InputError);
  t.write("bad.dat", "1 2 x3\n");
  try {
    readCalibDump(t.file("bad.dat"));
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.dat, value 3"), std::string::npos) << e.what();
  }
  EXPECT_THROW(readCalibDump(t.file("none.dat")), InputError);
}

// The tool: help, wrong options, missing products, the picture, its refusal
// to replace an existing file, --force and --fits.
TEST(LumLook, ToolOptionsAndRefusals) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumlook";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumlook not built";
  lumtest::TempDir t;
  Sky sky;
  sky.sources.push_back({-3.0, 2.0, 2000.0, 0.0});
  writeProducts(t.file("run"), {samplesOf(Sky{}), samplesOf(sky)});
  const std::string dir = t.path().string();
  auto run = [&](std::vector<std::string> args) { return lumtest::runProgram(tool, dir, args); };

  auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--force"), std::string::npos);
  r = run({"run", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown option '--bogus'"), std::string::npos) << r.err;
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"run", "zero"}).status, 2);
  EXPECT_EQ(run({"run", "1", "--plane", "2"}).status, 2);
  r = run({"nothing"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("nothingc.fits: no such file"), std::string::npos) << r.err;
  r = run({"run", "3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("holds 2 planes"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t.file("runlook3.png")));

  r = run({"run", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(t.file("runlook2.png")));
  EXPECT_NE(r.out.find("-3"), std::string::npos) << r.out; // the source's offset west
  const std::string first = lumtest::readBytes(t.file("runlook2.png"));

  r = run({"run", "--plane", "1", "--out", "runlook2.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  EXPECT_EQ(lumtest::readBytes(t.file("runlook2.png")), first);
  r = run({"run", "--plane", "1", "--out", "runlook2.png", "--force", "--fits"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(lumtest::readBytes(t.file("runlook2.png")), first);
  const lumtest::FitsProduct m = lumtest::readFits(t.file("runmap1.fits"));
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.naxis, 2);
  // The map exists now: --fits without --force refuses before writing anything.
  r = run({"run", "1", "--fits"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("runmap1.fits exists"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(t.file("runlook1.png")));
}

// The comparison tool on a simulated run: refused command lines (exit 2, with
// the reason), and the report of a run with the antennas asked for.
TEST(LumCompare, ToolOptionsAndReport) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumcompare";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumcompare not built";
  lumtest::TempDir t;
  SimOptions o;
  o.outDir = t.file("obs");
  o.frames = 40;
  o.iminc = 10;
  o.dmpc = true;
  o.sky.sources.push_back({4.0, -3.0, 3000.0, 0.0});
  std::ostringstream log;
  simulate(o, log);
  const lumtest::ProgResult conv = lumtest::runProgram(LUMCON34_BIN, o.outDir);
  ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
  auto run = [&](std::vector<std::string> args) { return lumtest::runProgram(tool, t.path().string(), args); };

  const struct {
    std::vector<std::string> args;
    const char* why;
  } refused[] = {
      {{}, "the directory DIR is required"},
      {{"obs", "other"}, "too many arguments: 'other'"},
      {{"--bogus", "obs"}, "unknown option '--bogus'"},
      {{"obs", "--record"}, "--record: missing value"},
      {{"--record", "0", "obs"}, "--record: 0 is outside 1 to"},
      {{"--plane", "two", "obs"}, "--plane: not a whole number: 'two'"},
      {{"--antennas", "N01,Q05", "obs"}, "--antennas: unknown antenna 'Q05'"},
      {{"--antennas", "N01,", "obs"}, "--antennas: unknown antenna ''"},
      {{"--record", "99", "obs"}, "--record: calib.dat holds"},
      {{"nowhere"}, "nowhere/truth.txt"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.why);
    const lumtest::ProgResult p = run(r.args);
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find(r.why), std::string::npos) << p.err;
  }
  lumtest::ProgResult p = run({"--help"});
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("--antennas A,B,..."), std::string::npos) << p.out;

  p = run({"obs", "--antennas", "W05,N01", "--record", "1"});
  ASSERT_EQ(p.status, 0) << p.err;
  const auto w05 = p.out.find("\n  W05 "), n01 = p.out.find("\n  N01 ");
  EXPECT_NE(w05, std::string::npos) << p.out;
  EXPECT_LT(w05, n01) << p.out; // in the order asked
  EXPECT_EQ(p.out.find("\n  N02 "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("calib.dat record 1 of "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("visibilities: plane 1 of simc.fits/sims.fits"), std::string::npos) << p.out;
}

// The picture's words and ticks: the title lines are drawn (pixels differ from
// an empty title in the title band), the ticks are drawn below and left of the
// panels, and the picture grows by a line per title line.
TEST(QuickLookPicture, TitleAndTicksAreDrawn) {
  Sky sky;
  sky.sources.push_back({2.0, -1.0, 2000.0, 0.0});
  const UvPlane p = samplesOf(sky);
  const DirtyMap m = mapOf(p);
  const Picture plain = renderQuickLook(m, p, LookLabels{{""}, "", 0});
  const Picture titled = renderQuickLook(m, p, LookLabels{{"RUN PLANE 1 OF 2"}, "", 0});
  const Picture ticked = renderQuickLook(m, p, LookLabels{{""}, "", DirtyMap::pixelArcsec(Sky::kDefaultSpacing)});
  const Picture twoLines = renderQuickLook(m, p, LookLabels{{"A", "MID 2024-05-17 10:00:10.500 JST"}, "", 0});
  ASSERT_EQ(titled.width, plain.width);
  ASSERT_EQ(titled.height, plain.height);
  EXPECT_GT(differingPixels(plain, titled, 0, 30), 50);
  EXPECT_EQ(differingPixels(plain, titled, 30, plain.height), 0);
  // Map ticks in arcminutes: only outside the panels (rows under the map and
  // the band left of it); the uv ticks are there in both.
  const int mapTop = plain.height - DirtyMap::kN - 100;
  EXPECT_GT(differingPixels(plain, ticked, mapTop, plain.height), 100);
  EXPECT_EQ(differingPixels(plain, ticked, 0, mapTop - 40), 0);
  EXPECT_GT(twoLines.height, plain.height);
  EXPECT_GT(plain.width, 2 * DirtyMap::kN + 2 * 60); // room for the tick labels
}

namespace {

// Appends a PLANES table with a centre frame and mid times per plane to a product.
void addPlanesTable(const std::string& product, const std::vector<int>& centres, const std::vector<std::string>& jst,
                    const std::vector<std::string>& utc) {
  fitsfile* f = nullptr;
  int st = 0;
  ffdkopn(&f, product.c_str(), READWRITE, &st);
  char* names[] = {const_cast<char*>("CENTRE"), const_cast<char*>("MID_JST"), const_cast<char*>("MID_UTC")};
  char* forms[] = {const_cast<char*>("1J"), const_cast<char*>("23A"), const_cast<char*>("23A")};
  ffcrtb(f, BINARY_TBL, long(centres.size()), 3, names, forms, nullptr, "PLANES", &st);
  std::vector<int> c = centres;
  ffpclk(f, 1, 1, 1, long(c.size()), c.data(), &st);
  for (std::size_t k = 0; k < jst.size(); ++k) {
    char* a = const_cast<char*>(jst[k].c_str());
    char* b = const_cast<char*>(utc[k].c_str());
    ffpcls(f, 2, long(k) + 1, 1, 1, &a, &st);
    ffpcls(f, 3, long(k) + 1, 1, 1, &b, &st);
  }
  ffclos(f, &st);
  ASSERT_EQ(st, 0);
}

} // namespace

// A plane's mid time: equally spaced between the header's first and last
// plane times (and frames), or from the PLANES table when the product has one.
TEST(PlaneTimes, FromTheHeaderOrThePlanesTable) {
  lumtest::TempDir t;
  SimOptions o;
  o.frames = 200;
  o.iminc = 60; // centres 11, 71, 131 at 10:00:10.5, 10:01:10.5, 10:02:10.5 JST
  simulateAndRun(o, t.file("obs"));
  const ProductTimes pt = readProductTimes(t.file("obs/simc.fits"));
  ASSERT_EQ(pt.planes, 3);
  const struct {
    int plane;
    int32_t frame;
    const char* jst;
    const char* utc;
  } cases[] = {
      {1, 11, "2024-05-17 10:00:10.500", "2024-05-17 01:00:10.500"},
      {2, 71, "2024-05-17 10:01:10.500", "2024-05-17 01:01:10.500"},
      {3, 131, "2024-05-17 10:02:10.500", "2024-05-17 01:02:10.500"},
      {4, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plane);
    const PlaneTime p = planeTime(pt, c.plane);
    EXPECT_EQ(p.frame, c.frame);
    EXPECT_EQ(p.jst, c.jst);
    EXPECT_EQ(p.utc, c.utc);
  }
  // Over midnight the date moves along; UTC lies on the day before.
  ProductTimes late = pt;
  late.startMs = 23 * 3600000 + 59 * 60000;
  late.endMs = 60000;
  EXPECT_EQ(planeTime(late, 2).jst, "2024-05-18 00:00:00.000");
  EXPECT_EQ(planeTime(late, 1).utc, "2024-05-17 14:59:00.000");
  late.jstDate.clear();
  EXPECT_EQ(planeTime(late, 1).jst, "");

  addPlanesTable(t.file("obs/simc.fits"), {12, 72, 133}, {"A", "B", "2024-05-17T10:02:13.000"}, {"a", "b", "c"});
  const PlaneTime p = planeTime(readProductTimes(t.file("obs/simc.fits")), 3);
  EXPECT_EQ(p.frame, 133);
  EXPECT_EQ(p.jst, "2024-05-17T10:02:13.000");
  EXPECT_EQ(p.utc, "c");
}

// The true gains between the truth's blocks: interpolated, phases the short way.
TEST(TruthComparison, GainsBetweenBlocks) {
  Truth t;
  TruthGains a, b;
  a.frame = 1;
  b.frame = 61;
  a.gain[3] = 1.0;
  b.gain[3] = 1.6;
  a.phaseDeg[3] = 170.0;
  b.phaseDeg[3] = -170.0;
  t.gains = {a, b};
  const struct {
    double frame, gain, phase;
  } cases[] = {{1, 1.0, 170}, {31, 1.3, -180}, {46, 1.45, -175}, {61, 1.6, -170}, {500, 1.6, -170}, {-5, 1.0, 170}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const TruthGains g = truthGainsAt(t, c.frame);
    EXPECT_NEAR(g.gain[3], c.gain, 1e-9);
    EXPECT_NEAR(std::abs(wrapDegrees(g.phaseDeg[3] - c.phase)), 0.0, 1e-9);
  }
  EXPECT_TRUE(truthVaries(t));
  t.gains.pop_back();
  EXPECT_FALSE(truthVaries(t));
  t.sky.sources.push_back({1.0, 1.0, 100.0, 30.0});
  EXPECT_TRUE(truthVaries(t));
}

// lumcompare on simulated runs whose truth changes in time: each record and
// plane is compared with the truth at its own frame, so a drifting gain or a
// brightening source is as close as a steady one; a comparison with the first
// frame's truth would be off by several degrees and by the source's change.
TEST(LumCompare, ComparesAtEachRecordsAndPlanesOwnTime) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumcompare";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumcompare not built";
  const struct {
    const char* name;
    bool drift;
    double rate; // flux change of the source per minute
    CalMode mode;
  } cases[] = {
      {"steady", false, 0, CalMode::PerFrame},
      {"drift", true, 0, CalMode::PerFrame},
      {"drift-phases", true, 0, CalMode::PerFramePhases},
      {"source-rate", false, 400, CalMode::PerFrame},
      {"drift-and-rate", true, 100, CalMode::PerFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir t;
    SimOptions o;
    o.frames = 600;
    o.dmpc = true;
    o.drift = c.drift;
    o.mode = c.mode;
    o.sky.sources.push_back({4.0, -3.0, 3000.0, c.rate});
    simulateAndRun(o, t.file("obs"));
    const lumtest::ProgResult p = lumtest::runProgram(tool, t.path().string(), {"obs", "--plane", "9"});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    // The last record (frame 556) and the ninth plane (frame 491, near the end).
    EXPECT_LT(numberAfter(p.out, "phase difference rms "), 2.0) << p.out;
    // Phases-only calibration leaves the amplitude drift in the visibilities.
    if (c.mode == CalMode::PerFrame) {
      EXPECT_LT(numberAfter(p.out, "gain ratio - 1 rms "), 0.03) << p.out;
      // A changing source also moves the gradient within a plane's frames: a few percent.
      const double expected = numberAfter(p.out, "rms of the true visibilities");
      EXPECT_LT(numberAfter(p.out, "gradient put on the truth"), 0.05 * expected) << p.out;
    }

    // The same record and plane against the first frame's truth: far off.
    const Truth truth = readTruth(t.file("obs/truth.txt"));
    const auto recs = readCalibDump(t.file("obs/calib.dat"));
    const double first = compareGains(truth.gains.front(), recs.back(), truthGradient(truth)).rmsPhaseErrDeg;
    if (c.drift) {
      EXPECT_GT(first, 4.0);
    }
    const VisComparison v = compareVisibilities(readProductPlane(t.file("obs/sim"), 9), truth, truthGradient(truth));
    if (c.rate != 0) {
      EXPECT_GT(v.rmsResidual, 0.1 * v.rmsExpected);
    }
  }
}

// What lumcompare cannot compare it says: missing products (exit 1, gains
// still compared), and a truth that changes in time without the products'
// frames (exit 2, nothing compared). The products' prefix comes from the run.
TEST(LumCompare, SaysWhatItCannotCompare) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumcompare";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumcompare not built";
  lumtest::TempDir t;
  SimOptions o;
  o.frames = 200;
  o.dmpc = true;
  o.outf = "other";
  simulateAndRun(o, t.file("steady"));
  o.drift = true;
  simulateAndRun(o, t.file("drift"));
  auto run = [&](std::vector<std::string> args) { return lumtest::runProgram(tool, t.path().string(), args); };

  lumtest::ProgResult p = run({"steady"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("plane 1 of otherc.fits/others.fits"), std::string::npos) << p.out;
  p = run({"steady", "--prefix", "sim"});
  EXPECT_EQ(p.status, 1) << p.out << p.err;
  EXPECT_NE(p.out.find("visibilities: not compared: "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("simc.fits"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("phase difference rms"), std::string::npos) << p.out;

  fs::remove(t.file("drift/otherc.fits"));
  p = run({"drift"});
  EXPECT_EQ(p.status, 2) << p.out << p.err;
  EXPECT_NE(p.err.find("the truth changes in time"), std::string::npos) << p.err;
  EXPECT_EQ(p.out.find("phase difference rms"), std::string::npos) << p.out;
}

// Antennas out of use: the run leaves the samples of their baselines 0; the
// comparison leaves those samples out, says how many, and compares the rest
// (counted, they would make the difference as large as the visibilities).
TEST(LumCompare, LeavesOutTheSamplesOfAntennasOutOfUse) {
  const std::string tool = std::string(LUM_TOOLS_DIR) + "/lumcompare";
  if (!fs::exists(tool)) GTEST_SKIP() << "lumcompare not built";
  lumtest::TempDir t;
  SimOptions o;
  o.frames = 60;
  o.iminc = 30;
  o.dmpc = true;
  o.noise = 2;
  o.flagged = {61, 45};  // W05 and E12 (antenna indices: N01..N28, E28..E01, W01..W28)
  o.sky.sources.push_back({4.0, -3.0, 3000.0, 0.0});
  simulateAndRun(o, t.file("obs"));
  const lumtest::ProgResult r = lumtest::runProgram(tool, t.path().string(), {"obs"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // W05 meets N02..N28 and N01, E12 meets N02..N28: 28 + 27 pairs, two samples each.
  EXPECT_NE(r.out.find("visibilities: every plane against the true sky at its frame (3024 of 3134 samples, "
                       "correlator units)\n  left out: the 110 samples of baselines with an antenna out of use "
                       "(E12, W05), which the run sets to 0\n"),
            std::string::npos)
      << r.out;
  const std::size_t at = r.out.find("rms difference, gradient put on the truth");
  ASSERT_NE(at, std::string::npos) << r.out;
  const double rmsTrue = std::stod(r.out.substr(r.out.find("rms of the true visibilities") + 30));
  const double rmsDiff = std::stod(r.out.substr(at + 42));
  EXPECT_LT(rmsDiff, 0.02 * rmsTrue) << r.out;
}

namespace {

// The lines of a console block of the guide that follow the line `command`, up
// to the block's end.
std::vector<std::string> guideOutput(const std::string& section, const std::string& command) {
  std::istringstream in(section);
  std::vector<std::string> r;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    if (inside && l.rfind("```", 0) == 0) break;
    if (inside) r.push_back(l);
    if (l == command) inside = true;
  }
  return r;
}

// Whether `got` is `want` where a line "…" of `want` stands for any lines.
bool matchesWithElisions(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::size_t g = 0;
  for (std::size_t w = 0; w < want.size(); ++w) {
    if (want[w] == "…") {
      if (w + 1 == want.size()) return true;
      while (g < got.size() && got[g] != want[w + 1]) ++g;
      continue;
    }
    if (g >= got.size() || got[g] != want[w]) return false;
    ++g;
  }
  return g == got.size();
}

} // namespace

// The worked example of the guide's chapter 5, run as it stands there: the
// observation its lumsim line makes, converted, and compared with the truth,
// give the output the guide shows (its "…" lines standing for lines left out).
TEST(LumCompare, TheGuidesWorkedExampleAsItStands) {
  const std::string tools = LUM_TOOLS_DIR;
  if (!fs::exists(tools + "/lumcompare") || !fs::exists(tools + "/lumsim")) GTEST_SKIP() << "tools not built";
  std::ifstream g(std::string(LUM_SOURCE_DIR) + "/docs/guide.md");
  const std::string guide((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  const std::size_t from = guide.find("## 5. Worked example"), to = guide.find("## 6. ");
  ASSERT_NE(from, std::string::npos);
  const std::string section = guide.substr(from, to - from);
  const std::size_t sim = section.find("$ lumsim ");
  ASSERT_NE(sim, std::string::npos);
  std::vector<std::string> args;
  std::istringstream words(section.substr(sim + 9, section.find('\n', sim) - sim - 9));
  for (std::string w; words >> w;) args.push_back(w);
  lumtest::TempDir t;
  ASSERT_EQ(lumtest::runProgram(tools + "/lumsim", t.path().string(), args).status, 0);
  const lumtest::ProgResult conv = lumtest::runProgram(LUMCON34_BIN, t.file("day1"));
  ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
  const std::vector<std::string> want = guideOutput(section, "$ lumcompare day1");
  ASSERT_GT(want.size(), 10u);
  const lumtest::ProgResult r = lumtest::runProgram(tools + "/lumcompare", t.path().string(), {"day1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(matchesWithElisions(want, lumtest::splitLines(r.out))) << r.out;
}

// The truth of a run that leaves antennas out is that of a run whose status file
// has them out of use: their gains do not count, and the samples they alone give
// are zero in both.
TEST(TruthComparison, LeavingOutAntennasIsTheTruthOfARunWithoutThem) {
  lumtest::TempDir t;
  SimOptions o;
  o.frames = 200;
  o.iminc = 40;
  o.dmpc = true;
  o.sky.sources.push_back({4.0, -3.0, 3000.0, 0.0});
  o.flagged = {3, 63, 52}; // N03, W07, E05
  simulateAndRun(o, t.file("obs"));
  Truth truth = readTruth(t.file("obs/truth.txt"));
  const UvPlane p = readProductPlane(t.file("obs/sim"), 2);
  const VisComparison asIs = compareVisibilities(p, truth, truthGradient(truth));
  for (TruthGains& g : truth.gains) g.flag.fill(0);
  leaveOut(truth, {3, 63, 52});
  const VisComparison without = compareVisibilities(p, truth, truthGradient(truth));
  EXPECT_LT(without.rmsResidual, 0.02 * without.rmsExpected);
  EXPECT_GT(asIs.rmsResidual, 5.0 * without.rmsResidual);
  const GainComparison g = compareGains(truth.gains.front(), readCalibDump(t.file("obs/calib.dat")).back(),
                                        truthGradient(truth));
  EXPECT_TRUE(g.rows[2].flagged);
  EXPECT_LT(g.rmsPhaseErrDeg, 2.0);
}
