// lumcompare: a lumcon34 run on a simulated observation against its truth: the
// solved antenna gains of every record of calib.dat and the visibilities of
// every product plane, each against the truth at its own time.
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "control/rdpar.h"
#include "control/runparams.h"
#include "synthesis/cells.h"
#include "fitsout/products.h"
#include "quicklook/quicklook.h"
#include "rawdata/tables.h"
#include "sim/simulate.h"

#include "toolmain.h"

namespace {

// Reads the truth and run parameters of one directory and prints how far the solved gains and the
// product visibilities lie from the truth. run parses the options, takes the left-out antennas
// from the truth, then has runFacts gather what the run says of itself: prefix, calibration, plane
// frames and antennas out of use. These facts and the truth go unchanged through the gain tables
// and then the visibility tables. When the truth varies in time, both halves rest on the planes'
// centre frames, so a missing frame list stops the comparison with an error instead of comparing
// at a wrong time.
const char* kUsage = R"(usage: lumcompare [options] DIR

Compares the lumcon34 run made in DIR on a simulated observation (lumsim) with
the truth file DIR/truth.txt: the solved gains and phases of every record of
DIR/calib.dat against the true ones, and every plane of the products against
the true visibilities, each at its own time (drifting gains and sources whose
flux changes are taken at the frame of the record or plane). A plane's time is
its centre frame: from the products' PLANES table, else equally spaced between
the header's STARTFRM and ENDFRM. A record is that of its plane (records and
planes must be as many), solved at the plane's last frame (per-frame
calibration) or at the middle of the calibration interval (fixed calibration).
Redundant calibration cannot see a phase gradient across the array; the
gradient alpha = arg V(1,0), beta = arg V(0,1) of the true sky is removed from
the solved phases (solved - alpha x - beta y) and put on the true visibilities
(V exp(-i(alpha u + beta v))) before they are compared. The samples of
baselines with an antenna out of use (status 1 in the run's ephemeris file, or
flagged in the truth) are 0 in the products: they are left out of the
visibility comparison, and their number is shown.

Options:
  --record N           record of calib.dat shown antenna by antenna (default: the last)
  --prefix P           product prefix inside DIR (default: from DIR/lumcon34.inp, else sim)
  --plane K            product plane shown in detail (default 1)
  --antennas A,B,...   antennas of the table (default N01,N02,N10,N28,W01,W12,W28,E01,E12,E28)
  --leave-out A,B,...  compare with the truth of a run that leaves these antennas
                       out (a simulated fault, lumcon34 --auto-flag): they count
                       as out of use, and the samples they alone give as zero
  --help               this text

Exit status: 0 compared; 1 the products are missing (gains compared only);
2 a wrong option, an unreadable file, or a truth that changes in time without
the frames needed to compare at the right times.
)";

using lumtool::CommandLine;
using lumtool::UsageError;

// An empty prefix and record 0 mean "not given". They are settled later, in runFacts and
// showGains, because the answers lie in the run's own files. The upper bounds of record and plane
// are likewise checked once calib.dat and the products have been read.
struct CompareOptions {
  std::filesystem::path dir;
  std::string prefix; // empty: from the run parameters
  int record = 0;     // 0: the last
  int plane = 1;
  std::vector<int> antennas; // indices 1..84, in the order of the table
  std::vector<int> leftOut;  // --leave-out
};

// All values travel as double, so the format may hold floating conversions alone; whole numbers
// are printed with %.0f. A format with fewer than four conversions ignores the remaining
// arguments, and text beyond 159 characters is cut.
std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

// The options of the command line; nothing when it asks for --help.
std::optional<CompareOptions> parseOptions(int argc, char** argv) {
  CompareOptions o;
  std::string names = "N01,N02,N10,N28,W01,W12,W28,E01,E12,E28";
  CommandLine cl(argc, argv);
  while (cl.next()) {
    const std::string& a = cl.word();
    if (cl.isHelp()) return std::nullopt;
    if (a == "--record") o.record = static_cast<int>(cl.integerValue(1, 1000000));
    else if (a == "--prefix") o.prefix = cl.fileValue();
    else if (a == "--plane") o.plane = static_cast<int>(cl.integerValue(1, 1000000));
    else if (a == "--antennas") names = cl.value();
    else if (a == "--leave-out") {
      // A repeated --leave-out adds to the list, whereas a repeated --antennas replaces the
      // earlier one.
      for (const std::string& n : lumtool::splitComma(cl.value())) o.leftOut.push_back(lumtool::antennaArg(a, n));
    }
    else if (cl.isOption()) throw UsageError("unknown option '" + a + "'");
    else if (o.dir.empty()) o.dir = a;
    else throw UsageError("too many arguments: '" + a + "'");
  }
  if (o.dir.empty()) throw UsageError("the directory DIR is required");
  // The names are turned into indices after the loop, so the default list and a given one pass
  // through the same check and the last --antennas wins.
  for (const std::string& n : lumtool::splitComma(names)) o.antennas.push_back(lumtool::antennaArg("--antennas", n));
  return o;
}

