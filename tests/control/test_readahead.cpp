// Whole runs that end while the next image is read ahead. With per-frame
// calibration the frames of image k + 1 are read, and its progress line and
// messages made, before image k is finished; they are held until then. A run that
// stops on an error or a stop request in image k prints image k's progress line
// and messages, as a run taking the images in turn would, and nothing of image
// k + 1: its standard output is exactly what a whole run prints before image
// k + 1's progress line.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "run_fixture.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::Inp;
using lumtest::ProgResult;
using lumtest::TempDir;

namespace {

constexpr std::uintmax_t kRecord = 14136;  // one record of a 600-frame file

// Ten images of three frames, centres 545, 555, ..., 635 of frames 541..650
// (raw001 up to frame 600, raw002 from 601), in per-frame calibration with
// blocks of five frames: every image prints a progress line (10 % apiece), and
// image 7 (centre 605) is the first to open raw002.
void prepareTenImages(const TempDir& d) {
  lumtest::simulateInto(d, 541, 110, {}, 7);
  Inp inp;
  inp.ist = "-545";
  inp.ien = "635";
  inp.iminc = "10";
  inp.imavg = "2";
  inp.ibox = "5";
  inp.jst = "545";
  inp.jen = "555";
  d.write("lumcon34.inp", inp.text());
}

std::string progressLine(int percent) {
  return "==> " + std::to_string(percent) + "% of the requested frames have been processed ";
}

// The percentages of the progress lines of `out`, in order.
std::vector<int> progressShown(const std::string& out) {
  std::vector<int> shown;
  for (const std::string& l : lumtest::splitLines(out))
    if (l.rfind("==> ", 0) == 0) shown.push_back(std::stoi(l.substr(4)));
  return shown;
}

// More threads than an image has blocks to solve: a run that ends in an image leaves
// the solves of the image read ahead in hand, which must not outlive the run's windows.
ProgResult runLumcon34(const TempDir& d, const char* signalAt) {
  std::vector<std::string> args = {"-c", "exec \"$0\" --threads 8", LUMCON34_BIN};
  if (signalAt != nullptr) args[1] = std::string("LUM_TEST_SIGNAL_AT=") + signalAt + " " + args[1];
  return lumtest::runProgram("/bin/sh", d.path().string(), args);
}

} // namespace

TEST(ReadAhead, RunEndingInAnImagePrintsNothingOfTheImageReadAheadOfIt) {
  TempDir whole;
  prepareTenImages(whole);
  const ProgResult full = runLumcon34(whole, nullptr);
  ASSERT_EQ(full.status, lum::kExitOk) << full.out << full.err;
  ASSERT_EQ(progressShown(full.out), (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}))
      << full.out;
  // The message of image 7's read ahead: it comes after image 7's progress line.
  const std::size_t opensRaw002 = full.out.find(" open file :raw002");
  ASSERT_NE(opensRaw002, std::string::npos) << full.out;
  ASSERT_LT(full.out.find(progressLine(70)), opensRaw002) << full.out;

  struct Case {
    const char* name;
    std::uintmax_t raw001Size;   // raw001 cut to this size; 0: left whole
    const char* signalAt;   // LUM_TEST_SIGNAL_AT of the run
    int lastImage;          // the image the run ends in
    int status;
    std::string err;
  };
  const Case cases[] = {
      // Frames up to 574 whole: image 4 (frames 574..576, blocks from 572) fails
      // at frame 575; image 5, read ahead, fails too.
      {"raw file cut inside image 4", 575 * kRecord + 5000, nullptr, 4, lum::kExitInputError,
       "lumcon34: cannot read raw data file raw001, frame 575, record 576: the file ends within "
       "or before the record\n"},
      // Image 6 fails at frame 595 while image 7, read ahead from raw002, was read
      // whole: its progress line and its " open file :raw002" are held, and dropped.
      {"raw file cut inside image 6, the next image in the next file", 595 * kRecord + 5000,
       nullptr, 6, lum::kExitInputError,
       "lumcon34: cannot read raw data file raw001, frame 595, record 596: the file ends within "
       "or before the record\n"},
      // Noticed once image 1 is finished, with image 2 begun ahead.
      {"stop asked for in image 1", 0, "first-image:15", 1, 128 + 15,
       "lumcon34: stopped by signal 15: no product and no calib.dat of this run were given their "
       "names\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& e : fs::directory_iterator(whole.path()))
      if (e.path().extension() != ".fits")  // the inputs, not the whole run's products
        fs::copy_file(e.path(), d.path() / e.path().filename());
    if (c.raw001Size != 0) fs::resize_file(d.file("raw001"), c.raw001Size);
    const ProgResult r = runLumcon34(d, c.signalAt);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    std::vector<int> upToLast;
    for (int k = 1; k <= c.lastImage; ++k) upToLast.push_back(10 * k);
    EXPECT_EQ(progressShown(r.out), upToLast) << r.out;
    const std::size_t nextImage = full.out.find(progressLine(10 * (c.lastImage + 1)));
    EXPECT_EQ(r.out, full.out.substr(0, nextImage));
    EXPECT_FALSE(fs::exists(d.path() / "run1c.fits"));
  }
}
