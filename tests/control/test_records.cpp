// The landing record as the next run meets it: written by hand to name other
// files, found by --check (which must say what the run then does), and not
// writable for a full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "run_fixture.h"
#include "sim/simulate.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::Inp;
using lumtest::ProgResult;
using lumtest::TempDir;

namespace {

// A program under strace: the leak checker of a sanitizer build cannot work under
// ptrace (it would end the run with its own fatal error), so it is off there.
const std::string kTraced = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

ProgResult shell(const fs::path& cwd, const std::string& script) {
  return lumtest::runProgram("/bin/sh", cwd.string(), {"-c", "LUM=\"$0\"; " + script, LUMCON34_BIN});
}

std::string runFile(const char* start, const char* dmpc = "YES", const char* prefix = "sim") {
  Inp inp;
  inp.outf = prefix;
  inp.ist = start;
  inp.ien = "30";
  inp.imavg = "10";
  inp.iminc = "60";
  inp.ibox = "10";
  inp.dmpc = dmpc;
  return inp.text();
}

// A 40-frame observation written into `dir`.
void simulateIn(const fs::path& dir) {
  lum::SimOptions o;
  o.outDir = dir.string();
  o.force = true;
  o.frames = 40;
  std::ostringstream log;
  lum::simulate(o, log);
  fs::remove(dir / lum::kSimTruthFile);
}

// A folder `day` inside a folder of its own (with a file `outside.txt` beside
// `day`): a 40-frame observation and the products and calib.dat of a complete
// run (set A); the run file then asks for set B.
struct Day {
  TempDir root;
  fs::path day = root.path() / "day";
  std::string cosA, sinA, calA;
  Day() {
    simulateIn(day);
    root.write("outside.txt", "a file outside the run's folder\n");
    root.write("day/lumcon34.inp", runFile("-11"));
    EXPECT_EQ(shell(day, "$LUM --threads 1").status, 0);
    cosA = read("simc.fits");
    sinA = read("sims.fits");
    calA = read("calib.dat");
    root.write("day/lumcon34.inp", runFile("-12"));
  }
  std::string read(const std::string& n) const { return lumtest::readBytes(day / n); }
  bool holdsA() const { return read("simc.fits") == cosA && read("sims.fits") == sinA && read("calib.dat") == calA; }
  // Every file of the day and beside it, with its identity and (a hash of) its bytes.
  std::map<std::string, std::string> everything() const {
    std::map<std::string, std::string> r;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      if (e.is_regular_file())
        r[e.path().string()] = lum::fileIdentity(e.path().string()) + " bytes " +
                               std::to_string(std::hash<std::string>{}(lumtest::readBytes(e.path())));
    return r;
  }
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(day))
      if (e.path().filename().string().find(".lumcon34-") != std::string::npos) return true;
    return false;
  }
};

} // namespace

namespace {

std::string entry(const std::string& name, const std::string& newId, const std::string& oldId = "-",
                  const std::string& hidden = "-") {
  return "name " + name + "\nnew " + newId + "\nold " + oldId + "\nhidden " + hidden + "\n";
}

std::string record(const std::string& entries) {
  return "lumcon34 landing record\ndecision back\n" + entries + "end\n";
}

bool straceWorks() {
  TempDir d;
  return shell(d.path(), "strace -f -qq -o /dev/null -e inject=rename:signal=SIGKILL:when=1 /bin/true").status == 0;
}

} // namespace