// What the comparison needs to know of the run besides the truth.
struct RunFacts {
  std::string prefix;           // products: DIR/prefix + "c.fits" and "s.fits"
  bool products = false;        // both exist
  lum::Calibration cal;
  int32_t imavg = 0;
  // The 0 doubles as "unknown": recordFrame refuses a fixed calibration with it when the truth
  // varies.
  int32_t calCentre = 0;        // fixed calibration in frame mode: the interval's middle; else 0
  // Element k - 1 belongs to plane k. runFacts fills the list for all planes or leaves it empty,
  // so users need to test for empty alone.
  std::vector<int32_t> centres; // the planes' centre frames; empty: unknown
  std::vector<int> outOfUse;    // antennas out of use (1..84): in the run's ephemeris file or the truth
};

// The antennas out of use: status 1 in the ephemeris file the run names, or
// flagged in the truth.
std::vector<int> antennasOutOfUse(const CompareOptions& o, const lum::RunParams* p, const lum::Truth& truth) {
  // Marks are kept by antenna number less one. Collecting marks first lets the two sources overlap
  // without listing an antenna twice.
  std::array<bool, lum::kAnt> out{};
  if (p) {
    // Joining paths this way means that an absolute INFPAR replaces DIR. A file that does not
    // exist is passed over, and the truth's flags alone then decide.
    const std::string eph = (o.dir / lum::trimRight(p->INFPAR)).string();
    if (std::filesystem::exists(eph)) {
      const lum::EphemerisParams e = lum::rdpar(eph);
      for (int a = 0; a < lum::kAnt; ++a) out[std::size_t(a)] = out[std::size_t(a)] || e.nantst[std::size_t(a)] == 1;
    }
  }
  // The truth keeps its flags by matrix element, not by antenna number, hence the conversion. The
  // first gain set speaks for the whole run.
  if (!truth.gains.empty())
    for (int e = 0; e < lum::kAnt; ++e)
      if (truth.gains.front().flag[std::size_t(e)] == 1) out[std::size_t(lum::antennaOfElement(e) - 1)] = true;
  // Walking the marks upwards gives antenna numbers in ascending order, the order in which
  // showVisibilities prints them.
  std::vector<int> r;
  for (int a = 1; a <= lum::kAnt; ++a)
    if (out[std::size_t(a - 1)]) r.push_back(a);
  return r;
}

// The samples of the baselines with an antenna out of use: the run leaves them 0.
lum::SampleMask blankedSamples(const std::vector<int>& outOfUse, int& count) {
  lum::SampleMask m{};
  // One element more than there are antennas, so that numbers 1..84 index it directly; element 0
  // stays false.
  std::array<bool, lum::kAnt + 1> out{};
  for (int a : outOfUse) out[std::size_t(a)] = true;
  for (const auto& pl : lum::uvcells::rawPlacements())
    if (out[pl.r] || out[pl.c]) m[pl.cell] = m[pl.opp] = true;
  // Counting the finished mask, not the loop's hits, counts a cell once even if several out-of-use
  // pairs mark it.
  count = int(std::count(m.begin(), m.end(), true));
  return m;
}

