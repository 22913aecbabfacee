// Whole runs on damaged and hostile inputs: truncated and missing raw files,
// damaged frame flags, absent frames, calibration outside the data, damaged text
// inputs, binary files in place of text files, unwritable output, an existing
// product and a full disk. Every run must end with its documented exit status and
// a message naming the file, without a crash, without changing any file that was
// there before, and without leaving a partial product behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "sim/simulate.h"
#include "runprog.h"
#include "run_fixture.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using namespace lum;
using lumtest::ProgResult;
using lumtest::runProgram;
using lumtest::Inp;
using lumtest::readBytes;
using lumtest::simulateInto;

namespace {

void writeBytes(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Every regular file of a directory tree with its contents.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) s[fs::relative(e.path(), dir).string()] = readBytes(e.path());
  return s;
}

// What a damaged run must leave: its exit status, a message on stdout (status 1)
// or one line on stderr (status 2) holding every text of `names`, no file of
// the snapshot changed or removed but those of `written` (this run's own
// output, whole), and no new file but those of `written`.
void expectOutcome(const lumtest::TempDir& dir, const Snapshot& before, const ProgResult& r,
                   int status, const std::vector<std::string>& names,
                   const std::set<std::string>& written = {}) {
  EXPECT_EQ(r.status, status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
  const std::string& msg = status == kExitInputError ? r.err : r.out;
  for (const auto& n : names) EXPECT_NE(msg.find(n), std::string::npos) << n << " not in:\n" << msg;
  if (status == kExitInputError) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("lumcon34: ", 0), 0u) << r.err;
  } else if (r.out.find(" Bad time range specified") != std::string::npos) {
    // The time that failed, named on standard error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("lumcon34: lumcon34.inp: line ", 0), 0u) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(("\n" + r.out).find("\n File "), std::string::npos) << r.out;
  Snapshot after = snapshot(dir.path());
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      ADD_FAILURE() << name << " was removed";
    } else if (!written.count(name)) {
      EXPECT_TRUE(it->second == bytes) << name << " was changed";
    }
  }
  for (const auto& [name, bytes] : after)
    if (!before.count(name) && !written.count(name)) ADD_FAILURE() << name << " was left behind";
}

ProgResult runIn(const lumtest::TempDir& dir, const Inp& inp) {
  writeBytes(dir.file("lumcon34.inp"), inp.text());
  return runProgram(LUMCON34_BIN, dir.path().string());
}

constexpr std::size_t kRec = 14136;

} // namespace

// Raw data that ends or breaks off inside a run: the run stops with status 2 and
// one line naming the raw file and the record; no product is written and the
// dump file of an earlier run is left as it was.
TEST(Damaged, RawFilesCutShortOrMissing) {
  struct Case {
    const char* name;
    int32_t first, frames;
    void (*damage)(const lumtest::TempDir&);
    Inp inp;
    std::vector<std::string> msg;
  };
  Inp series;  // images 100, 130, 160 of frames 1..200
  Inp across;  // images 580, 600, 620 of frames 570..629, files 001 and 002
  across.ist = "-580";
  across.ien = "620";
  across.iminc = "20";
  Inp calOutside = series;  // single calibration over frames of file 009
  calOutside.fixc = "YES";
  calOutside.jst = "5000";
  calOutside.jen = "5010";
  Inp blanks = series;  // images 190..210: frames past 200 flagged blank
  blanks.ist = "-190";
  blanks.ien = "210";
  blanks.iminc = "10";
  const std::vector<Case> cases = {
      {"series file truncated mid-record", 1, 200,
       [](const lumtest::TempDir& d) { fs::resize_file(d.file("raw001"), 130 * kRec + 5000); },
       series, {"raw001", "frame 130", "record 131", "ends within or before the record"}},
      {"series file missing in the middle of the run", 570, 60,
       [](const lumtest::TempDir& d) { fs::remove(d.file("raw002")); }, across,
       {"cannot open raw data file raw002", "frame 601"}},
      {"header record cut inside DFLAG", 1, 200,
       [](const lumtest::TempDir& d) { fs::resize_file(d.file("raw001"), 300); }, series,
       {"raw001", "record 1"}},
      {"DFLAG holding blanks past the last frame written", 1, 200,
       [](const lumtest::TempDir& d) {
         std::fstream f(d.file("raw001"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(28 + 200);
         f << std::string(400, ' ');
       },
       blanks, {"raw001", "frame 201", "record 202"}},
      {"calibration interval beyond the series", 1, 200, [](const lumtest::TempDir&) {},
       calOutside, {"cannot open raw data file raw009", "frame 5000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumtest::TempDir dir;
    simulateInto(dir, c.first, c.frames);
    c.damage(dir);
    dir.write("calib.dat", "1 2 3 earlier run\n");
    Inp inp = c.inp;
    inp.dmpc = "YES";
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, kExitInputError, c.msg);
  }
}

// Frames that are not there: the run is told and stops with status 1.
TEST(Damaged, AbsentFramesAndCalibrationOutsideTheData) {
  lumtest::TempDir dir;
  simulateInto(dir, 1, 200, {99, 100, 101});
  dir.write("calib.dat", "1 2 3 earlier run\n");
  {
    SCOPED_TRACE("every frame of the only image absent");
    Inp inp;
    inp.ien = "100";
    inp.dmpc = "YES";
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, kExitHandled,
                  {" there is no valid frame", " No image could be made: no FITS files written"});
    // A run that stores no image leaves calib.dat as it was.
    EXPECT_EQ(dir.read("calib.dat"), "1 2 3 earlier run\n");
  }
  {
    SCOPED_TRACE("single calibration over positions never recorded");
    Inp inp;
    inp.fixc = "YES";
    inp.jst = "300";
    inp.jen = "310";
    inp.dmpc = "YES";
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, kExitHandled,
                  {" Single calibration failed: no valid frame in the calibration interval"});
  }
  {
    SCOPED_TRACE("calibration time not covered by the tracking listing");
    Inp inp;
    inp.ist = "100140";  // frames 101 ..
    inp.ien = "100200";
    inp.fixc = "YES";
    inp.jst = "120000";
    inp.jen = "120010";
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, kExitHandled,
                  {" Bad time range specified - no frame found ", " istat =       1"});
  }
}

