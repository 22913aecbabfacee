// Faults a run meets as a whole process: killed or stopped at chosen moments, a
// file-size limit, a closed or full standard output, inputs that are FIFOs or
// endless, a second run on the same products. Each case checks the exit status,
// the message, what the directory holds afterwards, and that a rerun succeeds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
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

bool has(const std::vector<std::string>& v, const std::string& n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

// No temporary file and no lock of a run is left.
::testing::AssertionResult noLeftovers(const TempDir& d) {
  for (const std::string& n : d.names())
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
    const std::vector<std::string> after = d.names();
    EXPECT_EQ(has(after, "run1c.fits"), c.cosineLeft);
    EXPECT_FALSE(has(after, "run1s.fits"));
    EXPECT_EQ(d.read("calib.dat"), "an earlier run's records\n");
    // A lone product stays with the record of its unfinished landing, which the
    // next run undoes first; that run succeeds and removes what the killed run left.
    EXPECT_EQ(has(after, "run1.lumcon34-landing"), c.cosineLeft);
    const ProgResult again = shell(d, "timeout 60 $LUM");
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
  EXPECT_TRUE(has(d.names(), "run1c.fits"));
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
    EXPECT_FALSE(has(d.names(), "run1c.fits"));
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

namespace {

// A name with a NUL in it, as a std::string (a literal would end at the NUL).
std::string withNul(const char* before, const char* after = "") {
  return std::string(before) + '\0' + after;
}

// Every file of the directory with its bytes.
std::vector<std::pair<std::string, std::string>> contents(const TempDir& d) {
  std::vector<std::pair<std::string, std::string>> r;
  for (const std::string& n : d.names())
    if (fs::is_regular_file(d.path() / n)) r.emplace_back(n, d.read(n));
  return r;
}

} // namespace

// A name of the run file that no file name may hold is refused before any file is
// opened or made: a name cut at its NUL would otherwise be another file (the run
// file, a raw file), locked and then removed.
TEST(Faults, NamesNoFileNameMayHoldAreRefusedBeforeAnythingIsOpened) {
  struct Case {
    const char* name;
    std::function<void(Inp&)> change;
    const char* message;  // on standard error
  };
  const Case cases[] = {
      {"prefix naming the run file", [](Inp& i) { i.outf = withNul("lumcon34.inp"); },
       "lumcon34.inp: line 7, column 45: the output prefix 'lumcon34.inp\\x00' holds the byte "
       "\\x00, which no file name of a run may hold"},
      {"prefix naming a raw file", [](Inp& i) { i.outf = withNul("raw001", "x"); },
       "line 7, column 39: the output prefix 'raw001\\x00x' holds the byte \\x00"},
      {"raw data name", [](Inp& i) { i.filehd = withNul("raw"); },
       "line 3, column 36: the raw data name 'raw\\x00' holds the byte \\x00"},
      {"ephemeris file", [](Inp& i) { i.infpar = withNul("ephem.par", "old"); },
       "line 4, column 42: the ephemeris file name 'ephem.par\\x00old'"},
      {"tracking listing (time mode)",
       [](Inp& i) { i.infof = withNul("track.lst"); i.ist = "100010"; i.ien = "100100"; },
       "line 5, column 42: the tracking listing name 'track.lst\\x00'"},
      {"control byte in the prefix", [](Inp& i) { i.outf = "run\x01"; },
       "line 7, column 36: the output prefix 'run\\x01' holds the byte \\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    prepare(d);
    Inp inp;
    inp.dmpc = "YES";
    c.change(inp);
    d.write("lumcon34.inp", inp.text());
    const auto before = contents(d);
    const ProgResult r = shell(d, "timeout 60 $LUM --overwrite");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("lumcon34: lumcon34.inp: line ", 0), 0u) << r.err;  // one line naming it
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\0'), std::string::npos);  // escaped, never cut
    EXPECT_EQ(r.out, "");                             // refused before the report
    EXPECT_EQ(contents(d), before);                   // nothing opened for writing
    // The run file put right, the run goes through.
    d.write("lumcon34.inp", [] { Inp ok; ok.dmpc = "YES"; return ok.text(); }());
    const ProgResult again = shell(d, "timeout 60 $LUM");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(noLeftovers(d));
  }
}

// A name is bytes: one that is no UTF-8 is used as it stands.
TEST(Faults, NamesThatAreNoUtf8AreUsedAsTheyStand) {
  TempDir d;
  prepare(d);
  Inp inp;
  inp.outf = "r\xe9sultat";
  d.write("lumcon34.inp", inp.text());
  const ProgResult r = shell(d, "timeout 60 $LUM");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(d.names(), "r\xe9sultatc.fits"));
  EXPECT_TRUE(has(d.names(), "r\xe9sultats.fits"));
  EXPECT_TRUE(noLeftovers(d));
}

TEST(Faults, PrefixThatIsTheDumpFileIsRefusedForWhatItIs) {
  for (const char* prefix : {"calib.dat", "./calib.dat"}) {
    SCOPED_TRACE(prefix);
    TempDir d;
    prepare(d);
    Inp inp;
    inp.dmpc = "YES";
    inp.outf = prefix;
    d.write("lumcon34.inp", inp.text());
    const ProgResult r = shell(d, "timeout 60 $LUM");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(" Run refused: the output prefix ") + prefix +
                         " is a product name that is the dump file calib.dat"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("another run"), std::string::npos) << r.out;
    EXPECT_EQ(d.read("calib.dat"), "an earlier run's records\n");
    EXPECT_TRUE(noLeftovers(d));
    inp.outf = "run1";
    d.write("lumcon34.inp", inp.text());
    EXPECT_EQ(shell(d, "timeout 60 $LUM").status, 0);
  }
}