// A record beside the products that names the raw data, the run file, a file outside
// the folder or another product, with their real identities (as a killed run would
// have written them), is refused as a whole: the run, with or without --overwrite,
// touches no file and says which name it refused; --check says the same.
TEST(Records, RecordNamingOtherFilesIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::function<std::string(const Day&)> entries;
    const char* why;
  };
  auto id = [](const Day&, const fs::path& p) { return lum::fileIdentity(p.string()); };
  auto products = [id](const Day& d) {
    return entry("simc.fits", id(d, d.day / "simc.fits")) + entry("sims.fits", id(d, d.day / "sims.fits"));
  };
  const Case cases[] = {
      {"the raw data, the run file and a file outside",
       [&](const Day& d) {
         d.root.write("day/.lumcon34.inp.lumcon34-old.AbCdEf", "a file to move over the run file\n");
         return entry("raw001", id(d, d.day / "raw001")) +
                entry("lumcon34.inp", id(d, d.day / "track.lst"), id(d, d.day / "lumcon34.inp"),
                      ".lumcon34.inp.lumcon34-old.AbCdEf") +
                entry("../outside.txt", id(d, d.root.path() / "outside.txt"));
       },
       "names raw001, which is none of this run's files (simc.fits, sims.fits, calib.dat)"},
      {"the run file after the products",
       [&](const Day& d) { return products(d) + entry("lumcon34.inp", id(d, d.day / "lumcon34.inp")); },
       "names lumcon34.inp, which is none of this run's files"},
      {"a file outside, relative",
       [&](const Day& d) { return entry("../outside.txt", id(d, d.root.path() / "outside.txt")); },
       "names ../outside.txt, which is none of this run's files"},
      {"a file outside, absolute",
       [&](const Day& d) { return entry((d.root.path() / "outside.txt").string(), id(d, d.root.path() / "outside.txt")); },
       "outside.txt, which is none of this run's files"},
      {"another run's product", [&](const Day& d) { return entry("otherc.fits", id(d, d.day / "simc.fits")); },
       "names otherc.fits, which is none"},
      {"a product with the tracking listing as its hidden name",
       [&](const Day& d) {
         return entry("simc.fits", id(d, d.day / "raw001"), id(d, d.day / "simc.fits"), "track.lst");
       },
       "gives simc.fits the hidden name track.lst, which is not of the form .simc.fits.lumcon34-old.XXXXXX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day d;
    d.root.write("day/sim.lumcon34-landing", record(c.entries(d)));
    const auto before = d.everything();
    const ProgResult check = shell(d.day, "$LUM --check --json --overwrite");
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("\"landings\": [{\"record\": \"sim.lumcon34-landing\", \"action\": \"refuse\""),
              std::string::npos) << check.out;
    for (const char* options : {"", "--overwrite"}) {
      const ProgResult r = shell(d.day, std::string("$LUM --threads 1 ") + options);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.rfind(" Run refused: the landing record sim.lumcon34-landing ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(": nothing was touched; once the files are as they should be, remove the record"),
                std::string::npos) << r.out;
      EXPECT_EQ(d.everything(), before);
    }
    // The record removed by hand, the run goes through.
    fs::remove(d.day / "sim.lumcon34-landing");
    EXPECT_EQ(shell(d.day, "$LUM --threads 1 --overwrite").status, 0);
  }
}

