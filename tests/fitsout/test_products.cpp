// The two FITS products: names, contents read back through the library,
// fitsverify, refusal of existing files, literal names and failure clean-up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "fitsout/products.h"
#include "rawdata/types.h"
#include "fitsread.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

std::string outf(const std::string& text) { return lum::padField(text); }

// Sample of image k, sample index j within the plane: distinct, exact in float.
float sample(int part, int k, int j) {
  return (part == 1 ? 1.0f : -1.0f) * static_cast<float>(k * 10000 + j);
}

// Every case with the products written one after the other and at once.
class Products : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    store = std::make_unique<lum::ProductStore>();
    for (int part = 1; part <= 2; ++part)
      for (int k = 1; k <= 3; ++k) {
        if (k == 2) continue; // a skipped image keeps its zero plane
        float* p = store->plane(part, k);
        for (int j = 0; j < lum::kPlaneSize; ++j) p[j] = sample(part, k, j);
      }
    v.SOLR11 = 975.8f; v.SOLP11 = -12.3456f; v.SOLB11 = 7.1f; v.DEC11 = -23.0199f;
    v.HA11 = -10795.25f; v.AZ11 = 299.8866f; v.ALT11 = 31.4203f;
    v.NDJST11 = 20010301; v.MSJST11 = 85959999; v.IFRM1 = 1200;
    v.SOLR12 = 975.79f; v.SOLP12 = -12.3501f; v.SOLB12 = 7.0999f; v.DEC12 = -23.0101f;
    v.HA12 = -8900.5f; v.AZ12 = 310.25f; v.ALT12 = 33.5f;
    v.MSJST12 = 93000500; v.IFRM2 = 3000;
  }

  // Both products written and given their names (105 when a name is taken).
  int run(const std::string& field, int32_t n = 3) {
    lumtest::InDir in(dir.path());
    const int rc = writer.write(field, *store, n, v, {0, 2, 2});
    if (rc != 0) return rc;
    return writer.commit(false) ? 0 : 105;
  }

  // Nothing but `names` in the directory (no temporary file left behind).
  ::testing::AssertionResult holdsOnly(std::vector<std::string> names) {
    std::vector<std::string> have;
    for (const auto& e : fs::directory_iterator(dir.path())) have.push_back(e.path().filename().string());
    std::sort(have.begin(), have.end());
    std::sort(names.begin(), names.end());
    if (have == names) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "directory holds:";
    for (const auto& h : have) r << " " << h;
    return r;
  }

  bool verifies(const std::string& name) {
    const lumtest::ProgResult r =
        lumtest::runProgram("/usr/bin/fitsverify", dir.path().string(), {name});
    if (r.status != 0) ADD_FAILURE() << "fitsverify " << name << ":\n" << r.out << r.err;
    return r.status == 0;
  }

  lumtest::TempDir dir;
  std::unique_ptr<lum::ProductStore> store;
  lum::FirstLastValues v;
  std::ostringstream out;
  std::ostringstream warn;
  lum::ProductWriter writer{lum::RunDir(), out, warn, GetParam()};
};