namespace {

// A directory after a complete run (products and calib.dat of set A), with the
// run file changed so that the next run makes set B.
struct TwoSets {
  TempDir d;
  std::string cosA, sinA, calA;
  TwoSets() {
    prepare(d);
    EXPECT_EQ(shell(d, "timeout 60 $LUM").status, 0);
    cosA = d.read("run1c.fits");
    sinA = d.read("run1s.fits");
    calA = d.read("calib.dat");
    Inp b;
    b.dmpc = "YES";
    b.iminc = "20";
    d.write("lumcon34.inp", b.text());
  }
  bool holdsA() const {
    return d.read("run1c.fits") == cosA && d.read("run1s.fits") == sinA &&
           d.read("calib.dat") == calA;
  }
};

// Set B made in a directory of its own: what a landing of B must leave.
std::vector<std::string> cleanSetB() {
  TempDir d;
  prepare(d);
  Inp b;
  b.dmpc = "YES";
  b.iminc = "20";
  d.write("lumcon34.inp", b.text());
  EXPECT_EQ(shell(d, "timeout 60 $LUM").status, 0);
  return {d.read("run1c.fits"), d.read("run1s.fits"), d.read("calib.dat")};
}

bool holds(const TempDir& d, const std::vector<std::string>& set) {
  return d.read("run1c.fits") == set[0] && d.read("run1s.fits") == set[1] &&
         d.read("calib.dat") == set[2];
}

// The run started in the background, stopped (SIGSTOP) at its first image while
// `change` alters the directory, and let go: its status is echoed as "status=N".
std::string stoppedWhile(const char* options, const char* change) {
  return std::string("LUM_TEST_SIGNAL_AT=first-image:19 $LUM ") + options +
         " >run.out 2>&1 & pid=$!; "
         "until grep -q '^[0-9]* ([^)]*) T' /proc/$pid/stat || ! kill -0 $pid; do sleep 0.05; done; " +
         change + "; kill -CONT $pid; wait $pid; echo status=$?; cat run.out";
}

} // namespace

// --overwrite replaces the products and calib.dat as one set: killed at any point
// of the landing, the old set stays whole (the files it replaced kept under hidden
// names beside them) and the next run of the same products puts it back before
// anything else; a stop asked for while it lands lets it end.
TEST(Faults, OverwriteLandsTheWholeNewSetOrKeepsTheOldOne) {
  const std::vector<std::string> setB = cleanSetB();
  for (const char* point : {"between-products", "dump-commit", "landed"}) {
    SCOPED_TRACE(point);
    TwoSets t;
    const ProgResult r =
        shell(t.d, std::string("LUM_TEST_SIGNAL_AT=") + point + ":9 timeout 60 $LUM --overwrite");
    EXPECT_EQ(r.status, 137) << r.out << r.err;
    EXPECT_TRUE(has(t.d.names(), "run1.lumcon34-landing"));
    EXPECT_EQ(r.out.find(" File "), std::string::npos) << r.out;  // nothing said "written"
    // Refused (the products exist), but only after the old set was put back.
    const ProgResult refused = shell(t.d, "timeout 60 $LUM");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_TRUE(t.holdsA());
    EXPECT_TRUE(noLeftovers(t.d));
    const ProgResult again = shell(t.d, "timeout 60 $LUM --overwrite");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(holds(t.d, setB));
    EXPECT_TRUE(noLeftovers(t.d));
  }
  {
    SCOPED_TRACE("SIGTERM while the set lands");
    TwoSets t;
    const ProgResult r =
        shell(t.d, "LUM_TEST_SIGNAL_AT=between-products:15 timeout 60 $LUM --overwrite");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds(t.d, setB));
    EXPECT_TRUE(noLeftovers(t.d));
  }
}

