// Whole runs of lumcon34 on simulated observations: schedule, calibration modes,
// dump file, products, refusals and the first/last-plane values.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "control/driver.h"
#include "control/schedule.h"
#include "synthesis/uvcmpr.h"
#include "sim/simulate.h"
#include "rawdata/tables.h"
#include "runprog.h"
#include "run_fixture.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using namespace lum;
using lumtest::ProgResult;
using lumtest::runProgram;
using lumtest::Inp;

namespace {

// Writes the input file into the directory and starts the program there, so the run finds its raw
// data and leaves its products in the same place. A second call replaces the input file but keeps
// what earlier runs produced.
ProgResult runIn(const lumtest::TempDir& dir, const Inp& inp) {
  dir.write("lumcon34.inp", inp.text());
  return runProgram(LUMCON34_BIN, dir.path().string());
}

// Reading stops at the first token that is not an integer. A missing file gives an empty vector,
// and "1 2 3 earlier run" gives three values, so tests can tell a whole dump from a leftover by
// its size.
std::vector<long> readInts(const std::string& path) {
  std::ifstream f(path);
  return {std::istream_iterator<long>(f), std::istream_iterator<long>()};
}

// A FITS cube read whole into memory. The handle stays open so that key() can still read the
// header, and the destructor closes it; a copy would close the same handle twice, so tests keep
// each cube as a local object.
struct Cube {
  int status = 0;
  long naxes[3] = {0, 0, 0};
  std::vector<float> data;
  // Gives the value as it stands in the header: integers come back as plain digits, strings with
  // their single quotes. It uses a status of its own, so a missing keyword does not spoil the one
  // tests check after opening.
  std::string key(const char* name) {
    char v[FLEN_VALUE] = "";
    int st = 0;
    fits_read_keyword(f, name, v, nullptr, &st);
    return st == 0 ? std::string(v) : std::string("<missing>");
  }
  fitsfile* f = nullptr;
  explicit Cube(const std::string& path) {
    // The same status goes through all the calls: cfitsio does nothing once it is set, so a final
    // 0 means that opening, sizes and pixels all succeeded.
    fits_open_file(&f, path.c_str(), READONLY, &status);
    if (status != 0) return;
    int naxis = 0;
    fits_get_img_dim(f, &naxis, &status);
    fits_get_img_size(f, 3, naxes, &status);
    data.resize(std::size_t(naxes[0] * naxes[1] * naxes[2]));
    if (!data.empty())
      fits_read_img(f, TFLOAT, 1, long(data.size()), nullptr, data.data(), nullptr, &status);
  }
  ~Cube() {
    int st = 0;
    if (f != nullptr) fits_close_file(f, &st);
  }
  // Planes count from 1, as in FITS, and i counts from 0. One plane holds 57 * 55 = 3135 values,
  // so plane 3 starts at element 6270.
  float plane(int k, std::size_t i) const { return data[std::size_t(k - 1) * 3135 + i]; }
};

} // namespace

TEST(Schedule, CentresAndLimit) {
  // first, last, increment -> images, last centre, the limit's line
  struct Case {
    int32_t first, last, inc;
    int images;
    int32_t lastCentre;
    bool limited;
  };
  // The last centre is the last one reached by whole increments: 100..159 by 30 gives 100 and 130,
  // so 2 images. A schedule of exactly 600 images loses none but still prints the limit's line;
  // 599 does not.
  for (const Case& c : {Case{100, 160, 30, 3, 160, false}, Case{100, 159, 30, 2, 130, false},
                        Case{1, 1000, 1, 600, 600, true}, Case{1, 600, 1, 600, 600, true},
                        Case{1, 599, 1, 599, 599, false}}) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    RunParams p;
    p.NDFR1 = c.first;
    p.NDFR2 = c.last;
    p.IMINC = c.inc;
    const RunPlan plan = planRun(p, RunDir("."), 1);
    EXPECT_EQ(plan.images, c.images);
    EXPECT_EQ(plan.centre(plan.images), c.lastCentre);
    EXPECT_EQ(plan.lastCentre, c.lastCentre);
    std::ostringstream out;
    announceLimit(plan, out);
    EXPECT_EQ(out.str(), c.limited ? "Limiting number output frames to 600!\n" : "");
  }
}

