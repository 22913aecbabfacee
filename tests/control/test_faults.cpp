// Faults a run meets as a whole process: killed or stopped at chosen moments, a
// file-size limit, a closed or full standard output, inputs that are FIFOs or
// endless, a second run on the same products. Each case checks the exit status,
// the message, what the directory holds afterwards, and that a rerun succeeds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "rawdata/rawwriter.h"
#include "run_fixture.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::Inp;
using lumtest::ProgResult;
using lumtest::TempDir;

namespace {

// The names in the directory, sorted.
std::vector<std::string> names(const TempDir& d) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(d.path())) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

bool has(const std::vector<std::string>& v, const std::string& n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

// No temporary file and no lock of a run is left.
::testing::AssertionResult noLeftovers(const TempDir& d) {
  for (const std::string& n : names(d))
    if (n.find(".lumcon34-") != std::string::npos)
      return ::testing::AssertionFailure() << "left behind: " << n;
  return ::testing::AssertionSuccess();
}

// lumcon34 through the shell, so that a case can set the environment, limits and
// redirections; `timeout` turns a hang into status 124 instead of a stalled test.
ProgResult shell(const TempDir& d, const std::string& script) {
  return lumtest::runProgram("/bin/sh", d.path().string(),
                             {"-c", "LUM=\"$0\"; " + script, LUMCON34_BIN});
}

struct Fault {
  const char* name;
  std::function<void(const TempDir&)> setup;
  const char* script;  // $LUM is the program
  int status;
  const char* message; // in standard output or standard error
  bool cosineLeft;     // a lone cosine product stays (killed between the two names)
};

void prepare(const TempDir& d) {
  lumtest::simulateInto(d, 1, 200, {}, 7);
  Inp inp;
  inp.dmpc = "YES";
  d.write("lumcon34.inp", inp.text());
  d.write("calib.dat", "an earlier run's records\n");
}

void fifo(const TempDir& d, const std::string& name) {
  fs::remove(d.path() / name);
  ASSERT_EQ(::mkfifo(d.file(name).c_str(), 0644), 0);
}

} // namespace

TEST(Faults, StoppedKilledOrLimitedRunsLeaveNothingUnderAFinalName) {
  const Fault cases[] = {
      {"SIGTERM in the image loop", prepare, "LUM_TEST_SIGNAL_AT=first-image:15 timeout 60 $LUM", 143,
       "stopped by signal 15", false},
      {"SIGINT after the cosine product", prepare,
       "LUM_TEST_SIGNAL_AT=cosine-written:2 timeout 60 $LUM", 130, "stopped by signal 2", false},
      {"SIGKILL after the sine product", prepare,
       "LUM_TEST_SIGNAL_AT=sine-written:9 timeout 60 $LUM", 137, "", false},
      {"SIGKILL between the two names", prepare,
       "LUM_TEST_SIGNAL_AT=between-products:9 timeout 60 $LUM", 137, "", true},
      {"file-size limit", prepare, "ulimit -f 60; timeout 60 $LUM", 153, "", false},
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.setup(d);
    const ProgResult r = shell(d, c.script);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    const std::vector<std::string> after = names(d);
    EXPECT_EQ(has(after, "run1c.fits"), c.cosineLeft);
    EXPECT_FALSE(has(after, "run1s.fits"));
    EXPECT_EQ(d.read("calib.dat"), "an earlier run's records\n");
    // The next run: a lone product is named as an incomplete pair; otherwise it
    // succeeds and removes what the killed run left.
    ProgResult again = shell(d, "timeout 60 $LUM");
    if (c.cosineLeft) {
      EXPECT_EQ(again.status, 1);
      EXPECT_NE(again.out.find("incomplete pair of products: run1c.fits exists without run1s.fits"),
                std::string::npos) << again.out;
      again = shell(d, "timeout 60 $LUM --overwrite");
    }
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(noLeftovers(d));
    EXPECT_NE(d.read("calib.dat"), "an earlier run's records\n");
  }
}