TEST_P(Products, Run1WritesBothCubesWithHeaderEphemerisAndData) {
  ASSERT_EQ(run(outf("run1")), 0);
  EXPECT_EQ(out.str(),
            " File run1c.fits                               written\n"
            " File run1s.fits                               written\n");
  for (int part = 1; part <= 2; ++part) {
    const std::string name = part == 1 ? "run1c.fits" : "run1s.fits";
    SCOPED_TRACE(name);
    const lumtest::FitsProduct p = lumtest::readFits(dir.file(name));
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.bitpix, -32);
    EXPECT_EQ(p.naxes, (std::vector<long>{57, 55, 3}));

    // The common header, then the two ephemeris groups, and nothing else.
    const std::vector<std::string> names = {
        "SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS3", "COMMENT", "COMMENT",
        "DATE-OBS", "TIME-OBS", "STRT-OBS", "END-OBS", "JSTDATE", "JSTTIME", "JST-STRT",
        "JST-END", "STARTFRM", "ENDFRM", "POLARIZ", "ATT-10DB", "OBS-MODE", "OBS-FREQ",
        "FRM-STAT", "DATA-TYP", "OBJECT", "TELESCOP", "ORIGIN", "HDRIDENT",
        "SOLR1", "SOLP1", "SOLB1", "DEC1", "HOURA1", "AZIMUTH1", "ALTITUD1",
        "SOLR2", "SOLP2", "SOLB2", "DEC2", "HOURA2", "AZIMUTH2", "ALTITUD2"};
    ASSERT_EQ(p.keys.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p.keys[i].name, names[i]);

    EXPECT_EQ(p.text("DATE-OBS"), "2001-02-28");
    EXPECT_EQ(p.text("TIME-OBS"), "00:15:00.249"); // midpoint of 08:59:59.999 and 09:30:00.500
    EXPECT_EQ(p.text("JSTTIME"), "09:15:00.249");
    EXPECT_EQ(p.text("STRT-OBS"), "23:59:59.999");
    EXPECT_EQ(p.text("END-OBS"), "00:30:00.500");
    EXPECT_EQ(p.text("STARTFRM"), "1200");
    EXPECT_EQ(p.text("ENDFRM"), "3000");
    EXPECT_EQ(p.text("POLARIZ"), "rcp");
    EXPECT_EQ(p.text("ATT-10DB"), "00dB");
    EXPECT_EQ(p.text("OBS-MODE"), "alt");
    EXPECT_EQ(p.text("OBS-FREQ"), "34GHz");
    EXPECT_EQ(p.text("FRM-STAT"), "1-sec obs");
    EXPECT_EQ(p.text("DATA-TYP"), part == 1 ? "uv data(lin,cos)" : "uv data(lin,sin)");

    // Fixed-point values with the stated decimals and comments.
    const std::vector<std::array<std::string, 3>> eph = {
        {"SOLR1", "975.80", "optical solar radius (arcsec) at naxis3=1"},
        {"SOLP1", "-12.3456", "solar polar angle (degree) at naxis3=1"},
        {"SOLB1", "7.1000", "solar b0 (degree) at naxis3=1"},
        {"DEC1", "-23.0199", "declination (degree) at naxis3=1"},
        {"HOURA1", "-10795.25", "hour angle (second) at naxis3=1"},
        {"AZIMUTH1", "299.8866", "azimuth (degree) at naxis3=1"},
        {"ALTITUD1", "31.4203", "altitude (degree) at naxis3=1"},
        {"SOLR2", "975.79", "optical solar radius (arcsec) at naxis3=max"},
        {"SOLP2", "-12.3501", "solar polar angle (degree) at naxis3=max"},
        {"SOLB2", "7.0999", "solar b0 (degree) at naxis3=max"},
        {"DEC2", "-23.0101", "declination (degree) at naxis3=max"},
        {"HOURA2", "-8900.50", "hour angle (second) at naxis3=max"},
        {"AZIMUTH2", "310.2500", "azimuth (degree) at naxis3=max"},
        {"ALTITUD2", "33.5000", "altitude (degree) at naxis3=max"}};
    for (const auto& [key, value, comment] : eph) {
      EXPECT_EQ(p.text(key), value) << key;
      ASSERT_NE(p.key(key), nullptr);
      EXPECT_EQ(p.key(key)->comment, comment) << key;
    }

    // Plane k is image k, first axis fastest; the skipped image is all zeros.
    ASSERT_EQ(p.data.size(), std::size_t(3) * lum::kPlaneSize);
    for (int k = 1; k <= 3; ++k)
      for (int j = 0; j < lum::kPlaneSize; ++j)
        ASSERT_EQ(p.data[std::size_t(k - 1) * lum::kPlaneSize + j],
                  k == 2 ? 0.0f : sample(part, k, j))
            << "plane " << k << " sample " << j;
    EXPECT_TRUE(verifies(name));
  }
}