// Works from fallbacks to better sources: first what holds without a parameter file, then what the
// file says, then the products found under the resulting prefix. Each early exit therefore leaves
// a usable RunFacts.
RunFacts runFacts(const CompareOptions& o, const lum::Truth& truth) {
  RunFacts f;
  // A prefix from the command line wins over the one in OUTF, which in turn wins over "sim".
  f.prefix = o.prefix.empty() ? "sim" : o.prefix;
  const std::string par = (o.dir / lum::kRunParamFile).string();
  // Without a parameter file no ephemeris can be named, so this first list rests on the truth's
  // flags; it is replaced below when the file exists.
  f.outOfUse = antennasOutOfUse(o, nullptr, truth);
  if (std::filesystem::exists(par)) {
    lum::RunParams p = lum::readRunParams(par);
    f.outOfUse = antennasOutOfUse(o, &p, truth);
    lum::interpretTimes(p);
    if (o.prefix.empty() && !lum::productPrefix(lum::trimRight(p.OUTF)).empty())
      f.prefix = lum::productPrefix(lum::trimRight(p.OUTF));
    f.cal = p.calibration();
    f.imavg = p.IMAVG;
    // The sum is formed in 64 bits because two large frame numbers could overflow 32. An interval
    // of 101 to 200 gives 301 / 2 = 150.
    if (p.frameMode()) f.calCentre = int32_t((int64_t(p.NCFR1) + p.NCFR2) / 2);
  }
  const std::string pre = (o.dir / f.prefix).string();
  // A plane needs both its cosine and sine file, so one of them alone counts as no products.
  f.products = std::filesystem::exists(pre + "c.fits") && std::filesystem::exists(pre + "s.fits");
  if (!f.products) return f;
  const lum::ProductTimes t = lum::readProductTimes(pre + "c.fits");
  for (int32_t k = 1; k <= t.planes; ++k) {
    const int32_t c = lum::planeTime(t, k).frame;
    // One plane without a frame discards the whole list. A partly filled list would shift the
    // planes against their indices.
    if (c == 0) {
      f.centres.clear();
      break;
    }
    f.centres.push_back(c);
  }
  return f;
}

// Seconds of a frame after the truth's first frame.
double truthSeconds(const lum::Truth& t, double frame) { return (frame - t.firstFrame) * t.frameSeconds(); }

// The frame a record of calib.dat was solved at; 0 when the truth does not
// change in time (any frame will do). Throws InputError when it cannot be told.
int32_t recordFrame(const lum::Truth& truth, const RunFacts& f, std::size_t records, int record) {
  // This test comes before the others, so a constant truth can be compared even when neither the
  // products nor the calibration interval tell a frame.
  if (!lum::truthVaries(truth)) return 0;
  const std::string why = "the truth changes in time (drifting gains or changing sources), ";
  if (f.cal.mode == lum::CalMode::Fixed) {
    if (f.calCentre == 0) throw lum::InputError(why + "and the run gives its calibration interval in times, not frames");
    return f.calCentre;
  }
  if (f.centres.empty())
    throw lum::InputError(why + "and no product tells the planes' frames (" + f.prefix + "c.fits with STARTFRM/ENDFRM)");
  // Records carry no frame here and are matched to planes by position. With unequal counts that
  // match has no meaning, so an error is raised.
  if (f.centres.size() != records)
    throw lum::InputError(why + "and calib.dat holds " + std::to_string(records) + " records for " +
                          std::to_string(f.centres.size()) + " planes: the records' frames are unknown");
  const int32_t c = f.centres[std::size_t(record - 1)];
  // A per-frame calibration is placed at the end of the plane's averaging window: centre 100 with
  // imavg 10 gives frame 105. Otherwise the centre itself is used.
  return f.cal.perFrame() ? c + f.imavg / 2 : c;
}

void showGradient(const lum::Truth& truth, const lum::PhaseGradient& g) {
  std::cout << "phase gradient of the true sky at the first frame: alpha = arg V(1,0) = " << fmt("%.2f", g.alphaDeg)
            << " deg, beta = arg V(0,1) = " << fmt("%.2f", g.betaDeg) << " deg\n";
  // A spacing of zero or less leaves the field unknown and would spoil the division below. As an
  // example, 100 wavelengths give a field of 34.38', and alpha = 90 degrees then shifts the map by
  // a quarter of it, 8.59'.
  if (truth.spacingWavelengths > 0) {
    // The calibrated visibilities carry exp(-i(alpha u + beta v)): their map is
    // the true map shifted by (alpha, beta) / 360 of the field, 1 / b radians.
    const double field = 180.0 / 3.14159265358979 * 60.0 / truth.spacingWavelengths;
    std::cout << "  so the calibrated map is the true map shifted by " << fmt("%.2f", g.alphaDeg / 360.0 * field)
              << "' west, " << fmt("%.2f", g.betaDeg / 360.0 * field) << "' north (field "
              << fmt("%.2f", field) << "', wrapping)\n";
  }
  if (lum::truthVaries(truth)) std::cout << "  the truth changes in time: each record and plane is compared at its own frame\n";
}

// One record against the truth at its frame.
lum::GainComparison compareRecord(const lum::Truth& truth, const std::array<int16_t, 168>& rec, int32_t frame) {
  // Frame 0 comes from recordFrame for a constant truth, where the first frame serves as well as
  // another.
  const double at = frame != 0 ? frame : truth.firstFrame;
  // Gains and gradient are taken at the same moment, because a sky that changes also changes the
  // gradient to be removed from the phases.
  return lum::compareGains(lum::truthGainsAt(truth, at), rec, lum::truthGradient(truth, truthSeconds(truth, at)));
}

