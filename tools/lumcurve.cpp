// lumcurve: the light curve of a run, every frame of its raw data read once
// (src/lightcurve): per frame the UTC time, the correlated flux of the long
// spacings, the total power and the antennas in use, as lightcurve.fits and
// lightcurve.ecsv, landed together.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/rundir.h"
#include "control/cli.h"
#include "control/driver.h"
#include "control/jst2fr.h"
#include "lightcurve/lightcurve.h"
#include "rawdata/tables.h"

#include "toolmain.h"

namespace {

// Turns the frames of one run into a light curve and writes it as a FITS and an ECSV file. The
// driver's check reads the run's inputs first; its parameters then open the frame reader and its
// antenna status goes to the curve maker. frameRange settles which frames are read, and the maker
// fills one shared list of rows. Both file texts are built from that list in memory, and land
// gives the files their names together before the summary is printed.
const char* kUsage = R"(usage: lumcurve [options] [RUN_DIR]

Reads every frame of the run in RUN_DIR (default .) once: the raw data, the
tracking listing and the antenna status that its lumcon34.inp names, and writes
its light curve, one row per frame, to RUN_DIR/lightcurve.fits (binary table
LIGHTCURVE) and RUN_DIR/lightcurve.ecsv, landed together (an earlier pair is
replaced):
  time         UTC (ISO 8601; in FITS also TIME, the modified Julian date)
  corr_flux    the correlated flux: the mean over the antenna pairs in use longer
               than 8 basic spacings of |C + iS| normalised by the two level words
               (correlator units: a compact source of flux F gives F)
  total_power  the mean level word of the antennas in use
  antennas     antennas in use: not out of use in the status file and, unless
               --no-health, not found dead or unlocked by the health check over
               the frame's block of 60 frames
  status       0 good; bits 1 absent, 2 bad time stamp, 4 wrong frame number,
               8 no long pair in use; such frames carry no values (nan)
Frames: those of the tracking listing's periods (a series of 600-frame files),
or every record of an event-data file.

Options:
  --first F, --last F  only frames F.. / ..F
  --out PREFIX         write PREFIX.fits and PREFIX.ecsv instead
  --no-health          keep every antenna in use in the status file
  --block N            frames per health block
  --help               this text
Exit status: 0 written, 1 the files could not be written, 2 a usage or input error.
)";

using lumtool::CommandLine;
using lumtool::UsageError;

// Bounds that were not given stay empty, so frameRange can tell them from a number and leave that
// end of the run alone.
struct CurveCommand {
  std::string dir = ".";
  std::string out;
  std::optional<int32_t> first, last;
  lum::CurveSettings settings;
};

std::optional<CurveCommand> parseOptions(int argc, char** argv) {
  CurveCommand c;
  CommandLine cl(argc, argv);
  bool haveDir = false;
  while (cl.next()) {
    const std::string& a = cl.word();
    if (cl.isHelp()) return std::nullopt;
    if (a == "--first") c.first = static_cast<int32_t>(cl.integerValue(1, INT32_MAX));
    else if (a == "--last") c.last = static_cast<int32_t>(cl.integerValue(1, INT32_MAX));
    else if (a == "--out") c.out = cl.fileValue();
    else if (a == "--no-health") c.settings.health = false;
    else if (a == "--block") c.settings.block = static_cast<int>(cl.integerValue(1, 600));
    else if (cl.isOption() || haveDir) throw UsageError("unknown option '" + a + "'");
    else {
      c.dir = a;
      haveDir = true;
    }
  }
  // The default name is resolved against RUN_DIR, and only after the loop, since the directory may
  // follow the options. A prefix given with --out is used as it stands.
  if (c.out.empty()) c.out = lum::RunDir(c.dir).resolve("lightcurve");
  return c;
}

// The frames of the run: every record of an event-data file, or the tracking
// listing's periods; narrowed by --first and --last.
std::pair<int32_t, int32_t> frameRange(const CurveCommand& c, lum::FrameReader& rd, const lum::RunParams& p) {
  // The start values are chosen so that the first period replaces both. If last is still 0 after
  // the loop, the listing held no period.
  int64_t first = INT32_MAX, last = 0;
  if (rd.eventData()) {
    first = 1;
    last = rd.eventFrames();
  } else {
    const std::string listing = lum::RunDir(c.dir).resolve(lum::trimRight(p.INFOF));
    for (const lum::TrackPeriod& t : lum::trackPeriods(listing)) {
      first = std::min<int64_t>(first, t.firstFrame);
      // Both ends count: a period with firstFrame 601 and end - start = 599 reaches frame 1200.
      // Gaps between periods lie inside the resulting range, which runs from the earliest first
      // frame to the latest last one.
      last = std::max<int64_t>(last, t.firstFrame + (t.end - t.start));
    }
    if (last == 0) throw lum::InputError("tracking listing " + listing + " holds no TRACK line: no frames to read");
  }
  // The options can narrow the range but not widen it. For a run of frames 1 to 1200, --first 1000
  // --last 5000 gives 1000 to 1200.
  if (c.first) first = std::max<int64_t>(first, *c.first);
  if (c.last) last = std::min<int64_t>(last, *c.last);
  // Catches options that miss the run, such as --first 1300 with a last frame of 1200. An empty
  // range must not go on, because summarise takes the first and last row.
  if (first > last) throw lum::InputError("no frames to read (frames " + std::to_string(first) + " to " +
                                          std::to_string(last) + ")");
  return {static_cast<int32_t>(first), static_cast<int32_t>(last)};
}