TEST(Schedule, ProgressLines) {
  std::ostringstream out;
  Progress p(3);
  // The percentage counts the image about to be made and is cut, not rounded: 2 of 3 gives 66.
  for (int k = 1; k <= 3; ++k) p.before(k, out);
  EXPECT_EQ(out.str(),
            "==> 33% of the requested frames have been processed \n"
            "==> 66% of the requested frames have been processed \n"
            "==> 100% of the requested frames have been processed \n");
  std::ostringstream out2;
  Progress q(1000);
  int lines = 0;
  for (int k = 1; k <= 1000; ++k) q.before(k, out2);
  for (char c : out2.str()) lines += c == '\n';
  // Long schedules do not get a line for each image: 1000 calls print ten in all.
  EXPECT_EQ(lines, 10);
}

TEST(Schedule, CompressionSamplesThePositionTable) {
  auto a = std::make_unique<UvGrid>();
  auto b = std::make_unique<UvGrid>();
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      // Each cell holds a value that encodes its own position, so a swapped axis or a shifted
      // origin shows up in the result. The integers are small enough for float to hold exactly.
      a->at(ipos(i), ipos(l)) = float(i * 1000 + l);
      b->at(ipos(i), ipos(l)) = float(-i);
    }
  std::vector<float> ca(3135), cb(3135);
  uvcmpr(*a, *b, ca.data(), cb.data());
  EXPECT_EQ(ca[0], -28 * 1000 - 27);
  // The packed order runs through i fastest, at index (l + 27) * 57 + (i + 28). For l = 0 and i =
  // 5 that is 1572, which must hold 5 * 1000 + 0; the last index, 3134, is l = 27, i = 28.
  EXPECT_EQ(ca[(0 + 27) * 57 + (5 + 28)], 5000.0f);
  EXPECT_EQ(cb[3134], -28.0f);
}

TEST(Run, ModesWriteProductsAndDump) {
  lumtest::TempDir dir;
  lumtest::simulateInto(dir, 1, 200, {}, 7);
  struct Case {
    const char* name;
    std::string ibox, amc, fixc;
  } cases[] = {{"none", "999", "NO", "NO"},
               {"fixed", "999", "NO", "YES"},
               {"fixed-phase", "999", "YES", "YES"},
               {"perframe", "5", "NO", "NO"},
               {"perframe-phase", "5", "YES", "NO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inp inp;
    // The cases share one directory, so each needs its own prefix: products left by the case
    // before would otherwise stand in the way of the next run.
    inp.outf = std::string(c.name) + "_";
    inp.ibox = c.ibox;
    inp.amc = c.amc;
    inp.fixc = c.fixc;
    inp.dmpc = "YES";
    ProgResult r = runIn(dir, inp);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" File " + inp.outf + "c.fits"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" File " + inp.outf + "s.fits"), std::string::npos);
    std::vector<long> dump = readInts(dir.file("calib.dat"));
    // One record of 168 values for each stored image, here those at frames 100, 130 and 160.
    ASSERT_EQ(dump.size(), 3u * 168u);
    if (c.ibox != "999" || c.fixc == "YES") {
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dump[k * 168], 0);
        EXPECT_EQ(dump[k * 168 + 84], 10000);
      }
    } else {
      for (long v : dump) EXPECT_EQ(v, 0); // the solution is never computed without correction
    }
    if (c.amc == "YES") {
      // Entry 84 was checked above, so with amc the whole second half of the first record must be
      // 10000.
      for (int e = 85; e < 168; ++e) EXPECT_EQ(dump[e], 10000);
    }
    Cube cc(dir.file(inp.outf + "c.fits"));
    ASSERT_EQ(cc.status, 0);
    EXPECT_EQ(cc.naxes[0], 57);
    EXPECT_EQ(cc.naxes[1], 55);
    EXPECT_EQ(cc.naxes[2], 3);
    EXPECT_EQ(cc.key("STARTFRM"), "100");
    EXPECT_EQ(cc.key("ENDFRM"), "160");
  }
}