// What --check says the run does with a record a killed run left, and what the run
// then does: the same action, the same status, the same products existing.
TEST(Records, CheckSaysWhatTheRunDoesWithARecord) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace): the kills need it";
  struct Case {
    const char* name;
    bool old;            // set A there when the first run lands set B over it
    const char* kill;    // the first run (--overwrite) killed at this call (strace)
    const char* action;  // what the check says and the next run does
    const char* options; // of the next run (and its check)
    int status;          // of both
    bool setA;           // set A there afterwards
  };
  const Case cases[] = {
      {"old set, back", true, "rename:when=2", "back", "", 1, true},
      {"old set, back, --overwrite", true, "rename:when=2", "back", "--overwrite", 0, false},
      {"old set, forward", true, "unlink:when=4", "forward", "", 1, false},
      {"empty folder, back", false, "rename:when=2", "back", "", 0, false},
      {"empty folder, forward", false, "unlink:when=1", "forward", "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day d;
    if (!c.old)
      for (const char* n : {"simc.fits", "sims.fits", "calib.dat"}) fs::remove(d.day / n);
    const ProgResult killed = shell(d.day, kTraced + std::string("strace -f -qq -o /dev/null -e inject=") + c.kill +
                                               ":signal=SIGKILL $LUM --threads 1 --overwrite");
    ASSERT_EQ(killed.status, 137) << killed.out << killed.err;
    ASSERT_NE(d.read("sim.lumcon34-landing").find(std::string("decision ") + c.action), std::string::npos);
    const ProgResult check = shell(d.day, std::string("$LUM --check --json ") + c.options);
    const ProgResult text = shell(d.day, std::string("$LUM --check ") + c.options);
    const ProgResult run = shell(d.day, std::string("$LUM --threads 1 ") + c.options);
    EXPECT_EQ(check.status, c.status) << check.out;
    EXPECT_EQ(text.status, c.status) << text.out;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(check.out.find(std::string("\"action\": \"") + c.action + "\""), std::string::npos) << check.out;
    const bool back = std::string(c.action) == "back";
    EXPECT_NE(text.out.find(std::string(" Check: landing record sim.lumcon34-landing left by a killed run: ") +
                            (back ? "the run puts the earlier set back first"
                                  : "the run keeps the new set and removes the old files first")),
              std::string::npos) << text.out;
    EXPECT_NE(run.out.find(std::string(" Landing record sim.lumcon34-landing left by a killed run: ") +
                           (back ? "the earlier set put back" : "the new set kept, the old files removed")),
              std::string::npos) << run.out;
    if (c.status == 1) {
      // Refused because the products exist once the record was acted on, as the check said.
      EXPECT_NE(check.out.find("exist (--overwrite replaces them)"), std::string::npos) << check.out;
      EXPECT_NE(run.out.find("exist (--overwrite replaces them)"), std::string::npos) << run.out;
    } else {
      const bool existed = c.old;
      EXPECT_NE(text.out.find(std::string(" Check: product simc.fits ") + (existed ? "exists" : "would be written")),
                std::string::npos) << text.out;
    }
    EXPECT_EQ(d.holdsA(), c.setA);
    EXPECT_FALSE(d.leftovers());
  }
}

namespace {

// The ordinal, among the writes of the process that makes it, of the `nth` write of
// a landing record, from an strace log written with -f.
int recordWriteOrdinal(const std::string& log, int nth) {
  std::map<std::string, int> writes;  // per process or thread
  int seen = 0;
  for (const std::string& line : lumtest::splitLines(log)) {
    // "PID  write(...": the process id, padded with blanks.
    const std::size_t blank = line.find(' ');
    const std::size_t call = line.find_first_not_of(' ', blank);
    if (blank == std::string::npos || call == std::string::npos || line.compare(call, 6, "write(") != 0) continue;
    const int k = ++writes[line.substr(0, blank)];
    // strace shows the first bytes written: a record begins with its title.
    if (line.find("\"lumcon34 landing record\\n") != std::string::npos && ++seen == nth) return k;
  }
  return 0;
}

} // namespace

// No room on the disk for the record, when the landing begins or when it is to say
// that the new set has landed: the message names the record and the system's reason,
// the earlier set stays (or comes back) whole, and nothing is left.
TEST(Records, FullDiskWhileTheRecordIsWrittenNamesTheRecord) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace): the faults need it";
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "the record saying back" : "the record saying forward");
    int ordinal = 0;
    {
      Day probe;
      ASSERT_EQ(shell(probe.day, kTraced + "strace -f -qq -e trace=write -o ../calls.log $LUM --threads 1 --overwrite").status, 0);
      ordinal = recordWriteOrdinal(lumtest::readBytes(probe.root.path() / "calls.log"), nth);
      ASSERT_GT(ordinal, 0) << lumtest::readBytes(probe.root.path() / "calls.log").substr(0, 3000);
    }
    Day d;
    const ProgResult r = shell(d.day, kTraced + "strace -f -qq -o /dev/null -e inject=write:error=ENOSPC:when=" +
                                          std::to_string(ordinal) + " $LUM --threads 1 --overwrite");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(" Cannot write the landing record sim.lumcon34-landing: No space left on device: no "
                         "product and no calib.dat of this run were given their names"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Input/output error"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" File "), std::string::npos) << r.out;
    EXPECT_TRUE(d.holdsA());
    EXPECT_FALSE(d.leftovers());
  }
}