// Damaged text inputs: garbage in the fields of a TRACK line stops the run with
// status 2 naming the listing and the line; garbage in the tag columns makes the
// line no TRACK line, so the time is not covered (status 1).
TEST(Damaged, TrackingListingWithGarbage) {
  lumtest::TempDir dir;
  simulateInto(dir);
  const std::string good = readBytes(dir.file(kSimTrackFile));
  std::vector<std::string> lines;
  std::istringstream in(good);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::size_t track = 0;
  while (track < lines.size() && (lines[track].size() < 67 || lines[track].substr(62, 5) != "TRACK"))
    ++track;
  ASSERT_LT(track, lines.size());
  auto withLine = [&](const std::string& l) {
    std::string s;
    for (std::size_t i = 0; i < lines.size(); ++i) s += (i == track ? l : lines[i]) + "\n";
    return s;
  };
  Inp inp;
  inp.ist = "100140";
  inp.ien = "100200";
  inp.jst = "100140";
  inp.jen = "100150";
  struct Case {
    const char* name;
    int first, last;   // columns replaced
    std::string with;
    int status;
    std::vector<std::string> msg;
  } cases[] = {
      {"letters in the start hour", 35, 36, "1O", kExitInputError,
       {"track.lst: line " + std::to_string(track + 1) + ", columns 35-36"}},
      {"control bytes in the first frame", 49, 54, "\x01\x02\x7f\xff\t ", kExitInputError,
       {"track.lst: line " + std::to_string(track + 1) + ", columns 49-54"}},
      {"a NUL in the end second", 46, 47, std::string("5\0", 2), kExitInputError,
       {"track.lst: line", "columns 46-47"}},
      {"garbage in the tag", 63, 67, "TR@CK", kExitHandled,
       {" Bad time range specified - no frame found "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string l = lines[track];
    l.resize(std::max<std::size_t>(l.size(), 67), ' ');
    ASSERT_EQ(c.with.size(), std::size_t(c.last - c.first + 1));
    l.replace(std::size_t(c.first - 1), c.with.size(), c.with);
    writeBytes(dir.file(kSimTrackFile), withLine(l));
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, c.status, c.msg);
  }
}

// CRLF line ends in every text input make no difference to the run.
TEST(Damaged, CrlfTextInputsRunAsUsual) {
  lumtest::TempDir dir;
  simulateInto(dir);
  Inp inp;
  inp.ist = "100140";  // time mode: the tracking listing is read too
  inp.ien = "100240";
  inp.jst = "100140";
  inp.jen = "100150";
  inp.outf = "lf";
  ProgResult lf = runIn(dir, inp);
  ASSERT_EQ(lf.status, 0) << lf.out << lf.err;
  auto crlf = [](const std::string& s) {
    std::string r;
    for (char c : s) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return r;
  };
  for (const char* f : {kSimTrackFile, kSimEphemFile})
    writeBytes(dir.file(f), crlf(readBytes(dir.file(f))));
  inp.outf = "cr";
  inp.eol = "\r\n";
  ProgResult cr = runIn(dir, inp);
  ASSERT_EQ(cr.status, 0) << cr.out << cr.err;
  std::string want = lf.out;
  for (std::size_t p; (p = want.find(" lfc.fits")) != std::string::npos;) want.replace(p, 9, " crc.fits");
  for (std::size_t p; (p = want.find(" lfs.fits")) != std::string::npos;) want.replace(p, 9, " crs.fits");
  EXPECT_EQ(cr.out, want);
  EXPECT_EQ(readBytes(dir.file("lfc.fits")).substr(2880), readBytes(dir.file("crc.fits")).substr(2880));
}

// A binary file in place of each text input: status 2 naming that file.
TEST(Damaged, BinaryFileInPlaceOfATextInput) {
  lumtest::TempDir dir;
  simulateInto(dir);
  const std::string binary = readBytes(dir.file("raw001")).substr(0, 3 * kRec);
  const std::string inpText = [] {
    Inp i;
    i.ist = "100140";
    i.ien = "100200";
    i.jst = "100140";
    i.jen = "100150";
    return i.text();
  }();
  // A listing is only read for its TRACK lines: binary bytes hold none, so no
  // time is covered (status 1, the listing's own message).
  const struct {
    const char* file;
    int status;
    std::string msg;
  } cases[] = {{"lumcon34.inp", kExitInputError, "lumcon34.inp:"},
               {kSimEphemFile, kExitInputError, std::string(kSimEphemFile) + ": line 1"},
               {kSimTrackFile, kExitHandled, " Bad time range specified - no frame found "}};
  for (const auto& [f, status, msg] : cases) {
    SCOPED_TRACE(f);
    lumtest::TempDir run;
    fs::copy(dir.path(), run.path(), fs::copy_options::recursive);
    writeBytes(run.file("lumcon34.inp"), inpText);
    writeBytes(run.file(f), binary);
    const Snapshot before = snapshot(run.path());
    ProgResult r = runProgram(LUMCON34_BIN, run.path().string());
    expectOutcome(run, before, r, status, {msg});
  }
}

// Products that cannot be written: a prefix under a regular file (a directory
// that cannot be written to, also for root, who may write anywhere else), an
// existing product, and a disk that fills up while a product is written (a file
// size limit in the program's process). Status 1, the product named, no partial
// product and no existing file changed.
TEST(Damaged, ProductsThatCannotBeWritten) {
  lumtest::TempDir dir;
  simulateInto(dir);
  dir.write("notadir", "a regular file where the output directory should be\n");
  {
    SCOPED_TRACE("output directory is a regular file");
    Inp inp;
    inp.outf = "notadir/run1";
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, kExitHandled, {" Run refused: the products notadir/run1c.fits and notadir/run1s.fits cannot be written", "Not a directory"});
  }
  {
    SCOPED_TRACE("existing cosine product");
    dir.write("run1c.fits", "precious");
    writeBytes(dir.file("lumcon34.inp"), Inp{}.text());
    const Snapshot before = snapshot(dir.path());
    ProgResult r = runProgram(LUMCON34_BIN, dir.path().string());
    expectOutcome(dir, before, r, kExitHandled, {" Run refused: incomplete pair of products", "run1c.fits"});
    fs::remove(dir.file("run1c.fits"));
  }
  {
    SCOPED_TRACE("disk full while the cosine product is written");
    Inp inp;
    inp.dmpc = "YES";
    dir.write("calib.dat", "1 2 3 earlier run\n");
    writeBytes(dir.file("lumcon34.inp"), inp.text());
    const Snapshot before = snapshot(dir.path());
    // 40 blocks of 512 bytes: room for calib.dat, not for a cube of 3 planes.
    ProgResult r = runProgram("/bin/sh", dir.path().string(),
                              {"-c", "trap '' XFSZ; ulimit -f 40; exec \"$0\"", LUMCON34_BIN});
    expectOutcome(dir, before, r, kExitHandled, {" istat =     106", "run1c.fits"});
    // Without its products the run's records do not replace calib.dat.
    EXPECT_EQ(dir.read("calib.dat"), "1 2 3 earlier run\n");
  }
}