// One driver, two runs: the second run's skipped images have zero planes, not
// what the first run left in the driver's store.
TEST(Run, SkippedImagesOfALaterRunAreZero) {
  lumtest::TempDir full, gaps;
  lumtest::simulateInto(full, 1, 200, {}, 7);
  lumtest::simulateInto(gaps, 1, 200, {99, 131}, 7);
  Inp inp;
  full.write("lumcon34.inp", inp.text());
  gaps.write("lumcon34.inp", inp.text());
  std::ostringstream out, warn;
  lum::Driver driver(warn);
  ASSERT_EQ(driver.run(lum::RunDir(full.path().string()), out), lum::kExitOk) << out.str();
  ASSERT_EQ(driver.run(lum::RunDir(gaps.path().string()), out), lum::kExitOk) << out.str();
  Cube first(full.file("run1c.fits")), second(gaps.file("run1c.fits"));
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  // Frames 99 and 131 fall in the windows 99..101 and 129..131 of the first two images. The third
  // image is stored in both runs, so its plane proves nothing here.
  for (int k : {1, 2}) {
    bool nonzeroBefore = false, zero = true;
    for (std::size_t i = 0; i < 3135; ++i) {
      nonzeroBefore |= first.plane(k, i) != 0.0f;
      zero &= second.plane(k, i) == 0.0f;
    }
    // Without this check the test could pass for nothing: had the first run left zeros in these
    // planes, old values could not be told from cleared ones.
    EXPECT_TRUE(nonzeroBefore) << "plane " << k;
    EXPECT_TRUE(zero) << "plane " << k;
  }
}

TEST(Run, SkippedImagesAndFirstLastValues) {
  lumtest::TempDir dir;
  // Images at 100, 130, 160 with windows of 3 frames; 99 and 131 absent, so the
  // first and the middle image are skipped.
  lumtest::simulateInto(dir, 1, 200, {99, 131}, 7);
  Inp inp;
  inp.dmpc = "YES";
  ProgResult r = runIn(dir, inp);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Skipped images keep their plane in the cube but get no record in the dump, so one record
  // stands beside three planes.
  EXPECT_EQ(readInts(dir.file("calib.dat")).size(), 168u);
  Cube cc(dir.file("run1c.fits"));
  ASSERT_EQ(cc.status, 0);
  ASSERT_EQ(cc.naxes[2], 3);
  bool firstZero = true, middleZero = true, lastZero = true;
  for (std::size_t i = 0; i < 3135; ++i) {
    firstZero &= cc.plane(1, i) == 0.0f;
    middleZero &= cc.plane(2, i) == 0.0f;
    lastZero &= cc.plane(3, i) == 0.0f;
  }
  EXPECT_TRUE(firstZero);
  EXPECT_TRUE(middleZero);
  EXPECT_FALSE(lastZero);
  // The first-plane values come from the first stored image: the last one here.
  EXPECT_EQ(cc.key("STARTFRM"), "160");
  EXPECT_EQ(cc.key("ENDFRM"), "160");
  EXPECT_NE(cc.key("JSTDATE"), "'0000-00-00'");
  EXPECT_EQ(cc.key("JSTDATE"), "'2024-05-17'");
  // The only stored image is both first and last, so the two times must agree.
  EXPECT_EQ(cc.key("JST-STRT"), cc.key("JST-END"));
}

TEST(Run, NoImageStoredWritesNoProducts) {
  lumtest::TempDir dir;
  lumtest::simulateInto(dir, 1, 200, {100, 101}, 7);
  Inp inp;
  // The minus sign gives the start as a frame number. With an increment of 1 the images are
  // centred on 100 and 101, both absent, so neither can be stored.
  inp.ist = "-100";
  inp.ien = "101";
  inp.imavg = "0";
  inp.iminc = "1";
  ProgResult r = runIn(dir, inp);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" No image could be made: no FITS files written"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("run1c.fits")));
  EXPECT_FALSE(fs::exists(dir.file("run1s.fits")));
}

TEST(Run, SkipOutputStillDumps) {
  lumtest::TempDir dir;
  lumtest::simulateInto(dir, 1, 200, {}, 7);
  // Had the new records been appended to this text, readInts would stop at "earlier" and return 3
  // values instead of 504.
  dir.write("calib.dat", "1 2 3 earlier run\n");
  Inp inp;
  inp.ibox = "3";
  inp.dmpc = "YES";
  inp.skpo = "YES";
  ProgResult r = runIn(dir, inp);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(" File "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("run1c.fits")));
  // Emptied when opened: exactly this run's three records.
  EXPECT_EQ(readInts(dir.file("calib.dat")).size(), 3u * 168u);
}