// A folder copied (cp -a) after a run was killed while it landed over an earlier
// set: the copy's record names the copy's files, whose inodes are not those it
// records, so the run in the copy is refused, and the original is never touched;
// the original's own next run puts its earlier set back.
TEST(Records, RecordInACopiedFolderNeverActsOnTheOriginal) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace): the kills need it";
  Day d;
  ASSERT_EQ(shell(d.day, kTraced + "strace -f -qq -o /dev/null -e inject=rename:signal=SIGKILL:when=3 $LUM --threads 1 "
                         "--overwrite").status, 137);
  const auto before = d.everything();
  ASSERT_EQ(shell(d.root.path(), "cp -a day copy").status, 0);
  const ProgResult r = shell(d.root.path() / "copy", "$LUM --threads 1 --overwrite");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(" Run refused: the landing record sim.lumcon34-landing does not match the files: "),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("holds another file than the old"), std::string::npos) << r.out;
  auto after = d.everything();
  std::erase_if(after, [](const auto& file) { return file.first.find("/copy/") != std::string::npos; });
  EXPECT_EQ(after, before);
  EXPECT_EQ(shell(d.day, "$LUM --threads 1").status, 1);  // the earlier set back: the products exist
  EXPECT_TRUE(d.holdsA());
  EXPECT_FALSE(d.leftovers());
}

// A record that names calib.dat, found by a run that does not write calib.dat (DMPC
// NO now): the run takes calib.dat's lock while it puts the earlier set back, and
// removes what the killed run left of calib.dat too.
TEST(Records, RecordNamingCalibDatIsFinishedByARunWithoutIt) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace): the kills need it";
  Day d;
  ASSERT_EQ(shell(d.day, kTraced + "strace -f -qq -o /dev/null -e inject=rename:signal=SIGKILL:when=3 $LUM "
                                   "--threads 1 --overwrite").status, 137);
  d.root.write("day/lumcon34.inp", runFile("-12", "NO"));
  const ProgResult r = shell(d.day, "$LUM --threads 1");
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // the earlier products are back: they exist
  EXPECT_NE(r.out.find("the earlier set put back"), std::string::npos) << r.out;
  EXPECT_TRUE(d.holdsA());
  EXPECT_FALSE(d.leftovers());
}

// Products in a folder of their own (prefix out/sim): the record beside them names
// calib.dat as ../calib.dat, and a run given -C from elsewhere finishes it.
TEST(Records, RecordBesideProductsInASubfolderNamesCalibDatRelativeToIt) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace): the kills need it";
  Day d;
  fs::create_directories(d.day / "out");
  d.root.write("day/lumcon34.inp", runFile("-11", "YES", "out/sim"));
  ASSERT_EQ(shell(d.day, "$LUM --threads 1").status, 0);
  const std::string cos = d.read("out/simc.fits"), cal = d.read("calib.dat");
  d.root.write("day/lumcon34.inp", runFile("-12", "YES", "out/sim"));
  ASSERT_EQ(shell(d.day, kTraced + "strace -f -qq -o /dev/null -e inject=rename:signal=SIGKILL:when=3 $LUM "
                                   "--threads 1 --overwrite").status, 137);
  EXPECT_NE(d.read("out/sim.lumcon34-landing").find("\nname ../calib.dat\n"), std::string::npos);
  const ProgResult r = shell(d.root.path(), "$LUM --threads 1 -C day");
  EXPECT_EQ(r.status, 1) << r.out << r.err;  // the earlier set back: the products exist
  EXPECT_NE(r.out.find(" Landing record day/out/sim.lumcon34-landing left by a killed run: the earlier set put back"),
            std::string::npos) << r.out;
  EXPECT_EQ(d.read("out/simc.fits"), cos);
  EXPECT_EQ(d.read("calib.dat"), cal);
  EXPECT_FALSE(d.leftovers());
  for (const auto& e : fs::directory_iterator(d.day / "out"))
    EXPECT_EQ(e.path().filename().string().find(".lumcon34-"), std::string::npos) << e.path();
}