// The outer loop runs over the requested antennas so that the table keeps their order. An antenna
// without a row in the comparison prints nothing, and a flagged one shows a word in place of its
// phase difference.
void showRecordTable(const CompareOptions& o, const lum::GainComparison& c) {
  std::cout << "  antenna   true gain  solved gain   true phase  solved phase   difference\n";
  for (int a : o.antennas)
    for (const auto& r : c.rows)
      if (r.antenna == a) {
        std::cout << "  " << lum::antennaName(a)
                  << fmt("      %9.4f    %9.4f    %9.2f     %9.2f", r.trueGain, r.solvedGain, r.truePhaseDeg,
                         r.solvedPhaseDeg)
                  << (r.flagged ? std::string("    (flagged)") : fmt("    %+9.2f", r.phaseErrDeg)) << "\n";
      }
}

void showGains(const CompareOptions& o, const lum::Truth& truth, const RunFacts& f) {
  const std::string dump = (o.dir / "calib.dat").string();
  const auto recs = lum::readCalibDump(dump);
  // Without this stop, the default "last record" would become record 0 and index before the start
  // of the list.
  if (recs.empty()) throw lum::InputError(dump + ": no record");
  const int record = o.record == 0 ? static_cast<int>(recs.size()) : o.record;
  if (record > static_cast<int>(recs.size()))
    throw UsageError("--record: calib.dat holds " + std::to_string(recs.size()) + " records");
  std::cout << "gains: every record of calib.dat against the truth at its frame (phases in degrees, the\n"
            << "  gradient removed from the solved phase; gain ratio - 1)\n"
            << "  record     frame   phase rms   phase max    gain rms    gain max\n";
  // The summary covers each record, whichever one was chosen for the detailed table. A frame of 0
  // is shown as "all", since the truth is then the same throughout.
  for (int r = 1; r <= static_cast<int>(recs.size()); ++r) {
    const int32_t frame = recordFrame(truth, f, recs.size(), r);
    const lum::GainComparison c = compareRecord(truth, recs[std::size_t(r - 1)], frame);
    std::cout << fmt("  %6.0f", r) << (frame != 0 ? fmt("  %8.0f", frame) : std::string("       all"))
              << fmt("  %10.2f  %10.2f  %10.4f  %10.4f", c.rmsPhaseErrDeg, c.maxPhaseErrDeg, c.rmsGainErr,
                     c.maxGainErr)
              << "\n";
  }
  // The chosen record is compared afresh by the same path as its summary line, so the two agree.
  const int32_t frame = recordFrame(truth, f, recs.size(), record);
  const lum::GainComparison c = compareRecord(truth, recs[std::size_t(record - 1)], frame);
  std::cout << "gains: calib.dat record " << record << " of " << recs.size() << " against the truth"
            << (frame != 0 ? " at frame " + std::to_string(frame) : std::string()) << "\n";
  showRecordTable(o, c);
  std::cout << "  all antennas in use: phase difference rms " << fmt("%.2f", c.rmsPhaseErrDeg) << " max "
            << fmt("%.2f", c.maxPhaseErrDeg) << " deg; gain ratio - 1 rms " << fmt("%.4f", c.rmsGainErr)
            << " max " << fmt("%.4f", c.maxGainErr) << "\n";
}

// One plane against the truth at its centre frame, with the gradient put on
// the truth and without.
struct PlaneResult {
  // Stays 0 when the planes' frames are unknown, which the table prints as "?"; comparePlane
  // allows that for a constant truth alone.
  int32_t frame = 0;
  lum::VisComparison with, raw;
};
// Reads the plane once and compares it twice at the same time and with the same mask, so the two
// results differ by the gradient alone. The plane number counts from 1 and must lie within the
// products; showVisibilities sees to that.
PlaneResult comparePlane(const std::string& pre, const lum::Truth& truth, const RunFacts& f, int plane,
                         const lum::SampleMask& leaveOut) {
  PlaneResult r;
  if (lum::truthVaries(truth) && f.centres.empty())
    throw lum::InputError("the truth changes in time and " + pre + "c.fits does not tell its planes' frames "
                          "(no STARTFRM/ENDFRM, no PLANES table)");
  if (!f.centres.empty()) r.frame = f.centres[std::size_t(plane - 1)];
  // A constant truth is evaluated at time 0. Converting an unknown frame 0 would instead give a
  // time before the first frame.
  const double t = lum::truthVaries(truth) ? truthSeconds(truth, r.frame) : 0.0;
  const lum::UvPlane p = lum::readProductPlane(pre, plane);
  r.with = lum::compareVisibilities(p, truth, lum::truthGradient(truth, t), t, &leaveOut);
  r.raw = lum::compareVisibilities(p, truth, lum::PhaseGradient{}, t, &leaveOut);
  return r;
}