// Both files landed together; false (and a message) when they could not be.
bool land(const std::string& out, const std::string& fits, const std::string& ecsv) {
  // Both files are written and finished under their pending state before either is given its name.
  // A failure while writing thus returns before the landing step, and an earlier pair is not
  // replaced by half of a new one.
  lum::PendingFile a(out + ".fits"), b(out + ".ecsv");
  for (lum::PendingFile* f : {&a, &b}) {
    const std::string& bytes = f == &a ? fits : ecsv;
    if (!f->ok() || !f->write(bytes.data(), bytes.size()) || !f->finish()) {
      std::cerr << "lumcurve: cannot write " << f->path() << ": " << f->error() << "\n";
      return false;
    }
  }
  // The order of this list matters to the message below, where a failed index of 0 stands for the
  // FITS file.
  const lum::LandingResult r = lum::landTogether({{&a, true}, {&b, true}}, out + std::string(lum::kLandingMark));
  if (!r.ok) std::cerr << "lumcurve: cannot give " << (r.failed == 0 ? a.path() : b.path()) << " its name: " << r.error << "\n";
  return r.ok;
}

std::string fixed(double v, int decimals) {
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// Needs at least one row, as it reads the front and back of the list. A time of zero seconds
// prints a rate of 0 instead of dividing by it.
void summarise(const std::vector<lum::CurveRow>& rows, const lum::LightCurveMaker& m, double seconds) {
  std::size_t good = 0;
  for (const auto& r : rows) good += r.status == lum::kCurveGood;
  std::cout << "lumcurve: " << rows.size() << " frames (" << rows.front().frame << " to " << rows.back().frame
            << "), " << good << " good, " << rows.size() - good << " marked; "
            << fixed(seconds, 3) << " s, " << fixed(seconds > 0 ? double(rows.size()) / seconds : 0.0, 0)
            << " frames/s\n";
  // The maker's counts are indexed by antenna number less one; antennas that were left out of no
  // frame are not mentioned.
  for (int a = 1; a <= lum::kAnt; ++a)
    if (m.leftOut()[std::size_t(a - 1)] > 0)
      std::cout << "lumcurve: antenna " << lum::antennaName(a) << " left out of " << m.leftOut()[std::size_t(a - 1)]
                << " frames (found dead or unlocked)\n";
}

int run(int argc, char** argv) {
  const std::optional<CurveCommand> c = parseOptions(argc, argv);
  if (!c) {
    std::cout << kUsage;
    return 0;
  }
  lum::Driver driver(std::cerr);
  // Comes before the uses of driver.params() and driver.antennaStatus() below, which rely on the
  // inputs this check reads. If they could not be read, its last message becomes the error text.
  const lum::CheckReport report = driver.check(lum::RunDir(c->dir));
  if (!report.inputsRead)
    throw lum::InputError(report.messages.empty() ? "cannot read the run in " + c->dir : report.messages.back());
  // Declared before the reader that is handed it, so it is destroyed after the reader. Its text is
  // not printed.
  std::ostringstream readerLog;  // the type and file lines; damage is marked in the rows
  lum::FrameReader rd(driver.params().FILEHD, readerLog, lum::RunDir(c->dir));
  const auto [first, last] = frameRange(*c, rd, driver.params());
  // The clock starts once the inputs are checked and the range is known, so the printed rate
  // covers setting up the maker and reading the frames, not writing the files.
  const auto t0 = std::chrono::steady_clock::now();
  lum::LightCurveMaker maker(rd, driver.antennaStatus(), rd.eventData(), c->settings);
  std::vector<lum::CurveRow> rows;
  maker.read(first, last, rows);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  lum::CurveDescription d{c->dir, lum::trimRight(driver.params().FILEHD), rd.eventData(), c->settings.health,
                          lum::versionText()};
  // On failure land has already printed the reason, so this returns 1 with no summary that could
  // suggest a finished run.
  if (!land(c->out, lum::lightCurveFits(rows, d), lum::lightCurveEcsv(rows, d))) return 1;
  summarise(rows, maker, seconds);
  std::cout << "lumcurve: wrote " << c->out << ".fits and " << c->out << ".ecsv\n";
  return 0;
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumcurve", run, argc, argv); }