TEST(Run, ExistingProductIsRefusedBeforeAnyProcessing) {
  lumtest::TempDir dir;
  lumtest::simulateInto(dir, 1, 200, {}, 7);
  dir.write("run1c.fits", "precious");
  dir.write("calib.dat", "an earlier run's records\n");
  Inp inp;
  inp.dmpc = "YES";
  ProgResult r = runIn(dir, inp);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" Run refused: incomplete pair of products: run1c.fits exists without run1s.fits"),
            std::string::npos) << r.out;
  // Progress lines start with this arrow, so its absence shows that the refusal came before the
  // first image.
  EXPECT_EQ(r.out.find("==>"), std::string::npos) << "no frame processed: " << r.out;
  EXPECT_EQ(dir.read("calib.dat"), "an earlier run's records\n");
  std::ifstream f(dir.file("run1c.fits"));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s, "precious");
  EXPECT_FALSE(fs::exists(dir.file("run1s.fits")));
}

TEST(Run, RefusedParameters) {
  lumtest::TempDir dir;
  lumtest::simulateInto(dir, 1, 200, {}, 7);
  struct Case {
    const char* name;
    Inp inp;
    const char* msg;
  };
  std::vector<Case> cases;
  Inp base;
  // With the dump requested in all cases, a missing calib.dat below shows that the refusal came
  // before the file was opened.
  base.dmpc = "YES";
  {
    Inp i = base; i.iminc = "0";
    cases.push_back({"iminc 0", i, " Run refused: image increment must be 1 frame or more"});
  }
  {
    Inp i = base; i.iminc = "-3";
    cases.push_back({"iminc negative", i, " Run refused: image increment"});
  }
  {
    Inp i = base; i.imavg = "-2";
    cases.push_back({"imavg negative", i, " Run refused: image averaging time must not be negative"});
  }
  {
    Inp i = base; i.ist = "-160"; i.ien = "100";
    cases.push_back({"empty schedule", i, " Run refused: data end precedes data start"});
  }
  {
    Inp i = base; i.ibox = "0";
    cases.push_back({"ibox 0 without fixc", i, " Run refused: smoothing interval 0 needs"});
  }
  {
    Inp i = base; i.fixc = "YES"; i.jst = "110"; i.jen = "100";
    cases.push_back({"calibration backwards", i, " Run refused: calibration end precedes"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so this also works when the case before left
    // none.
    fs::remove(dir.file("calib.dat"));
    ProgResult r = runIn(dir, c.inp);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.msg), std::string::npos) << r.out;
    // The refusal must also come before the run announces its processing.
    EXPECT_EQ(r.out.find("The following processing"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("calib.dat")));
    EXPECT_FALSE(fs::exists(dir.file("run1c.fits")));
  }
}

TEST(Run, SingleCalibrationWithoutValidFrameStops) {
  lumtest::TempDir dir;
  // All three frames of the calibration interval 100..102 are absent, though the raw file itself
  // is readable; that makes it a handled stop with status 1, not an input error.
  lumtest::simulateInto(dir, 1, 200, {100, 101, 102}, 7);
  Inp inp;
  inp.fixc = "YES";
  inp.jst = "100";
  inp.jen = "102";
  ProgResult r = runIn(dir, inp);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" Single calibration failed: no valid frame in the calibration interval"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("==> "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("run1c.fits")));
}

TEST(Run, UnwritableDumpFile) {
  lumtest::TempDir dir;
  lumtest::simulateInto(dir, 1, 200, {}, 7);
  // A directory of that name makes the open fail even for root, whom file permissions would not
  // stop.
  fs::create_directory(dir.file("calib.dat")); // cannot be opened as a file
  Inp inp;
  inp.dmpc = "YES";
  ProgResult r = runIn(dir, inp);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" Cannot open calib.dat for writing"), std::string::npos) << r.out;
  // A dump that cannot be opened ends the run; it does not go on to write products without it.
  EXPECT_FALSE(fs::exists(dir.file("run1c.fits")));
}