// "3134 samples", or "3020 of 3134 samples" when some are left out.
std::string sampleCount(int compared) {
  // With 114 samples left out, compared is 3134 - 114 = 3020 and the text reads "3020 of 3134
  // samples"; with none left out the first number is dropped.
  constexpr int kAll = lum::kPlaneSize - 1;  // every sample but the origin
  return (compared == kAll ? "" : std::to_string(compared) + " of ") + std::to_string(kAll) + " samples";
}

// Every product plane against the truth; false when the products are missing.
// The samples of baselines with an antenna out of use, which the run leaves 0,
// are left out (and counted).
bool showVisibilities(const CompareOptions& o, const lum::Truth& truth, const RunFacts& f) {
  const std::string pre = (o.dir / f.prefix).string();
  if (!f.products) {
    std::cout << "visibilities: not compared: " << pre << "c.fits or " << pre << "s.fits does not exist"
              << (o.prefix.empty() ? " (--prefix names other products)" : "") << "\n";
    return false;
  }
  const int planes = lum::readProductTimes(pre + "c.fits").planes;
  // Checked before the plane table is printed, and before comparePlane uses the number as an index
  // into the centres.
  if (o.plane > planes) throw UsageError("--plane: " + f.prefix + "c.fits holds " + std::to_string(planes) + " planes");
  int blanked = 0;
  const lum::SampleMask leaveOut = blankedSamples(f.outOfUse, blanked);
  // The 1 taken off is the origin, which is not compared; the blanked cells come off besides.
  const std::string samples = sampleCount(lum::kPlaneSize - 1 - blanked);
  std::cout << "visibilities: every plane against the true sky at its frame (" << samples << ", correlator units)\n";
  if (blanked > 0) {
    std::cout << "  left out: the " << blanked << " samples of baselines with an antenna out of use (";
    for (std::size_t i = 0; i < f.outOfUse.size(); ++i) std::cout << (i ? ", " : "") << lum::antennaName(f.outOfUse[i]);
    std::cout << "), which the run sets to 0\n";
  }
  std::cout << "   plane     frame  rms true  rms diff  rms diff, no gradient\n";
  for (int k = 1; k <= planes; ++k) {
    const PlaneResult r = comparePlane(pre, truth, f, k, leaveOut);
    std::cout << fmt("  %6.0f", k) << (r.frame != 0 ? fmt("  %8.0f", r.frame) : std::string("         ?"))
              << fmt("  %8.2f  %8.2f  %8.2f", r.with.rmsExpected, r.with.rmsResidual, r.raw.rmsResidual) << "\n";
  }
  // Reads the chosen plane again for the detailed figures, as the loop above keeps no results.
  const PlaneResult r = comparePlane(pre, truth, f, o.plane, leaveOut);
  std::cout << "visibilities: plane " << o.plane << " of " << f.prefix << "c.fits/" << f.prefix
            << "s.fits against the true sky (" << samples << ", correlator units)\n";
  std::cout << "  rms of the true visibilities                         " << fmt("%10.2f", r.with.rmsExpected) << "\n";
  std::cout << "  rms difference, gradient put on the truth            " << fmt("%10.2f", r.with.rmsResidual)
            << "   (max " << fmt("%.2f", r.with.maxResidual) << ")\n";
  std::cout << "  rms difference, truth as it is                       " << fmt("%10.2f", r.raw.rmsResidual)
            << "\n";
  // True means that the comparison took place, however large the differences are; the exit status
  // is no verdict on agreement.
  return true;
}

int run(int argc, char** argv) {
  const std::optional<CompareOptions> o = parseOptions(argc, argv);
  if (!o) {
    std::cout << kUsage;
    return 0;
  }
  lum::Truth truth = lum::readTruth((o->dir / lum::kSimTruthFile).string());
  // Must come before runFacts, which reads the truth's flags to list the antennas out of use, and
  // before the gradient and gains are computed from the truth.
  if (!o->leftOut.empty()) lum::leaveOut(truth, o->leftOut);
  const RunFacts f = runFacts(*o, truth);
  showGradient(truth, lum::truthGradient(truth));
  showGains(*o, truth, f);
  // The gains are already printed by now, so missing products cost the second half of the output
  // and turn the exit status to 1.
  return showVisibilities(*o, truth, f) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumcompare", run, argc, argv); }
