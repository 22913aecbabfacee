// Quick look: dirty maps of known skies, product planes read back, the picture
// and map files and their refusals, the truth comparisons, and the lumlook tool.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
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
  const Picture pic = renderQuickLook(m, p, "TEST PLANE 1");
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
    const int a = calibOrderAntenna(k);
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