TEST_P(Products, AllBlankPrefixAndEmptySchedule) {
  ASSERT_EQ(run(outf(""), 0), 0);
  EXPECT_EQ(out.str(),
            " File c.fits                                   written\n"
            " File s.fits                                   written\n");
  for (const char* name : {"c.fits", "s.fits"}) {
    const lumtest::FitsProduct p = lumtest::readFits(dir.file(name));
    ASSERT_EQ(p.status, 0) << name;
    EXPECT_EQ(p.naxes, (std::vector<long>{57, 55, 0})) << name;
    EXPECT_TRUE(p.data.empty());
    EXPECT_EQ(fs::file_size(dir.path() / name), 2 * 2880u) << name; // header only
    EXPECT_TRUE(verifies(name));
  }
}

TEST_P(Products, FullStoreOf600Planes) {
  for (int k = 1; k <= lum::kMaxPlanes; ++k) store->plane(2, k)[lum::kPlaneSize - 1] = float(k);
  ASSERT_EQ(run(outf("full"), lum::kMaxPlanes), 0);
  const lumtest::FitsProduct p = lumtest::readFits(dir.file("fulls.fits"));
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.naxes, (std::vector<long>{57, 55, 600}));
  EXPECT_EQ(p.data.back(), 600.0f);
  EXPECT_EQ(p.data[std::size_t(lum::kPlaneSize) * 300 - 1], 300.0f);
  EXPECT_TRUE(verifies("fulls.fits"));
  EXPECT_THROW(writer.write(outf("more"), *store, 601, v, {0, 0, 0}), std::invalid_argument);
}

// An existing product of either name is kept, and the pair appears together or
// not at all: no new product beside it, no temporary file left.
TEST_P(Products, ExistingProductIsKeptAndThePairIsNotSplit) {
  for (const char* taken : {"run1c.fits", "run1s.fits"}) {
    SCOPED_TRACE(taken);
    dir.write(taken, "an earlier product");
    EXPECT_EQ(run(outf("run1")), 105);
    EXPECT_EQ(lumtest::readBytes(dir.file(taken)), "an earlier product");
    EXPECT_EQ(fs::path(writer.failedProduct()).filename(), taken);
    EXPECT_EQ(writer.failedReason(), std::strerror(EEXIST));
    EXPECT_TRUE(holdsOnly({taken}));
    fs::remove(dir.path() / taken);
  }
}

TEST_P(Products, OverwriteReplacesBothOnlyWhenBothAreComplete) {
  dir.write("run1c.fits", "an earlier product");
  dir.write("run1s.fits", "an earlier product");
  {
    lumtest::InDir in(dir.path());
    ASSERT_EQ(writer.write(outf("run1"), *store, 3, v, {0, 2, 2}), 0);
    // Written, not yet named: the earlier products are untouched.
    EXPECT_EQ(lumtest::readBytes(dir.file("run1c.fits")), "an earlier product");
    ASSERT_TRUE(writer.commit(true));
  }
  EXPECT_TRUE(verifies("run1c.fits"));
  EXPECT_TRUE(verifies("run1s.fits"));
  EXPECT_TRUE(holdsOnly({"run1c.fits", "run1s.fits"}));
}

TEST_P(Products, LinkInThePlaceOfAProductIsNotFollowed) {
  fs::create_symlink(dir.path() / "elsewhere.fits", dir.path() / "run1c.fits");
  EXPECT_EQ(run(outf("run1")), 105);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.fits"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "run1c.fits"));
}

