// The program from its start: the run report of a frame-mode and a time-mode
// run, a time not covered, and every fatal input error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "runprog.h"
#include "tempdir.h"

namespace {

using lumtest::InpFile;
using lumtest::runProgram;
using lumtest::splitLines;
using lumtest::trackLine;

// Each test builds a directory holding lumcon34.inp, eph.par, track.lst and an empty out folder,
// runs the real program in it, and judges the run from outside by its exit status, standard output
// and standard error. InpFile supplies the settings and a test overrides the few it is about; this
// has to happen before RunDir is built, unless the file is written again afterwards as the
// fatal-error cases do. No test writes raw data, so a run whose input is accepted still ends with
// status 2 at its first frame, while status 1 means that a requested time could not be used.
const std::string kEphVals[15] = {"1512345", "15.2", "-1523456", "345", "345.0", "-4321",
                                  "95012", "950.1", "950.0", "-2345", "1.5", "123456",
                                  "-30000", "0", "2.5"};

// A run directory with the three input files.
struct RunDir {
  lumtest::TempDir dir;
  // The settings are turned into text here, so a later change to inp does not reach the files. The
  // 84 zeros after the fifteen values put every antenna in use. An empty listing still creates
  // track.lst, as a file without lines.
  explicit RunDir(const InpFile& inp, const std::string& listing = "") {
    dir.write("lumcon34.inp", inp.text());
    dir.write("eph.par", lumtest::ephLine(kEphVals, std::string(84, '0')) + "\n");
    dir.write("track.lst", listing);
    std::filesystem::create_directory(dir.path() / "out");  // the products' folder
  }
  // The directory becomes the program's working directory, which is how bare names such as eph.par
  // are found.
  lumtest::ProgResult run() const { return runProgram(LUMCON34_BIN, dir.path().string()); }
};

// The report prints names in a column of exactly 48 characters, and its lines are compared whole,
// blanks included: "eph.par" is followed by 41 blanks, and a longer name loses its end.
std::string name48(const std::string& s) {
  std::string r = s.substr(0, 48);
  r.resize(48, ' ');
  return r;
}

TEST(Lumcon34, FrameModeReport) {
  InpFile inp;
  // This name has 54 characters, so the report shows it up to "frames/" and drops "sun34_".
  inp.filehd = "raw/observations/2024/05/01/correlator34/frames/sun34_";  // over 48
  // The minus sign selects frame mode and the rest is the first frame: -100 gives frame 100. No
  // time of day is looked up, so both report lines show 0: 0: 0.
  inp.ist = "-100";
  inp.ien = "123456";      // a frame number too wide for the report
  inp.tst = "UT";          // ignored in frame mode
  inp.amc = "YES";
  // NO brings the smoothing interval line into the report; with YES, as in the time-mode test, the
  // single calibration and its start and end appear instead.
  inp.fixc = "NO";
  inp.dmpc = "YES";
  inp.skpo = "YES";
  RunDir rd(inp);
  rd.dir.write("track.lst", "");  // never read in frame mode
  // With the file gone, a run that tried to open it would fail on track.lst and not on the raw
  // data, and the check of standard error below would notice.
  std::filesystem::remove(rd.dir.path() / "track.lst");
  // No raw data is there: the report is printed, then the run stops at the
  // first frame it reads.
  auto r = rd.run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open raw data file"), std::string::npos) << r.err;
  // The end frame 123456 has six digits and its column holds five, so five asterisks stand in its
  // place.
  const std::vector<std::string> want = {
      "", "",
      "The following processing will be performed:",
      "Frequency: 34 GHz",
      "Data file: " + inp.filehd.substr(0, 48),
      "Ephemeris file: " + name48("eph.par"),
      "Tracking info: " + name48("track.lst"),
      "Phase diff file: " + name48("phase.dat"),
      "Start time  0: 0: 0 JST, Frame number   100",
      "  End time  0: 0: 0 JST, Frame number *****",
      "     Image increment:  30 frames",
      "Image averaging time:  10 frames",
      "  Smoothing interval:   5 frames",
      "Amplitude calibration has been disabled", "", "",
      "Dumping calibration solutions to calib.dat",
      "No FITS files will be produced", "", "",
  };
  std::vector<std::string> got = splitLines(r.out);
  // This check must come before the resize: growing a short output would add empty strings, and
  // those could pass for the empty lines that end the expected report.
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

TEST(Lumcon34, TimeModeReportInUt) {
  InpFile inp;
  inp.tst = "UT ";
  // 15:30:00 UT plus 9 hours is 24:30:00, which wraps to 0:30:00 JST. That is 1800 seconds into
  // the period starting at midnight with frame 1, and at one frame a second it gives frame 1801.
  inp.ist = "153000";   // 0:30:00 JST
  inp.ien = "160000";   // 1:00:00 JST
  inp.jst = "153010";
  inp.jen = "153100";
  inp.fixc = "YES";
  // With these line ends the carriage return must not become part of a value, or the names and
  // numbers in the report would differ.
  inp.eol = "\r\n";
  // The first line is no TRACK line and is passed over. Both periods begin at frame 1, so the
  // right frame number depends on choosing the period that contains the time, here the one after
  // midnight.
  const std::string listing = "tracking listing\n" + trackLine(23, 0, 0, 23, 59, 59, 1) + "\n" +
                              trackLine(0, 0, 0, 2, 0, 0, 1) + "\n";
  RunDir rd(inp, listing);
  // No raw data is there: the report is printed, then the run stops at the
  // first frame it reads.
  auto r = rd.run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot open raw data file"), std::string::npos) << r.err;
  const std::vector<std::string> want = {
      "", "",
      "The following processing will be performed:",
      "Frequency: 34 GHz",
      "Data file: " + name48("raw/sun34"),
      "Ephemeris file: " + name48("eph.par"),
      "Tracking info: " + name48("track.lst"),
      "Phase diff file: " + name48("phase.dat"),
      "Start time  0:30: 0 JST, Frame number  1801",
      "  End time  1: 0: 0 JST, Frame number  3601",
      "     Image increment:  30 frames",
      "Image averaging time:  10 frames",
      "Applying single calibration to the interval",
      "Start calibration time  0:30:10 JST, Frame number  1811",
      "  End calibration time  0:31: 0 JST, Frame number  1861",
  };
  std::vector<std::string> got = splitLines(r.out);
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

TEST(Lumcon34, TimeNotCoveredEndsWithStatus1) {
  // Both ends belong to the period: 11:59:59 is 7199 seconds after the start and so frame 7200,
  // and 12:00:00 is the first second outside.
  const std::string listing = trackLine(10, 0, 0, 11, 59, 59, 1) + "\n";
  const std::string badTime = " Bad time range specified - no frame found \n istat =       1\n";
  // A time not covered: the specified two lines on standard output, and on
  // standard error the line and value that failed, what it was read as and what
  // the listing covers.
  const std::string covers = "; track.lst covers 10:00:00-11:59:59 JST (frames 1-7200)";
  // The malformed times are chosen so that a lenient reading would land inside the period: 107500
  // would roll over to 11:15:00, 100060 to 10:01:00, and hour 25 UT would become 25 + 9 - 24 = 10
  // JST. Status 1 therefore shows that they are refused as written.
  const struct {
    const char* what;
    std::string ist, ien, jst, jen, tst;
    int status;
    // Left empty for status 2, where this text is not compared.
    std::string why;  // after "lumcon34: lumcon34.inp: "
  } cases[] = {
      {"all covered", "100000", "111500", "100000", "100100", "JST", 2, ""},
      {"end in the gap", "100000", "120000", "100000", "100100", "JST", 1,
       "line 9: data end 120000 (12:00:00 JST) lies in no TRACK period"},
      {"minutes 75 do not roll over to 11:15", "100000", "107500", "100000", "100100", "JST", 1,
       "line 9: data end 107500 (JST) is no time of day (minutes and seconds run from 0 to 59)"},
      {"seconds 60", "100000", "100060", "100000", "100100", "JST", 1,
       "line 9: data end 100060 (JST) is no time of day (minutes and seconds run from 0 to 59)"},
      {"negative calibration end", "100000", "110000", "100000", "-100", "JST", 1,
       "line 17: calibration end -100 (JST) is no time of day (minutes and seconds run from 0 to 59)"},
      {"IST 0 is time mode", "0", "110000", "100000", "100100", "JST", 1,
       "line 8: data start 000000 (00:00:00 JST) lies in no TRACK period"},
      {"UT hour 25 does not wrap to 10 JST", "010000", "250000", "010000", "010100", "UT", 1,
       "line 9: data end 250000 UT is no time of day (hour 25)"},
      {"UT 3:00 is 12:00 JST", "010000", "030000", "010000", "010100", "UT", 1,
       "line 9: data end 030000 UT (12:00:00 JST) lies in no TRACK period"},
      {"UT 1:15 is 10:15 JST", "010000", "011500", "010000", "010100", "UT", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InpFile inp;
    inp.ist = c.ist;
    inp.ien = c.ien;
    inp.jst = c.jst;
    inp.jen = c.jen;
    inp.tst = c.tst;
    RunDir rd(inp, listing);
    auto r = rd.run();
    // Status 2 when every time was found: the run then stops at the raw data,
    // which these cases do not have.
    EXPECT_EQ(r.status, c.status);
    // Both streams are compared whole, so one extra line fails the case. An output of just these
    // two lines also means that the times are settled before the report is begun.
    if (c.status == 1) {
      EXPECT_EQ(r.err, "lumcon34: lumcon34.inp: " + c.why + covers + "\n");
      EXPECT_EQ(r.out, badTime);  // nothing of the report
    } else {
      EXPECT_NE(r.out.find("The following processing will be performed:"), std::string::npos);
    }
  }
  // What the listing covers, as the message shows it.
  const struct {
    // A period that ends before it starts is listed but gets no frame range. The one from 11:00:00
    // to 11:00:09 starts at frame 5 and ends 9 seconds later at frame 14. Of five periods three
    // are written out and the other two only counted.
    std::string listing, shown;
  } listings[] = {
      {"no track here\n", "track.lst holds no TRACK line"},
      {trackLine(10, 0, 0, 9, 0, 0, 1) + "\n" + trackLine(11, 0, 0, 11, 0, 9, 5) + "\n",
       "track.lst covers 10:00:00-09:00:00 JST (ends before it starts: covers no time), "
       "11:00:00-11:00:09 JST (frames 5-14)"},
      {trackLine(1, 0, 0, 1, 0, 0, 1) + "\n" + trackLine(2, 0, 0, 2, 0, 0, 2) + "\n" +
           trackLine(3, 0, 0, 3, 0, 0, 3) + "\n" + trackLine(4, 0, 0, 4, 0, 0, 4) + "\n" +
           trackLine(5, 0, 0, 5, 0, 0, 5) + "\n",
       "track.lst covers 01:00:00-01:00:00 JST (frames 1-1), 02:00:00-02:00:00 JST (frames 2-2), "
       "03:00:00-03:00:00 JST (frames 3-3) and 2 more TRACK periods"},
  };
  for (const auto& l : listings) {
    InpFile inp;
    // Noon lies in none of these listings, so the data start is what fails each time and only the
    // coverage text varies.
    inp.ist = "120000";
    RunDir rd(inp, l.listing);
    auto r = rd.run();
    EXPECT_EQ(r.err, "lumcon34: lumcon34.inp: line 8: data start 120000 (12:00:00 JST) lies in no TRACK period; " +
                         l.shown + "\n");
  }
}

TEST(Lumcon34, FatalInputErrorsOnStderrWithStatus2) {
  struct Case {
    const char* what;
    std::string message;  // the whole line on standard error, up to its end or a ':'
    // A plain function pointer accepts these lambdas because they capture nothing; each works only
    // on the directory handed to it.
    void (*spoil)(RunDir&);
  };
  const Case cases[] = {
      {"no parameter file", "lumcon34: lumcon34.inp: cannot open: No such file or directory",
       [](RunDir& d) { std::filesystem::remove(d.dir.path() / "lumcon34.inp"); }},
      {"parameter file too short", "lumcon34: lumcon34.inp: 10 lines, 19 needed",
       [](RunDir& d) {
         InpFile f;
         std::string t = f.text();
         std::size_t pos = 0;
         // Each pass moves pos just behind the next newline, so after ten passes the text before
         // pos is exactly ten complete lines.
         for (int i = 0; i < 10; ++i) pos = t.find('\n', pos) + 1;
         d.dir.write("lumcon34.inp", t.substr(0, pos));
       }},
      {"letter in an integer", "lumcon34: lumcon34.inp: line 8, columns 33-38: not an integer: '1x2'",
       [](RunDir& d) { InpFile f; f.ist = "1x2"; d.dir.write("lumcon34.inp", f.text()); }},
      {"lone sign", "lumcon34: lumcon34.inp: line 11, columns 33-35: not an integer: '-'",
       [](RunDir& d) { InpFile f; f.imavg = "-"; d.dir.write("lumcon34.inp", f.text()); }},
      {"sign after digits", "lumcon34: lumcon34.inp: line 17, columns 33-38: not an integer: '110-'",
       [](RunDir& d) { InpFile f; f.jen = "110-"; d.dir.write("lumcon34.inp", f.text()); }},
      {"tab", "lumcon34: lumcon34.inp: line 9, columns 33-38: not an integer: '\\t160'",
       [](RunDir& d) { InpFile f; f.ien = "\t160"; d.dir.write("lumcon34.inp", f.text()); }},
      {"no ephemeris file", "lumcon34: eph.par: cannot open: No such file or directory",
       [](RunDir& d) { std::filesystem::remove(d.dir.path() / "eph.par"); }},
      {"empty ephemeris file", "lumcon34: eph.par: empty file",
       [](RunDir& d) { d.dir.write("eph.par", ""); }},
      {"nan in the ephemeris", "lumcon34: eph.par: line 1, columns 11-20: not a number: 'nan'",
       [](RunDir& d) { d.dir.write("eph.par", "   1512345       nan\n"); }},
      {"no tracking listing", "lumcon34: track.lst: cannot open: No such file or directory",
       [](RunDir& d) {
         // Times of day are needed here: in frame mode the listing is not read and its absence
         // would go unnoticed.
         InpFile f; f.ist = "100000"; f.ien = "110000"; f.jst = "100000"; f.jen = "100100";
         d.dir.write("lumcon34.inp", f.text());
         std::filesystem::remove(d.dir.path() / "track.lst");
       }},
      {"bad TRACK line", "lumcon34: track.lst: line 1, columns 42-43: not an integer: '1O'",
       [](RunDir& d) {
         InpFile f; f.ist = "100000"; f.ien = "110000"; f.jst = "100000"; f.jen = "100100";
         d.dir.write("lumcon34.inp", f.text());
         std::string l = trackLine(10, 0, 0, 11, 0, 0, 1);
         // Index 41 counts from zero, so the two characters land in columns 42-43, the ones the
         // message names. The second is the letter O, not a zero.
         l.replace(41, 2, "1O");
         d.dir.write("track.lst", l + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InpFile inp;
    RunDir rd(inp, trackLine(10, 0, 0, 11, 0, 0, 1) + "\n");
    // Spoiling comes after the constructor has written a full set of files, so each case differs
    // from that set only by its own change.
    c.spoil(rd);
    auto r = rd.run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // On an empty string find gives npos and size() - 1 wraps round to the same value, so the
    // one-line check below would pass without any message. Hence the stop here.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and leaves room for details after the message.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // Nothing is written into the run directory.
    for (const auto& e : std::filesystem::directory_iterator(rd.dir.path())) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "lumcon34.inp" || n == "eph.par" || n == "track.lst" || n == "out") << n;
    }
  }
}

} // namespace
