// The command line as a user meets it: help and version touch nothing, the dry run
// reports without writing, mistakes in the run file are warned about by line and
// column, progress reaches a log while the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_fixture.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::Inp;
using lumtest::ProgResult;
using lumtest::TempDir;

namespace {

// Every file with its contents: a run that must write nothing leaves this equal.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& d) {
  std::vector<std::pair<std::string, std::string>> r;
  for (const auto& e : fs::directory_iterator(d.path()))
    r.emplace_back(e.path().filename().string(), d.read(e.path().filename().string()));
  std::sort(r.begin(), r.end());
  return r;
}

void prepare(const TempDir& d, const Inp& inp = {}) {
  lumtest::simulateInto(d, 1, 200, {}, 7);
  d.write("lumcon34.inp", inp.text());
}

ProgResult runLum(const TempDir& d, std::vector<std::string> args) {
  return lumtest::runProgram(LUMCON34_BIN, d.path().string(), args);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

} // namespace

TEST(CommandLine, HelpVersionAndUsageErrorsReadAndWriteNothing) {
  TempDir d;
  Inp inp;
  inp.dmpc = "YES";
  prepare(d, inp);
  d.write("calib.dat", "earlier\n");
  const auto before = snapshot(d);
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStdout;
  } cases[] = {{{"--help"}, 0, true},      {{"-h"}, 0, true},     {{"--version"}, 0, false},
               {{"foo"}, 2, false},        {{"--threads"}, 2, false}, {{"--threads", "x"}, 2, false},
               {{"-C"}, 2, false},         {{"--json"}, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgResult r = runLum(d, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(contains(r.out, "usage: lumcon34"), c.usageOnStdout);
    if (c.status == 2) {
      EXPECT_TRUE(contains(r.err, "usage: lumcon34")) << r.err;
    }
    EXPECT_EQ(snapshot(d), before);
  }
  EXPECT_TRUE(contains(runLum(d, {"--version"}).out, "lumcon34 "));
}

TEST(CommandLine, CheckSaysWhatTheRunWouldDoAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"good run", [](const TempDir&) {}, 0, " Check: the run would proceed"},
      {"refused parameters",
       [](const TempDir& d) {
         Inp i;
         i.iminc = "0";
         d.write("lumcon34.inp", i.text());
       },
       1, " Run refused: image increment"},
      {"products exist", [](const TempDir& d) { d.write("run1c.fits", "x"); }, 1,
       " Check: product run1c.fits exists"},
      {"raw file missing", [](const TempDir& d) { fs::remove(d.path() / "raw001"); }, 2,
       "cannot open raw data file raw001"},
      {"run file missing", [](const TempDir& d) { fs::remove(d.path() / "lumcon34.inp"); }, 2,
       "lumcon34.inp: cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    prepare(d);
    c.change(d);
    const auto before = snapshot(d);
    const ProgResult text = runLum(d, {"--check"});
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    EXPECT_TRUE(contains(text.out + text.err, c.text)) << text.out << text.err;
    const ProgResult json = runLum(d, {"-C", d.path().string(), "--check", "--json"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_TRUE(contains(json.out, "{\"status\": " + std::to_string(c.status))) << json.out;
    EXPECT_EQ(snapshot(d), before);
  }
}

TEST(CommandLine, CheckNamesTheLastImageWhenTheLimitCutsTheRequest) {
  TempDir d;
  Inp inp;
  inp.iminc = "1";
  inp.ist = "-2";
  inp.ien = "700";
  lumtest::simulateInto(d, 1, 800, {}, 7);
  d.write("lumcon34.inp", inp.text());
  const ProgResult r = runLum(d, {"--check", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "\"images_requested\": 699, \"images\": 600, \"capped\": true")) << r.out;
  EXPECT_TRUE(contains(r.err, "the request of 699 images is cut to 600: the last image is centred on frame 601"))
      << r.err;
}

// Each warning as the whole line it is on standard error; "" for none at all.
TEST(CommandLine, RunFileMistakesAreWarnedAboutByLineAndColumns) {
  struct Case {
    const char* name;
    std::function<void(Inp&)> change;
    const char* warning;
  };
  auto timeMode = [](Inp& i) { i.ist = "100140"; i.ien = "100200"; i.jst = "100140"; i.jen = "100150"; };
  const Case cases[] = {
      {"lower-case switch", [](Inp& i) { i.dmpc = "yes"; },
       "line 18, columns 33-35: 'yes' is neither YES nor NO: it counts as NO"},
      {"misspelt switch", [](Inp& i) { i.amc = "YSE"; }, "line 14, columns 33-35: 'YSE' is neither YES nor NO: it counts as NO"},
      {"blank switch", [](Inp& i) { i.skpo = ""; }, "line 19, columns 33-35: '   ' is neither YES nor NO: it counts as NO"},
      {"switch shifted right", [](Inp& i) { i.amc = " YES"; },
       "line 14, columns 33-35: ' YE' is neither YES nor NO: it counts as NO (YES written in columns 34-36: "
       "shifted by one column?)"},
      {"tab", [](Inp& i) { i.outf = "run1\t"; }, "line 7, column 37: a tab character (columns count one character each)"},
      {"comment after a number", [](Inp& i) { i.imavg = "2  frames"; },
       "line 11: IMAVG read as 2 from columns 33-35; 'frames' in columns 36-41 ignored"},
      {"three-column number shifted by two", [](Inp& i) { i.imavg = "  10"; },
       "line 11: IMAVG read as 1 from columns 33-35; '0' in column 36 ignored (shifted by two columns?)"},
      {"six-column number shifted by three", [](Inp& i) { i.ien = "   160"; i.ist = "   -100"; },
       "line 8: IST read as -10 from columns 33-38; '0' in column 39 ignored (shifted by three columns?)"},
      {"number too long for its field", [](Inp& i) { i.iminc = "1000"; },
       "line 12: IMINC read as 100 from columns 33-35; '0' in column 36 ignored (the field holds 3 columns)"},
      {"name shifted right", [](Inp& i) { i.outf = " run1"; },
       "line 7: OUTF read as ' run1' from columns 33-112: the name starts with a blank (shifted by one column?)"},
      {"time system in lower case",
       [&](Inp& i) { timeMode(i); i.tst = "jst"; },
       "line 10, columns 33-35: 'jst' is neither JST nor UT: the times are read as UT"},
      {"time system shifted right",
       [&](Inp& i) { timeMode(i); i.tst = " JST"; },
       "line 10, columns 33-35: ' JS' is neither JST nor UT: the times are read as UT (JST written in columns "
       "34-36: shifted by one column?)"},
      {"time system UT", [&](Inp& i) { timeMode(i); i.tst = "UT"; }, ""},
      {"time system ignored in frame mode", [](Inp& i) { i.tst = "jst"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Inp inp;
    c.change(inp);
    prepare(d, inp);
    const ProgResult r = runLum(d, {"--check"});
    const std::vector<std::string> lines = lumtest::splitLines(r.err);
    if (std::string(c.warning).empty()) {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    } else {
      const std::string want = "lumcon34: warning: lumcon34.inp: " + std::string(c.warning);
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n not in:\n" << r.err;
    }
  }
  // Text running over column 32 into the value columns.
  struct Spill {
    const char* name;
    const char* label;  // the label, followed directly by the value
    std::string value;
    const char* warning;
  };
  const Spill spills[] = {
      {"a long label", "output", std::string(24, ' ') + "run1",
       "line 7, columns 1-32: the label runs into the value columns (values start at column 33)"},
      {"a number shifted left by two", "start", std::string(25, ' ') + "-100",
       "line 8: IST read as 0 from columns 33-38; '-1' in columns 31-32 ignored (shifted left by two columns?)"},
  };
  for (const Spill& c : spills) {
    SCOPED_TRACE(c.name);
    TempDir d;
    prepare(d);
    std::string text = Inp{}.text();
    const std::size_t at = text.find(std::string("\n") + c.label + " ") + 1;
    text.replace(at, text.find('\n', at) - at, c.label + c.value);
    d.write("lumcon34.inp", text);
    const ProgResult r = runLum(d, {"--check"});
    const std::vector<std::string> lines = lumtest::splitLines(r.err);
    const std::string want = "lumcon34: warning: lumcon34.inp: " + std::string(c.warning);
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n not in:\n" << r.err;
  }
}

TEST(CommandLine, OverwriteKeepsTheOldProductsWhenTheNewRunFails) {
  TempDir d;
  prepare(d);
  ASSERT_EQ(runLum(d, {}).status, 0);
  const std::string cosine = d.read("run1c.fits");
  // Every frame of the only image absent: the new run fails.
  Inp inp;
  inp.ist = "-300";
  inp.ien = "300";
  d.write("lumcon34.inp", inp.text());
  const ProgResult r = runLum(d, {"--overwrite"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(d.read("run1c.fits"), cosine);
  // A good run replaces them.
  d.write("lumcon34.inp", Inp{}.text());
  EXPECT_EQ(runLum(d, {"--overwrite"}).status, 0);
}

TEST(CommandLine, ProgressReachesALogWhileTheRunGoesOn) {
  TempDir d;
  prepare(d);
  // The run stops itself (SIGSTOP) after its first progress line; the log holds
  // the line while the run waits.
  const ProgResult r = lumtest::runProgram(
      "/bin/sh", d.path().string(),
      {"-c",
       "LUM_TEST_SIGNAL_AT=first-image:19 \"$0\" >log 2>&1 & pid=$!; n=0;"
       "until grep -q '==>' log || [ $n -ge 400 ]; do sleep 0.05; n=$((n+1)); done;"
       "grep -c '==>' log; grep -q ' File run1c.fits' log && echo early; kill -CONT $pid; wait $pid",
       LUMCON34_BIN});
  EXPECT_EQ(r.out, "1\n") << r.out << r.err;
  EXPECT_EQ(r.status, 0);
}

// The annotated example of the guide converts the observation the simulator makes
// for it, with the same products as the simulator's own run file.
TEST(CommandLine, TheGuidesExampleRunFileConverts) {
  TempDir own, example;
  for (const TempDir* d : {&own, &example}) {
    const ProgResult sim = lumtest::runProgram(std::string(LUM_TOOLS_DIR) + "/lumsim", d->path().string(),
                                               {"--out", d->path().string(), "--force", "--time-mode", "--dmpc"});
    ASSERT_EQ(sim.status, 0) << sim.err;
  }
  fs::copy_file(fs::path(LUM_SOURCE_DIR) / "examples" / "lumcon34.inp", example.path() / "lumcon34.inp",
                fs::copy_options::overwrite_existing);
  const ProgResult a = runLum(own, {});
  const ProgResult b = runLum(example, {});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(b.err, "");  // no warning either
  EXPECT_EQ(a.status, 0);
  for (const char* f : {"simc.fits", "sims.fits", "calib.dat"}) EXPECT_EQ(example.read(f), own.read(f)) << f;
}