// Names that the library would read as instructions (overwrite, memory,
// standard output, filters, templates) are file names like any other.
TEST_P(Products, NamesAreLiteral) {
  // Reference products under plain names; products carry no time stamp, so
  // the same store gives the same bytes under any name.
  ASSERT_EQ(run(outf("ref")), 0);
  const std::string refC = lumtest::readBytes(dir.file("refc.fits"));
  const std::string refS = lumtest::readBytes(dir.file("refs.fits"));
  ASSERT_GT(refC.size(), 2880u);
  fs::create_directory(dir.path() / "mem:");
  dir.write("xc.fits", "keep");
  dir.write("x", "keep");
  const std::pair<std::string, std::string> cases[] = {
      {"!x", "!xc.fits"},           {"x[1]", "x[1]c.fits"},
      {"mem://x", "mem:/xc.fits"},  {"-", "-c.fits"},
      {"x(x)", "x(x)c.fits"},       {"x.fits[compress]", "x.fits[compress]c.fits"},
      {"stdout", "stdoutc.fits"},   {"~x", "~xc.fits"}};
  for (const auto& [prefix, file] : cases) {
    SCOPED_TRACE(prefix);
    out.str("");
    ASSERT_EQ(run(outf(prefix)), 0) << out.str();
    std::string sine = file;
    sine[sine.size() - 6] = 's';
    EXPECT_EQ(lumtest::readBytes(dir.file(file)), refC);
    EXPECT_EQ(lumtest::readBytes(dir.file(sine)), refS);
  }
  EXPECT_EQ(lumtest::readBytes(dir.file("xc.fits")), "keep");
  EXPECT_EQ(lumtest::readBytes(dir.file("x")), "keep");
  // A second run under an overwriting-looking name still refuses.
  out.str("");
  EXPECT_EQ(run(outf("!x")), 105);
  EXPECT_EQ(fs::path(writer.failedProduct()).filename(), "!xc.fits");
}

TEST_P(Products, PrefixWithoutBlankIsTheWholeFieldAndNamesAreNotCut) {
  const std::string full(80, 'p'); // all 80 columns used
  EXPECT_EQ(lum::productPrefix(full), full);
  EXPECT_EQ(lum::productPrefix("run1 x"), "run1");
  EXPECT_EQ(lum::productPrefix(" run1"), "");
  ASSERT_EQ(run(full), 0);
  EXPECT_TRUE(fs::exists(dir.path() / (full + "c.fits")));
  EXPECT_TRUE(fs::exists(dir.path() / (full + "s.fits")));
  // The message shows the first 40 characters of the name.
  EXPECT_EQ(out.str(), " File " + std::string(40, 'p') + " written\n File " +
                           std::string(40, 'p') + " written\n");
}

TEST_P(Products, MidpointOfTheImageTimes) {
  EXPECT_EQ(lum::midTime(85959999, 93000500), 91500249);
  EXPECT_EQ(lum::midTime(120000000, 120000001), 120000000);
  EXPECT_EQ(lum::midTime(0, 235959999), 115959999);
  EXPECT_EQ(lum::midTime(101010101, 101010101), 101010101);
}

// A bad ephemeris value fails its group; each product starts its statuses
// afresh, so the sine product carries the same keywords as the cosine one.
TEST_P(Products, GroupFailureIsReportedPerProductAndDoesNotStripTheNext) {
  v.SOLB11 = std::nanf("");
  ASSERT_EQ(run(outf("run1")), 0);
  const std::string msg = " putoe1 : istat =   402\n";
  // "written" only once both products have their names.
  EXPECT_EQ(out.str(), msg + msg + " File run1c.fits                               written\n" +
                           " File run1s.fits                               written\n");
  for (const char* name : {"run1c.fits", "run1s.fits"}) {
    const lumtest::FitsProduct p = lumtest::readFits(dir.file(name));
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.text("SOLP1"), "-12.3456") << name;
    EXPECT_EQ(p.text("SOLB1"), "<absent>") << name;
    EXPECT_EQ(p.text("ALTITUD2"), "33.5000") << name;
    EXPECT_EQ(p.text("HDRIDENT"), "QueltaFITS 2.0") << name;
    EXPECT_TRUE(verifies(name));
  }
}

