/*
 * Runs one conversion from input files to landed products: inputs are read, times resolved into a
 * plan, refusals tested, locks taken, images processed and files written, in that order. The plan
 * and options are members shared by the landing and image stages, which is why each run resets
 * them first. A step that fails in a handled way reports on the output stream and returns false,
 * which ends in kExitHandled or reaches finishRun as a failed run. The dry run goes through the
 * same reset, resolve and refused steps.
 */
#include "control/driver.h"

#include <sys/stat.h>

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "control/cli.h"
#include "control/fixcol.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/format.h"

namespace lum {

namespace {

// The first 19 lines of the run file as they stand, for the products' history.
std::vector<std::string> runFileLines(const std::string& path) {
  // The size is tested before next, so no line beyond the 19th is read; a shorter file gives fewer
  // lines.
  LineSource src(path);
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < 19 && src.next(line)) lines.push_back(line);
  return lines;
}

// Whether two names are one entry of one directory (the same last component in
// the same directory, however the directories are spelt).
bool sameEntry(const std::string& a, const std::string& b) {
  // Splits into directory and last component: "a/b" gives "a" and "b", "/b" gives "/" and "b", and
  // a bare "b" gives "." and "b".
  auto split = [](const std::string& p) {
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::make_pair(std::string("."), p);
    return std::make_pair(slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1));
  };
  const auto [dirA, baseA] = split(a);
  const auto [dirB, baseB] = split(b);
  if (baseA != baseB) return false;
  struct stat sa {}, sb {};
  // The directories are compared, not the files, so neither file has to exist yet. If a directory
  // cannot be examined, only its spelling is left to compare.
  if (::stat(dirA.c_str(), &sa) != 0 || ::stat(dirB.c_str(), &sb) != 0) return dirA == dirB;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

// inputs_, opt_ and plan_ are declared before landing_ and images_ in the class, so they are
// constructed before being handed over here; keep that order.
Driver::Driver(std::ostream& warn)
    : warn_(warn), inputs_(warn), landing_(inputs_, plan_, opt_, warn), images_(inputs_, plan_, opt_, warn) {}

Driver::~Driver() { landing_.discardDump(); }

// The thread count is set at once, not only by planRun, because the JSON check prints it even when
// the inputs fail before a plan is made.
void Driver::startAfresh(const RunDir& dir, const RunOptions& opt) {
  landing_.startAfresh();
  images_.startAfresh();
  inputs_.startAfresh(dir);
  opt_ = opt;
  plan_ = RunPlan{};
  plan_.threads = resolveThreads(opt.threads);
  desc_ = ProductDescription{};
}

// The || chain fixes the order: resolve fills the plan that the later steps use, and the first
// failure skips the rest.
int Driver::run(const RunDir& dir, std::ostream& out, const RunOptions& opt) {
  startAfresh(dir, opt);
  readInputs();
  // The products' existence is looked at under their lock, once a landing that a
  // killed run left has been finished or undone.
  if (!resolve(out) || refused(out, false) || !landing_.takeLocks(out) || landing_.refusedForProducts(out))
    return kExitHandled;
  printRunReport(params(), out);
  if (!landing_.openDump(out)) return kExitHandled;
  announceLimit(plan_, out);
  warnIfCapped();
  images_.buildStages(out);
  // The && chain skips the image loop after a failed calibration, and the writing after a failed
  // loop; finishRun is still told the outcome through ok.
  const bool ok = images_.singleCalibration(out) &&
                  images_.imageLoop(out, landing_, opt_.describe ? &desc_ : nullptr) && writeProducts(out);
  stopIfAsked();
  return landing_.finishRun(ok, images_.stored(), out);
}

void Driver::readInputs() {
  inputs_.readRunFile();
  readEphemeris();
}

// Kept apart from readInputs so that check can record that the run file was read before the
// ephemeris file gets its chance to fail.
void Driver::readEphemeris() {
  inputs_.readEphemeris();
  if (opt_.describe) {
    desc_.runFileLines = runFileLines(runDir().resolve(kRunParamFile));
    desc_.mode = params().calibration().mode;
    desc_.version = versionText();
    desc_.flagged = opt_.autoFlag;
    // Alignment is recorded only for per-frame calibration, even if the option was given with a
    // single one.
    desc_.gradientAligned = opt_.alignGradient && params().calibration().perFrame();
  }
}

// On false the plan stays as startAfresh left it, with nothing but its thread count set.
bool Driver::resolve(std::ostream& out) {
  if (!inputs_.resolveTimes(out)) return false;
  plan_ = planRun(params(), runDir(), opt_.threads);
  return true;
}

// Only the first matching refusal is reported. Equal first and last frames pass, as a window of
// one frame. Both run and check pass false for products, since they look at existing products
// later, after the locks.
bool Driver::refused(std::ostream& out, bool products) {
  if (params().IMINC <= 0) {
    out << " Run refused: image increment must be 1 frame or more, IMINC =" << fmtInt(params().IMINC, 6)
        << '\n';
  } else if (params().IMAVG < 0) {
    out << " Run refused: image averaging time must not be negative, IMAVG ="
        << fmtInt(params().IMAVG, 6) << '\n';
  } else if (params().NDFR2 < params().NDFR1) {
    out << " Run refused: data end precedes data start, frames" << fmtInt(params().NDFR1, 8) << " to"
        << fmtInt(params().NDFR2, 8) << '\n';
  } else if (params().fixcOn() && params().NCFR2 < params().NCFR1) {
    out << " Run refused: calibration end precedes calibration start, frames"
        << fmtInt(params().NCFR1, 8) << " to" << fmtInt(params().NCFR2, 8) << '\n';
  } else if (!params().fixcOn() && params().IBOX == 0) {
    out << " Run refused: smoothing interval 0 needs the single calibration (FIXC YES)\n";
  } else if (!params().skpoOn() && params().dmpcOn() &&
             sameEntry(runDir().resolve(plan_.productPrefix), runDir().resolve(kDumpFile))) {
    out << " Run refused: the output prefix " << plan_.productPrefix
        << " is a product name that is the dump file " << kDumpFile
        << " (their files and locks would collide): choose another prefix\n";
  } else {
    return products && landing_.refusedForProducts(out);
  }
  return true;
}

// Called after refused, so IMINC is at least 1. With the last image centred on frame 6000 and
// IMINC 10, the advice is to start at 6010; the sum is taken in 64 bits so that it cannot overflow
// near the top of the frame range.
void Driver::warnIfCapped() const {
  const int64_t requested = plan_.imagesRequested;
  if (requested <= plan_.images) return;
  const int32_t last = plan_.lastCentre;
  const int images = plan_.images;
  const std::string t = frameTime(params(), runDir(), last);
  warn_ << "lumcon34: warning: " << runDir().resolve(kRunParamFile) << ": lines 8-9: the request of "
        << requested << " images is cut to " << images << ": the last image is centred on frame "
        << last << (t.empty() ? "" : " (" + t + ")") << "; a run starting at frame "
        << int64_t(last) + params().IMINC << " converts the rest\n";
}

// Skipped products count as success, so a run wanted only for calib.dat can still finish well,
// whereas no stored image makes the run fail.
bool Driver::writeProducts(std::ostream& out) {
  if (params().skpoOn()) return true;
  if (images_.stored() == 0) {
    out << " No image could be made: no FITS files written\n";
    return false;
  }
  stopIfAsked();
  if (opt_.describe) desc_.made = utcToday();
  return landing_.writeProducts(out, images_.store(), images_.firstLast(), images_.lastFrame(),
                               opt_.describe ? &desc_ : nullptr);
}

} // namespace lum