// A name that cannot be replaced when the set lands (made a directory while the
// run went on) fails the landing before anything is replaced.
TEST(Faults, NameThatCannotBeReplacedLeavesTheOldSetAsItWas) {
  const std::vector<std::string> setB = cleanSetB();
  struct Blocked {
    const char* name;
    const char* change;
    const char* message;
  };
  const Blocked blocked[] = {
      {"sine name made a directory", "rm run1s.fits; mkdir run1s.fits",
       " FITS product run1s.fits not written: Is a directory"},
      {"calib.dat made a directory", "rm calib.dat; mkdir calib.dat",
       " Cannot write calib.dat: Is a directory"},
  };
  for (const Blocked& b : blocked) {
    SCOPED_TRACE(b.name);
    TwoSets t;
    const ProgResult r = shell(t.d, stoppedWhile("--overwrite", b.change));
    EXPECT_NE(r.out.find("status=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" File "), std::string::npos) << r.out;
    // What the change left of the old set is as it was.
    const std::pair<const char*, const std::string*> old[] = {
        {"run1c.fits", &t.cosA}, {"run1s.fits", &t.sinA}, {"calib.dat", &t.calA}};
    for (const auto& [n, bytes] : old) {
      if (fs::is_regular_file(t.d.path() / n)) {
        EXPECT_EQ(t.d.read(n), *bytes) << n;
      }
    }
    EXPECT_TRUE(noLeftovers(t.d));
    fs::remove(t.d.path() / "run.out");
    for (const char* n : {"run1s.fits", "calib.dat"})
      if (fs::is_directory(t.d.path() / n)) fs::remove(t.d.path() / n);
    const ProgResult again = shell(t.d, "timeout 60 $LUM --overwrite");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(holds(t.d, setB));
  }
  // A directory there from the start: refused before any frame is read.
  TwoSets t;
  fs::remove(t.d.path() / "run1s.fits");
  fs::create_directory(t.d.path() / "run1s.fits");
  const ProgResult r = shell(t.d, "timeout 60 $LUM --overwrite");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, " Run refused: the product run1s.fits cannot be written: it is a directory\n");
  EXPECT_EQ(t.d.read("calib.dat"), t.calA);
  EXPECT_TRUE(noLeftovers(t.d));
}

namespace {

// 2000 frames of event data (50 ms each, from 10:00:00 JST), with the run file
// left to the test; `badStamp`: frames whose stamps are damaged.
void simulateEvent(const TempDir& d, std::vector<int32_t> badStamp = {}) {
  lum::SimOptions o;
  o.outDir = d.path().string();
  o.force = true;
  o.event = true;
  o.frames = 2000;
  o.mode = lum::CalMode::None;
  o.badStamp = std::move(badStamp);
  std::ostringstream log;
  lum::simulate(o, log);
  fs::remove(d.path() / lum::kSimTruthFile);
}

Inp eventInp(const char* ist, const char* ien) {
  Inp inp;
  inp.filehd = lum::kSimEventFile;
  inp.ist = ist;
  inp.ien = ien;
  inp.jst = ist;
  inp.jen = ien;
  inp.imavg = "10";
  inp.iminc = "200";
  return inp;
}

} // namespace

// Event data in time mode: the tracking listing counts one frame a second, an event
// frame lasts 50 ms, so the times become frames from the event file's own stamps
// (before, 10:00:10-10:00:50 converted frames 11-51, silently). The run says which
// frames they became, and the products are those of the same frames given in frame
// mode; stamps that cannot place the frames refuse the run with the frames to give.
TEST(Faults, EventDataInTimeModeTakesTheFramesFromItsStamps) {
  TempDir d;
  simulateEvent(d);
  d.write("lumcon34.inp", eventInp("-201", "1001").text());
  ASSERT_EQ(shell(d, "timeout 60 $LUM").status, 0);
  const std::string cos = d.read("run1c.fits"), sin = d.read("run1s.fits");
  d.write("lumcon34.inp", eventInp("100010", "100050").text());
  for (const char* option : {"--check --overwrite", "--overwrite"}) {
    SCOPED_TRACE(option);
    const ProgResult r = shell(d, std::string("timeout 60 $LUM ") + option);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" Event data: times turned into frames from the stamps of event.dat (frame 1 "
                         "at 10:00:00.000 JST, 50 ms a frame): data frames 201 to 1001"),
              std::string::npos) << r.out;
  }
  EXPECT_EQ(d.read("run1c.fits"), cos);
  EXPECT_EQ(d.read("run1s.fits"), sin);
  struct Case {
    const char* name;
    std::vector<int32_t> badStamp;
    const char* ist;
    const char* message;
  };
  const Case cases[] = {
      {"first stamp damaged", {1}, "100010",
       " Run refused: the times cannot be turned into frames of the event-data file event.dat: "
       "the time stamp of frame 1 is damaged; give frames (1 to 2000) in frame mode"},
      {"last stamp damaged", {2000}, "100010", "the time stamp of frame 2000 is damaged"},
      {"a time before the first frame", {}, "095959",
       " the event-data file event.dat covers 10:00:00.000 to 10:01:40.000 JST, frames 1 to 2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir e;
    simulateEvent(e, c.badStamp);
    e.write("lumcon34.inp", eventInp(c.ist, "100050").text());
    const ProgResult r = shell(e, "timeout 60 $LUM");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(has(e.names(), "run1c.fits"));
    EXPECT_TRUE(noLeftovers(e));
    // The frames given in frame mode, the run goes through.
    e.write("lumcon34.inp", eventInp("-201", "1001").text());
    EXPECT_EQ(shell(e, "timeout 60 $LUM").status, 0);
  }
}