// Standard output and standard error may be one terminal: a header's messages to
// both come in the same order whether the products are written one after the other
// or at once (a date left out goes to the one, a failed keyword group to the other).
TEST_P(Products, MessagesToBothStreamsKeepTheirOrder) {
  if (GetParam()) return;  // it writes both ways itself
  v.SOLB11 = std::nanf("");
  v.NDJST11 = 20011399;  // no calendar date
  std::string said[2];
  for (int atOnce : {0, 1}) {
    const fs::path where = dir.path() / (atOnce ? "at-once" : "in-turn");
    fs::create_directories(where);
    std::ostringstream both;
    lum::ProductWriter w(lum::RunDir(where.string()), both, both, atOnce == 1);
    ASSERT_EQ(w.write(outf("run1"), *store, 3, v, {0, 2, 2}), 0) << both.str();
    said[atOnce] = both.str();
  }
  EXPECT_EQ(said[0], said[1]);
  EXPECT_NE(said[0].find("left out"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(" putoe1 : istat =   402\n"), said[0].rfind(" putoe1 : istat =   402\n"))
      << said[0];
  EXPECT_EQ(said[0].find(" File "), std::string::npos) << said[0];  // nothing has its name yet
}

// A product that cannot be written completely is removed, and the run is told.
TEST_P(Products, FailedWriteLeavesNoPartialProduct) {
  const std::string report = dir.file("child.txt");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1000000, 1000000}; // room for the report, not for a full cube
    setrlimit(RLIMIT_FSIZE, &lim);
    std::ostringstream childOut;
    int rc = 1;
    try {
      lum::ProductWriter w(lum::RunDir(), childOut, childOut, GetParam());
      if (chdir(dir.path().c_str()) == 0) rc = w.write(outf("big"), *store, 600, v, {0, 0, 0});
    } catch (...) {
      rc = 1;
    }
    std::ofstream(report) << childOut.str();
    _exit(rc);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 106);
  EXPECT_EQ(lumtest::readBytes(report), " istat =     106\n");
  EXPECT_TRUE(holdsOnly({"child.txt"}));
}

// Products as another FITS reader sees them.
TEST_P(Products, AstropyReadsFloat32CubesWithTheKeywords) {
  if (!lumtest::astropyAvailable(dir.path().string())) GTEST_SKIP() << "astropy is not available";
  ASSERT_EQ(run(outf("run1")), 0);
  const lumtest::ProgResult r = lumtest::runPythonCheck(dir.path().string(), R"PY(
import sys
import numpy as np
from astropy.io import fits
for name, sign, dtyp in (("run1c.fits", 1, "uv data(lin,cos)"), ("run1s.fits", -1, "uv data(lin,sin)")):
    with fits.open(name) as hdus:
        assert len(hdus) == 1, len(hdus)
        h = hdus[0].header
        d = hdus[0].data
        assert d.dtype.kind == "f" and d.dtype.itemsize == 4, d.dtype
        assert d.shape == (3, 55, 57), d.shape
        j = np.arange(55 * 57, dtype=np.float64).reshape(55, 57)
        for k in (1, 3):
            assert np.array_equal(d[k - 1], (sign * (k * 10000 + j)).astype(np.float32)), (name, k)
        assert not d[1].any(), name
        assert d[0, 1, 2] == sign * (10000 + 57 + 2)
        expect = {"DATE-OBS": "2001-02-28", "TIME-OBS": "00:15:00.249", "JSTDATE": "2001-03-01",
                  "STARTFRM": 1200, "ENDFRM": 3000, "POLARIZ": "rcp", "OBS-FREQ": "34GHz",
                  "DATA-TYP": dtyp, "HDRIDENT": "QueltaFITS 2.0", "NAXIS3": 3}
        for key, value in expect.items():
            assert h[key] == value, (name, key, h[key])
        assert abs(h["SOLR1"] - 975.80) < 1e-9 and abs(h["HOURA2"] + 8900.50) < 1e-9
        assert h.comments["SOLR1"] == "optical solar radius (arcsec) at naxis3=1"
print("ok")
)PY");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(OneAfterTheOtherAndAtOnce, Products, ::testing::Bool());