TEST(Faults, InputsThatAreNoRegularFilesNeverBlock) {
  struct Case {
    const char* name;
    const char* file;   // made a FIFO (or a link to an endless device)
    const char* device; // nullptr: a FIFO
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"run file", "lumcon34.inp", nullptr, 2, "lumcon34.inp: cannot open: not a regular file"},
      {"ephemeris file", "ephem.par", nullptr, 2, "ephem.par: cannot open: not a regular file"},
      {"raw file", "raw001", nullptr, 2, "raw data file raw001 for frame 99 is not a regular file"},
      {"calib.dat", "calib.dat", nullptr, 1, "Cannot open calib.dat for writing"},
      {"endless ephemeris", "ephem.par", "/dev/zero", 2, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    prepare(d);
    if (c.device == nullptr) {
      fifo(d, c.file);
    } else {
      fs::remove(d.path() / c.file);
      fs::create_symlink(c.device, d.path() / c.file);
    }
    const ProgResult r = shell(d, "timeout 60 $LUM");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(noLeftovers(d));
  }
}

TEST(Faults, EndlessLineIsRefusedWithItsLineNumber) {
  TempDir d;
  prepare(d);
  Inp inp;
  inp.ist = "100000";  // time mode: the tracking listing is read
  inp.ien = "100100";
  d.write("lumcon34.inp", inp.text());
  d.write("track.lst", "title\n" + std::string(70000, 'x') + "\n");
  const ProgResult r = shell(d, "timeout 60 $LUM");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("track.lst: line 2 is longer than 65536 characters"), std::string::npos)
      << r.err;
}

TEST(Faults, StandardOutputThatCannotBeWrittenIsNoSuccess) {
  for (const char* redirect : {">/dev/full", "| true"}) {
    SCOPED_TRACE(redirect);
    TempDir d;
    prepare(d);
    // The exit status of the program, not of the pipe's reader.
    const ProgResult r = shell(d, std::string("{ timeout 60 $LUM; echo $? >status; } ") + redirect);
    EXPECT_EQ(d.read("status"), "1\n") << r.err;
  }
}

TEST(Faults, SecondRunOnTheSameProductsIsRefusedAtOnce) {
  TempDir d;
  prepare(d);
  // The first run stops itself (SIGSTOP) at its first image, holding its locks.
  const ProgResult r = shell(d,
                             "LUM_TEST_SIGNAL_AT=first-image:19 $LUM >first.out 2>&1 & pid=$!;"
                             "while [ ! -e run1.lumcon34-lock ]; do sleep 0.05; done; sleep 0.2;"
                             "timeout 60 $LUM; echo second=$?; kill -CONT $pid; wait $pid;"
                             "echo first=$?");
  EXPECT_NE(r.out.find(" Run refused: another run writes the products run1c.fits and run1s.fits"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("second=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first=0"), std::string::npos) << r.out << d.read("first.out");
  EXPECT_TRUE(has(names(d), "run1c.fits"));
  EXPECT_TRUE(noLeftovers(d));
}

namespace {

// A series of frames whose words are all zero: no signal at all.
void writeSilentSeries(const TempDir& d, int32_t frames) {
  fs::remove(d.path() / "raw001");
  lum::SeriesWriter w(d.file("raw"));
  for (int32_t f = 1; f <= frames; ++f)
    w.put(f, '2', lum::encodeTimeStamp(20240517, 100000000 + (f - 1) * 1000, 1), lum::RawWords{}, f);
  w.finish();
}

} // namespace

TEST(Faults, CalibrationWithoutSignalIsNoSuccess) {
  TempDir d;
  lumtest::simulateInto(d, 1, 200, {}, 7);
  writeSilentSeries(d, 200);
  {
    SCOPED_TRACE("single calibration");
    Inp inp;
    inp.fixc = "YES";
    inp.jst = "-1";
    inp.jen = "60";
    d.write("lumcon34.inp", inp.text());
    const ProgResult r = shell(d, "timeout 60 $LUM");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(" Single calibration failed: the frames of the calibration interval carry no"
                         " signal, frames       1 to      60"),
              std::string::npos) << r.out;
    EXPECT_FALSE(has(names(d), "run1c.fits"));
  }
  {
    SCOPED_TRACE("per-frame calibration");
    Inp inp;
    inp.ibox = "5";
    d.write("lumcon34.inp", inp.text());
    const ProgResult r = shell(d, "timeout 60 $LUM");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("the calibration block of image 1 (centre frame 100) carried no signal"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 image(s) calibrated from blocks without signal"), std::string::npos) << r.err;
  }
}
