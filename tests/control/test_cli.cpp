// The command line as a user meets it: help and version touch nothing, the dry run
// reports without writing, mistakes in the run file are warned about by line and
// column, progress reaches a log while the run goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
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

// Every file with its contents (regular files): a run that must write nothing leaves this equal.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& d) {
  std::vector<std::pair<std::string, std::string>> r;
  for (const auto& e : fs::directory_iterator(d.path())) {
    const std::string name = e.path().filename().string();
    r.emplace_back(name, e.is_regular_file() ? d.read(name) : e.is_directory() ? "(directory)" : "(special file)");
  }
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

// The check tries what the run will try, writing nothing: where the run would be
// refused or stop, the check ends with the run's status and the run's own
// message (the last line the run prints on standard output, or its line on
// standard error), and prints no plan; where the run would proceed, it says what
// it converts.
TEST(CommandLine, CheckRefusesWhereTheRunRefusesWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, Inp&)> change;
    int status;
    std::string message;  // the run's line: last on stdout (status 1), or on stderr (status 2)
  };
  const std::string cut = "the file ends within or before the record";
  const Case cases[] = {
      {"good run", [](const TempDir&, Inp&) {}, 0, ""},
      {"refused parameters", [](const TempDir&, Inp& i) { i.iminc = "0"; }, 1,
       " Run refused: image increment must be 1 frame or more, IMINC =     0"},
      {"time not covered", [](const TempDir&, Inp& i) { i.ist = "120000"; i.ien = "120100"; }, 1, " istat =       1"},
      {"one product exists", [](const TempDir& d, Inp&) { d.write("run1c.fits", "x"); }, 1,
       " Run refused: incomplete pair of products: run1c.fits exists without run1s.fits (remove it, or --overwrite)"},
      {"product folder a plain file", [](const TempDir& d, Inp& i) { d.write("plain", "x"); i.outf = "plain/run1"; }, 1,
       " Run refused: the products plain/run1c.fits and plain/run1s.fits cannot be written: "
       "plain/run1.lumcon34-lock: Not a directory"},
      {"product folder missing", [](const TempDir&, Inp& i) { i.outf = "missing/run1"; }, 1,
       " Run refused: the products missing/run1c.fits and missing/run1s.fits cannot be written: "
       "missing/run1.lumcon34-lock: No such file or directory"},
      {"calib.dat a directory", [](const TempDir& d, Inp& i) { fs::create_directory(d.path() / "calib.dat"); i.dmpc = "YES"; }, 1,
       " Cannot open calib.dat for writing: Is a directory"},
      {"calib.dat a FIFO nobody reads",
       [](const TempDir& d, Inp& i) { ASSERT_EQ(::mkfifo(d.file("calib.dat").c_str(), 0644), 0); i.dmpc = "YES"; }, 1,
       " Cannot open calib.dat for writing: No such device or address"},
      {"raw file cut short", [](const TempDir& d, Inp&) { fs::resize_file(d.path() / "raw001", 130 * 14136 + 5000); }, 2,
       "lumcon34: cannot read raw data file raw001, frame 130, record 131: " + cut},
      {"raw file cut inside its header", [](const TempDir& d, Inp&) { fs::resize_file(d.path() / "raw001", 300); }, 2,
       "lumcon34: cannot read raw data file raw001, frame 99, record 1: " + cut},
      {"single calibration's interval cut short, the images' windows whole",
       [](const TempDir& d, Inp& i) {
         i.ist = "-10"; i.ien = "60"; i.fixc = "YES"; i.jst = "150"; i.jen = "160";
         fs::resize_file(d.path() / "raw001", 140 * 14136 + 5000);
       }, 2,
       "lumcon34: cannot read raw data file raw001, frame 150, record 151: " + cut},
      {"raw file missing", [](const TempDir& d, Inp&) { fs::remove(d.path() / "raw001"); }, 2,
       "lumcon34: cannot open raw data file raw001 for frame 99, record 100: No such file or directory"},
      {"run file missing", [](const TempDir& d, Inp&) { fs::remove(d.path() / "lumcon34.inp"); }, 2,
       "lumcon34: lumcon34.inp: cannot open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Inp inp;
    lumtest::simulateInto(d, 1, 200, {}, 7);
    c.change(d, inp);
    if (fs::exists(d.path() / "lumcon34.inp")) d.write("lumcon34.inp", inp.text());
    const auto before = snapshot(d);
    const ProgResult check = runLum(d, {"--check"});
    EXPECT_EQ(snapshot(d), before);
    const ProgResult json = runLum(d, {"-C", d.path().string(), "--check", "--json"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_TRUE(contains(json.out, "{\"status\": " + std::to_string(c.status))) << json.out;
    EXPECT_EQ(snapshot(d), before);
    const ProgResult run = runLum(d, {});
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::vector<std::string> checkOut = lumtest::splitLines(check.out);
    const std::vector<std::string> runOut = lumtest::splitLines(run.out);
    if (c.status == 0) {
      EXPECT_TRUE(contains(check.out, " Check: product run1c.fits would be written")) << check.out;
      EXPECT_EQ(checkOut.back(), " Check: the run would proceed");
      continue;
    }
    EXPECT_FALSE(contains(check.out, "would be written")) << check.out;
    EXPECT_FALSE(contains(check.out, "The following processing")) << check.out;
    if (c.status == 1) {
      ASSERT_GE(checkOut.size(), 2u);
      EXPECT_EQ(checkOut[checkOut.size() - 2], c.message);
      EXPECT_EQ(runOut.back(), c.message) << run.out;
      EXPECT_EQ(check.err, run.err);  // what standard error adds (a time not covered) is the run's too
    } else {
      EXPECT_EQ(check.err, c.message + "\n");
      EXPECT_EQ(run.err, c.message + "\n");
    }
  }
}

// Event data cut short: the check reads the event-data file's frames as the
// run does and stops with the run's line, also when the run file pads the
// file's name with blanks (as fixed-column run files do).
TEST(CommandLine, CheckOfEventDataCutShortStopsAsTheRunDoes) {
  for (const std::string padding : {"", "      "}) {
    SCOPED_TRACE("padding of " + std::to_string(padding.size()) + " blanks");
    TempDir d;
    lum::SimOptions o;
    o.outDir = d.path().string();
    o.force = true;
    o.event = true;
    o.frames = 400;
    std::ostringstream log;
    lum::simulate(o, log);
    std::string inp = d.read("lumcon34.inp");
    const std::size_t name = inp.find("event.dat\n");
    ASSERT_NE(name, std::string::npos) << inp;
    inp.insert(name + 9, padding);
    d.write("lumcon34.inp", inp);
    const ProgResult json = runLum(d, {"--check", "--json"});
    EXPECT_TRUE(contains(json.out, "\"raw_files\": [\"event.dat\"]")) << json.out;
    fs::resize_file(d.path() / "event.dat", 250 * 14136);
    const auto before = snapshot(d);
    const ProgResult check = runLum(d, {"--check"});
    EXPECT_EQ(snapshot(d), before);
    const ProgResult run = runLum(d, {});
    EXPECT_EQ(check.status, 2) << check.out << check.err;
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(check.err, run.err);
    EXPECT_TRUE(contains(run.err, "cannot read raw data file event.dat, frame 251, record 251")) << run.err;
  }
}

// Every part of a request beyond the 600-image limit names the raw files its run
// reads: the series files from its first frame to its last (here each image is its
// centre frame, the block one frame), from frame 1 in fixed calibration (the
// calibration interval is frames 1..60); an event-data file by its name, without the
// run file's padding.
TEST(CommandLine, CheckGivesEachPartItsRawFiles) {
  struct Case {
    const char* name;
    bool event;
    lum::CalMode mode;
    std::vector<std::vector<std::string>> files;  // of parts 0, 1, 2
  } cases[] = {
      {"series", false, lum::CalMode::PerFrame, {{"raw001"}, {"raw002"}, {"raw003"}}},
      {"series, fixed calibration", false, lum::CalMode::Fixed,
       {{"raw001"}, {"raw001", "raw002"}, {"raw001", "raw002", "raw003"}}},
      {"event data", true, lum::CalMode::PerFrame, {{"event.dat"}, {"event.dat"}, {"event.dat"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    lum::SimOptions o;
    o.outDir = d.path().string();
    o.force = true;
    o.event = c.event;
    o.frames = 1400;  // centres 1..1400: parts of 600, 600 and 200 images
    o.mode = c.mode;
    o.imavg = 1;
    o.iminc = 1;
    o.ibox = 1;
    std::ostringstream log;
    lum::simulate(o, log);
    const ProgResult r = runLum(d, {"--check", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const int32_t first[] = {1, 601, 1201}, last[] = {600, 1200, 1400};
    for (int p = 0; p < 3; ++p) {
      std::string list;
      for (const std::string& f : c.files[std::size_t(p)]) list += (list.empty() ? "\"" : ", \"") + f + "\"";
      const std::string part = "{\"first_centre\": " + std::to_string(first[p]) + ", \"last_centre\": " +
                               std::to_string(last[p]) + ", \"images\": " + std::to_string(last[p] - first[p] + 1) +
                               ", \"raw_files\": [" + list + "]}";
      EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
  }
}

// A read-only products' folder: whether the run may write there depends on who
// runs it (root may); the check says what the run then does.
TEST(CommandLine, CheckOfAReadOnlyFolderAgreesWithTheRun) {
  TempDir d;
  Inp inp;
  inp.outf = "ro/run1";
  prepare(d, inp);
  fs::create_directory(d.path() / "ro");
  fs::permissions(d.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  const ProgResult check = runLum(d, {"--check"});
  const ProgResult run = runLum(d, {});
  fs::permissions(d.path() / "ro", fs::perms::owner_all);
  EXPECT_EQ(check.status, run.status) << check.out << run.out;
  const std::vector<std::string> c = lumtest::splitLines(check.out), r = lumtest::splitLines(run.out);
  if (run.status == 1) {
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2], r.back());
    EXPECT_EQ(r.back(), " Run refused: the products ro/run1c.fits and ro/run1s.fits cannot be written: "
                        "ro/run1.lumcon34-lock: Permission denied");
  }
}

// What a check that would proceed says it converts, in words: the frames and
// their times, the images and the frames each image actually averages.
TEST(CommandLine, CheckSaysWhatItConvertsInWords) {
  struct Case {
    const char* name;
    std::function<void(Inp&)> change;
    std::vector<std::string> plan;  // the lines from " Check: data frames" on
  };
  const Case cases[] = {
      {"frame mode, even IMAVG", [](Inp&) {},
       {" Check: data frames 100 to 160", " Check: 3 images, centred on frame 100 and every 30 frames after it, the last on frame 160",
        " Check: each image averages 3 frames: its centre and 1 on either side (IMAVG 2)"}},
      {"time mode, odd IMAVG, one image",
       [](Inp& i) { i.ist = "100140"; i.ien = "100200"; i.jst = "100140"; i.jen = "100150"; i.imavg = "5"; i.iminc = "60"; },
       {" Check: data frames 101 (10:01:40 JST) to 121 (10:02:00 JST)", " Check: 1 image, centred on frame 101",
        " Check: each image averages 5 frames: its centre and 2 on either side (IMAVG 5)"}},
      {"IMAVG 1 is the centre alone", [](Inp& i) { i.imavg = "1"; i.fixc = "YES"; },
       {" Check: data frames 100 to 160", " Check: 3 images, centred on frame 100 and every 30 frames after it, the last on frame 160",
        " Check: each image averages 1 frame, its centre alone (IMAVG 1)", " Check: calibration frames 100 to 110"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Inp inp;
    c.change(inp);
    prepare(d, inp);
    const ProgResult r = runLum(d, {"--check"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = lumtest::splitLines(r.out);
    auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind(" Check: data frames", 0) == 0; });
    ASSERT_NE(at, lines.end()) << r.out;
    EXPECT_EQ(std::vector<std::string>(at, at + std::ptrdiff_t(std::min<std::size_t>(c.plan.size(), std::size_t(lines.end() - at)))), c.plan);
  }
}

// --auto-flag is named in --help, and the check says whether it is on, in words
// (a line only when it is) and in JSON.
TEST(CommandLine, CheckSaysWhetherAutoFlagIsOn) {
  TempDir d;
  prepare(d, Inp{});
  EXPECT_TRUE(contains(runLum(d, {"--help"}).out, "  --auto-flag ")) << runLum(d, {"--help"}).out;
  const std::string line = " Check: --auto-flag: antennas found dead or unlocked are left out where found\n";
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    std::vector<std::string> args = {"--check"};
    if (on) args.push_back("--auto-flag");
    const ProgResult text = runLum(d, args);
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_EQ(contains(text.out, line), on) << text.out;
    args.push_back("--json");
    const ProgResult json = runLum(d, args);
    EXPECT_TRUE(contains(json.out, on ? "\"auto_flag\": true" : "\"auto_flag\": false")) << json.out;
  }
}

// The JSON answer is valid UTF-8 whatever bytes the names hold (a byte outside
// UTF-8 as \udcXX, control characters escaped; a name with a control byte is
// refused, and the refusal names it escaped) and carries the warnings.
TEST(CommandLine, CheckJsonIsUtf8AndCarriesTheWarnings) {
  TempDir d;
  Inp inp;
  inp.outf = "r\xe9sultat\x01";
  prepare(d, inp);
  const ProgResult refused = runLum(d, {"--check", "--json"});
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  for (unsigned char c : refused.out) EXPECT_LT(c, 0x80) << refused.out;
  EXPECT_TRUE(contains(refused.out, "the output prefix 'r\\udce9sultat\\\\x01' holds the byte")) << refused.out;
  inp.outf = "r\xe9sultat";
  inp.imavg = "  10";
  prepare(d, inp);
  const ProgResult r = runLum(d, {"--check", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (unsigned char c : r.out) EXPECT_LT(c, 0x80) << r.out;  // here every byte is escaped to ASCII
  EXPECT_TRUE(contains(r.out, "\"name\": \"r\\udce9sultatc.fits\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"warnings\": [\"lumcon34.inp: line 11: IMAVG read as 1 from columns 33-35; '0' in column 36 "
                              "ignored (shifted by two columns?)\"")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"calibration_block\": 0, \"last_centre\": 160, \"frames_per_image\": 1, "
                              "\"window_reach\": {\"before\": 0, \"after\": 0}, \"raw_files\": [\"raw001\"], "
                              "\"parts\": [{\"first_centre\": 100, \"last_centre\": 160, \"images\": 3, "
                              "\"raw_files\": [\"raw001\"]}], \"parts_cut\": false, "
                              "\"product_prefix\": \"r\\udce9sultat\", "
                              "\"product_files\": [\"r\\udce9sultatc.fits\", \"r\\udce9sultats.fits\"], "
                              "\"array\": {\"spacing_wavelengths\": 170, \"spacing_metres\": 1.49896229, "
                              "\"observing_frequency_hz\": 34000000000, \"site_latitude_deg\": 35.07967}, "
                              "\"calib_dat\": null"))
      << r.out;
  // Well-formed UTF-8 stays as it is.
  inp.outf = "données";
  inp.imavg = "2";
  d.write("lumcon34.inp", inp.text());
  EXPECT_TRUE(contains(runLum(d, {"--check", "--json"}).out, "\"name\": \"donnéesc.fits\""));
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

// The frames an image's window reaches, as --check --json publishes them, are
// the frames the run reads: the window of IMAVG/2 frames either side of the
// centre, and with per-frame calibration each of its frames' blocks (an even
// block has one frame more after its frame than before). A raw file that ends at
// the last frame reached converts; one frame shorter stops the run.
TEST(CommandLine, CheckJsonWindowReachIsWhatTheRunReads) {
  struct Case {
    const char *imavg, *ibox;
    int before, after;
  };
  const Case cases[] = {{"10", "999", 5, 5}, {"10", "10", 9, 10}, {"10", "5", 7, 7}, {"4", "6", 4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("IMAVG ") + c.imavg + ", IBOX " + c.ibox);
    TempDir d;
    Inp inp;
    inp.imavg = c.imavg;
    inp.ibox = c.ibox;
    inp.ist = "-100";
    inp.ien = "100";
    lumtest::simulateInto(d, 1, 200, {}, 7);
    d.write("lumcon34.inp", inp.text());
    const ProgResult r = runLum(d, {"--check", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\"window_reach\": {\"before\": " + std::to_string(c.before) +
                                    ", \"after\": " + std::to_string(c.after) + "}")) << r.out;
    const std::string raw = d.read("raw001");
    const std::size_t header = raw.size() - 200 * 14136;
    d.write("raw001", raw.substr(0, header + (100 + c.after) * 14136));
    EXPECT_EQ(runLum(d, {}).status, 0);
    d.write("raw001", raw.substr(0, header + (100 + c.after - 1) * 14136));
    EXPECT_EQ(runLum(d, {"--overwrite"}).status, 2);
  }
}
