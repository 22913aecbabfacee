#include "control/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calib/rdcl34.h"
#include "control/cli.h"
#include "control/fixcol.h"
#include "control/imageloop.h"
#include "control/jst2fr.h"
#include "control/rdpar.h"
#include "control/stages.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/landing.h"
#include "common/packedtime.h"
#include "common/format.h"
#include "common/text.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "synthesis/suv34.h"

namespace lum {

namespace {

constexpr std::size_t kNameColumn = 33;  // the run file's values start in column 33

// The first 19 lines of the run file as they stand, for the products' history.
std::vector<std::string> runFileLines(const std::string& path) {
  LineSource src(path);
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < 19 && src.next(line)) lines.push_back(line);
  return lines;
}

constexpr int32_t kEventFrameMs = 50;  // one frame of event data

// "hh:mm:ss.mmm" of a millisecond of the day.
std::string clockText(int32_t ms) {
  return zeroFilled(ms / 3600000, 2) + ":" + zeroFilled(ms / 60000 % 60, 2) + ":" +
         zeroFilled(ms / 1000 % 60, 2) + "." + zeroFilled(ms % 1000, 3);
}

// Whether two names are one entry of one directory (the same last component in
// the same directory, however the directories are spelt).
bool sameEntry(const std::string& a, const std::string& b) {
  auto split = [](const std::string& p) {
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::make_pair(std::string("."), p);
    return std::make_pair(slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1));
  };
  const auto [dirA, baseA] = split(a);
  const auto [dirB, baseB] = split(b);
  if (baseA != baseB) return false;
  struct stat sa {}, sb {};
  if (::stat(dirA.c_str(), &sa) != 0 || ::stat(dirB.c_str(), &sb) != 0) return dirA == dirB;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A name the run will open or make, from line `line` of the run file: refused
// when it holds a byte no such name may hold (common/text.h), before any file is
// opened, so that no name ever reaches the system cut short at a NUL.
void refuseUnusableName(const std::string& runFile, int line, const char* what,
                        std::string_view name) {
  const std::size_t at = firstUnusableByte(name);
  if (at == std::string_view::npos) return;
  const std::string bad = escapedText(name.substr(at, 1));
  throw InputError(runFile + ": line " + std::to_string(line) + ", column " +
                   std::to_string(kNameColumn + at) + ": the " + what + " '" +
                   escapedText(name) + "' holds the byte " + bad +
                   ", which no file name of a run may hold");
}

// The landing's record could not be written (a full disk): nothing was replaced.
std::string recordNotWritten(const std::string& record, const std::string& why) {
  return " Cannot write the landing record " + record + ": " + why +
         ": no product and no calib.dat of this run were given their names\n";
}

} // namespace

Driver::Driver(std::ostream& warn)
    : warn_(warn),
      // Not cleared here: the synthesis clears a grid the first time it sees it, and
      // the image loop writes every plane of the run (zeros for a skipped image)
      // before the writer reads it; so only the memory a run uses is touched, by
      // the thread that uses it.
      gridA_(std::make_unique_for_overwrite<UvGrid>()),
      gridB_(std::make_unique_for_overwrite<UvGrid>()),
      store_(std::make_unique_for_overwrite<ProductStore>()) {}

Driver::~Driver() { discardDump(); }

void Driver::discardDump() { dump_.reset(); }

void Driver::startAfresh(const RunDir& dir, const RunOptions& opt) {
  discardDump();
  writer_.reset();
  productLock_.reset();
  dumpLock_.reset();
  st_.reset();
  dir_ = dir;
  opt_ = opt;
  plan_ = RunPlan{};
  plan_.threads = resolveThreads(opt.threads);
  stored_ = silentImages_ = 0;
  healthLog_ = HealthLog{};
  junctionImages_ = 0;
  junctionFirst_.clear();
  junctionLast_.clear();
  lastFrame_ = FrameValues{};
  firstLast_ = FirstLastValues{};
  desc_ = ProductDescription{};
}

int Driver::run(const RunDir& dir, std::ostream& out, const RunOptions& opt) {
  startAfresh(dir, opt);
  readInputs();
  // The products' existence is looked at under their lock, once a landing that a
  // killed run left has been finished or undone.
  if (!resolve(out) || refused(out, false) || !takeLocks(out) || refusedForProducts(out))
    return kExitHandled;
  printRunReport(params_, out);
  if (!openDump(out)) return kExitHandled;
  announceLimit(plan_, out);
  warnIfCapped();
  buildStages(out);
  const bool ok = singleCalibration(out) && imageLoop(out) && writeProducts(out);
  stopIfAsked();
  return finishRun(ok, out);
}

bool Driver::takeLocks(std::ostream& out) {
  // A second run with the same products (or the same calib.dat) is refused at
  // once; holding the lock also proves that the temporary files an earlier run
  // left of those names have no owner any more.
  if (!params_.skpoOn() && !takeProductLock(out)) return false;
  if (params_.dmpcOn() && !takeDumpLock(out)) return false;
  // A landing a killed run left is finished or undone before anything else.
  if (!params_.skpoOn() && !finishLeftLanding(productJournal(), out)) return false;
  if (params_.dmpcOn() && !finishLeftLanding(dumpJournal(), out)) return false;
  removeLitter();
  return true;
}

bool Driver::takeProductLock(std::ostream& out) {
  productLock_ = std::make_unique<RunLock>(dir_.resolve(plan_.productPrefix));
  if (productLock_->held()) return true;
  if (productLock_->busy())
    out << " Run refused: another run writes the products " << productNames()[0] << " and "
        << productNames()[1] << " (lock " << productLock_->lockPath() << ")\n";
  else
    out << " Run refused: the products " << productNames()[0] << " and " << productNames()[1]
        << " cannot be written: " << productLock_->lockPath() << ": " << productLock_->error() << '\n';
  return false;
}

bool Driver::takeDumpLock(std::ostream& out) {
  dumpLock_ = std::make_unique<RunLock>(dir_.resolve(kDumpFile));
  if (dumpLock_->held()) return true;
  if (dumpLock_->busy())
    out << " Run refused: another run writes " << kDumpFile << " (lock " << dumpLock_->lockPath() << ")\n";
  else
    out << " Cannot open " << kDumpFile << " for writing: " << dumpLock_->lockPath() << ": "
        << dumpLock_->error() << '\n';
  return false;
}

std::vector<std::string> Driver::ownLandingNames(const std::string& record) const {
  // The products' record may name the products and calib.dat, calib.dat's own only calib.dat.
  const std::string folder = parentOf(record);
  std::vector<std::string> own;
  if (record == productJournal())
    for (const std::string& name : productNames()) own.push_back(nameInFolder(folder, dir_.resolve(name)));
  own.push_back(nameInFolder(folder, dir_.resolve(kDumpFile)));
  return own;
}

LandingJudgement Driver::judgeLeftLanding(const std::string& record, std::ostream& out,
                                          bool checking) const {
  LandingJudgement j = judgeLanding(record, ownLandingNames(record));
  if (j.action == LandingAction::Refuse)
    out << " Run refused: the landing record " << record << ' ' << j.why
        << ": nothing was touched; once the files are as they should be, remove the record\n";
  if (checking && (j.action == LandingAction::Back || j.action == LandingAction::Forward))
    out << " Check: landing record " << record << " left by a killed run: "
        << (j.action == LandingAction::Back ? "the run puts the earlier set back first"
                                            : "the run keeps the new set and removes the old files first")
        << '\n';
  return j;
}

bool Driver::finishLeftLanding(const std::string& record, std::ostream& out) {
  const LandingJudgement j = judgeLeftLanding(record, out, false);
  if (j.action == LandingAction::Refuse) return false;
  if (j.action == LandingAction::None) return true;
  // calib.dat named while this run does not write it: held under its lock meanwhile.
  std::unique_ptr<RunLock> calibLock;
  const std::string calib = ownLandingNames(record).back();
  const bool namesCalib = std::any_of(j.entries.begin(), j.entries.end(),
                                      [&](const LandingEntry& e) { return e.name == calib; });
  if (namesCalib && !dumpLock_) {
    calibLock = std::make_unique<RunLock>(dir_.resolve(kDumpFile));
    if (!calibLock->held()) {
      out << " Run refused: the landing record " << record << " names " << kDumpFile
          << ", which another run writes now (lock " << calibLock->lockPath() << "): run again later\n";
      return false;
    }
  }
  finishLanding(record, j);
  out << " Landing record " << record << " left by a killed run: "
      << (j.action == LandingAction::Back ? "the earlier set put back"
                                          : "the new set kept, the old files removed")
      << '\n';
  if (calibLock) {
    // What the killed run left of calib.dat goes while its lock is held.
    removeStaleTemporaries(dir_.resolve(kDumpFile));
    removeEmptyHiddenNames(dir_.resolve(kDumpFile));
  }
  return true;
}

void Driver::removeLitter() const {
  // What killed runs left of these names: temporary files (also of the records) and
  // the empty files that reserved hidden names.
  if (!params_.skpoOn()) {
    for (const std::string& name : productNames()) {
      removeStaleTemporaries(dir_.resolve(name));
      removeEmptyHiddenNames(dir_.resolve(name));
    }
    removeStaleTemporaries(productJournal());
  }
  if (params_.dmpcOn()) {
    removeStaleTemporaries(dir_.resolve(kDumpFile));
    removeEmptyHiddenNames(dir_.resolve(kDumpFile));
    removeStaleTemporaries(dumpJournal());
  }
}

int Driver::finishRun(bool ok, std::ostream& out) {
  // The dump and the products on disk always come from the same run: the products
  // and calib.dat land together, all of them or none (a run without products
  // replaces calib.dat alone), and never for a run that stored no image.
  if (!ok || stored_ == 0) {
    discardDump();
    return ok ? kExitOk : kExitHandled;
  }
  if (!writer_) return commitDump(out) ? kExitOk : kExitHandled;
  if (dump_ && !dump_->finish()) {
    out << " Cannot write " << kDumpFile << ": " << dump_->error() << '\n';
    discardDump();
    return kExitHandled;
  }
  if (!writer_->commit(opt_.overwrite, dump_.get())) {
    if (writer_->recordFailed()) {
      out << recordNotWritten(writer_->failedProduct(), writer_->failedReason());
    } else if (writer_->dumpFailed()) {
      out << " Cannot write " << kDumpFile << ": " << writer_->failedReason() << '\n';
    } else {
      out << " FITS product " << writer_->failedProduct() << " not written";
      if (!writer_->failedReason().empty()) out << ": " << writer_->failedReason();
      out << '\n';
    }
    discardDump();
    return kExitHandled;
  }
  discardDump();
  return writer_->keywordFailures() > 0 ? kExitHandled : kExitOk;
}

void Driver::readInputs() {
  readRunFile();
  readEphemeris();
}

void Driver::readRunFile() {
  params_ = readRunParams(dir_.resolve(kRunParamFile));
  for (const std::string& w : params_.warnings) warn_ << "lumcon34: warning: " << w << '\n';
  refuseUnusableNames();
}

void Driver::readEphemeris() {
  const EphemerisParams e = rdpar(dir_.resolve(trimRight(params_.INFPAR)));
  if (!e.warning.empty()) warn_ << "lumcon34: warning: " << e.warning << '\n';
  ephemeris_ = e.eph;
  antennaStatus_ = e.nantst;
  if (opt_.describe) {
    desc_.runFileLines = runFileLines(dir_.resolve(kRunParamFile));
    desc_.mode = params_.calibration().mode;
    desc_.version = versionText();
    desc_.flagged = opt_.autoFlag;
    desc_.gradientAligned = opt_.alignGradient && params_.calibration().perFrame();
  }
}

void Driver::refuseUnusableNames() const {
  const std::string runFile = dir_.resolve(kRunParamFile);
  refuseUnusableName(runFile, 3, "raw data name", trimRight(params_.FILEHD));
  refuseUnusableName(runFile, 4, "ephemeris file name", trimRight(params_.INFPAR));
  if (!params_.frameMode()) refuseUnusableName(runFile, 5, "tracking listing name", trimRight(params_.INFOF));
  if (!params_.skpoOn()) refuseUnusableName(runFile, 7, "output prefix", productPrefix(params_.OUTF));
}

bool Driver::resolveTimes(std::ostream& out) {
  interpretTimes(params_);
  if (params_.frameMode()) return true;
  if (const std::string event = eventFile(); !event.empty()) return resolveEventTimes(out, event);
  struct Lookup {
    int32_t h, m, s;
    int32_t& frame;
  };
  Lookup lookups[4] = {{params_.IHS, params_.IMS, params_.ISS, params_.NDFR1},
                       {params_.IHE, params_.IME, params_.ISE, params_.NDFR2},
                       {params_.JHS, params_.JMS, params_.JSS, params_.NCFR1},
                       {params_.JHE, params_.JME, params_.JSE, params_.NCFR2}};
  const std::string listing = dir_.resolve(trimRight(params_.INFOF));
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<int32_t> frame;
    if (params_.timeValid[i]) frame = jst2fr(lookups[i].h, lookups[i].m, lookups[i].s, listing);
    if (!frame) {
      out << " Bad time range specified - no frame found \n";
      out << " istat =" << fmtInt(1, 8) << '\n';
      warn_ << "lumcon34: " << timeNotCovered(params_, int(i), dir_.resolve(kRunParamFile), listing) << '\n';
      return false;
    }
    lookups[i].frame = *frame;
  }
  return true;
}

bool Driver::resolve(std::ostream& out) {
  if (!resolveTimes(out)) return false;
  plan_ = planRun(params_, dir_, opt_.threads);
  return true;
}

std::string Driver::eventFile() const {
  // As the frame reader decides: only an existing regular file is event data.
  const std::string event = trimRight(params_.FILEHD);
  struct stat sb {};
  if (event.empty() || ::stat(dir_.resolve(event).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
    return "";
  return event;
}

std::string Driver::eventSpan(const std::string& event, int32_t& firstMs, int32_t& frames) const {
  struct stat sb {};
  if (::stat(dir_.resolve(event).c_str(), &sb) != 0) return std::strerror(errno);
  frames = int32_t(std::min<int64_t>(sb.st_size / kRecordBytes, INT32_MAX));
  if (frames == 0) return "it holds no whole frame";
  std::ostringstream quiet;  // the reader's own messages: the stamps are judged here
  FrameReader reader(params_.FILEHD, quiet, dir_);
  int32_t ms[2] = {0, 0};
  const int32_t at[2] = {1, frames};
  for (int i = 0; i < 2; ++i) {
    const FrameStamp& st = reader.rdfrm34Raw(at[i]);
    if (decodeTimeStamp(st.frmhd).bad)
      return "the time stamp of frame " + std::to_string(at[i]) + " is damaged";
    ms[i] = packedToMs(st.msjst);
  }
  if (int64_t(ms[1]) - ms[0] != int64_t(frames - 1) * kEventFrameMs)
    return "frame " + std::to_string(frames) + " is stamped " + clockText(ms[1]) +
           ", not 50 ms a frame after frame 1 (" + clockText(ms[0]) + ")";
  firstMs = ms[0];
  return "";
}

bool Driver::resolveEventTimes(std::ostream& out, const std::string& event) {
  // The tracking listing counts one frame a second, an event frame lasts 50 ms: the
  // times become frames from the event file's own stamps, frame k starting at frame
  // 1's stamp + (k - 1) x 50 ms (which the last frame's stamp confirms).
  int32_t firstMs = 0, frames = 0;
  if (const std::string why = eventSpan(event, firstMs, frames); !why.empty()) {
    out << " Run refused: the times cannot be turned into frames of the event-data file "
        << event << ": " << why << "; give frames (1 to " << frames << ") in frame mode\n";
    return false;
  }
  const int32_t t[4][3] = {{params_.IHS, params_.IMS, params_.ISS}, {params_.IHE, params_.IME, params_.ISE},
                           {params_.JHS, params_.JMS, params_.JSS}, {params_.JHE, params_.JME, params_.JSE}};
  int32_t* frame[4] = {&params_.NDFR1, &params_.NDFR2, &params_.NCFR1, &params_.NCFR2};
  const int64_t endMs = firstMs + int64_t(frames) * kEventFrameMs;
  for (int i = 0; i < 4; ++i) {
    const int64_t ms = (int64_t(t[i][0]) * 3600 + t[i][1] * 60 + t[i][2]) * 1000;
    if (!params_.timeValid[i] || t[i][1] > 59 || t[i][2] > 59 || ms < firstMs || ms >= endMs) {
      out << " Bad time range specified - no frame found \n";
      out << " the event-data file " << event << " covers " << clockText(firstMs) << " to "
          << clockText(int32_t(endMs)) << " JST, frames 1 to " << frames << '\n';
      out << " istat =" << fmtInt(1, 8) << '\n';
      return false;
    }
    *frame[i] = int32_t(1 + (ms - firstMs) / kEventFrameMs);
  }
  out << " Event data: times turned into frames from the stamps of " << event << " (frame 1 at "
      << clockText(firstMs) << " JST, 50 ms a frame): data frames " << params_.NDFR1 << " to "
      << params_.NDFR2 << ", calibration frames " << params_.NCFR1 << " to " << params_.NCFR2 << '\n';
  return true;
}

bool Driver::refused(std::ostream& out, bool products) {
  if (params_.IMINC <= 0) {
    out << " Run refused: image increment must be 1 frame or more, IMINC =" << fmtInt(params_.IMINC, 6)
        << '\n';
  } else if (params_.IMAVG < 0) {
    out << " Run refused: image averaging time must not be negative, IMAVG ="
        << fmtInt(params_.IMAVG, 6) << '\n';
  } else if (params_.NDFR2 < params_.NDFR1) {
    out << " Run refused: data end precedes data start, frames" << fmtInt(params_.NDFR1, 8) << " to"
        << fmtInt(params_.NDFR2, 8) << '\n';
  } else if (params_.fixcOn() && params_.NCFR2 < params_.NCFR1) {
    out << " Run refused: calibration end precedes calibration start, frames"
        << fmtInt(params_.NCFR1, 8) << " to" << fmtInt(params_.NCFR2, 8) << '\n';
  } else if (!params_.fixcOn() && params_.IBOX == 0) {
    out << " Run refused: smoothing interval 0 needs the single calibration (FIXC YES)\n";
  } else if (!params_.skpoOn() && params_.dmpcOn() &&
             sameEntry(dir_.resolve(plan_.productPrefix), dir_.resolve(kDumpFile))) {
    out << " Run refused: the output prefix " << plan_.productPrefix
        << " is a product name that is the dump file " << kDumpFile
        << " (their files and locks would collide): choose another prefix\n";
  } else {
    return products && refusedForProducts(out);
  }
  return true;
}

std::array<std::string, 2> Driver::productNames() const {
  // From the run file alone (the plan's productPrefix is the same): known once it is read.
  const std::string prefix = productPrefix(params_.OUTF);
  return {prefix + "c.fits", prefix + "s.fits"};
}

bool Driver::refusedForProducts(std::ostream& out, const LandingJudgement* landing) {
  // Found now, before any frame is processed and before calib.dat is touched.
  if (params_.skpoOn()) return false;
  const std::array<std::string, 2> names = productNames();
  const std::string folder = parentOf(productJournal());
  bool exists[2];
  for (int i = 0; i < 2; ++i) {
    struct stat sb {};
    exists[i] = ::lstat(dir_.resolve(names[i]).c_str(), &sb) == 0;
    if (landing != nullptr)
      exists[i] = landing->holdsAfter(nameInFolder(folder, dir_.resolve(names[i])), exists[i]);
    if (exists[i] && S_ISDIR(sb.st_mode)) {
      // No file replaces a directory: the landing would fail after all the work.
      out << " Run refused: the product " << names[i] << " cannot be written: it is a directory\n";
      return true;
    }
  }
  if (opt_.overwrite || (!exists[0] && !exists[1])) return false;
  if (exists[0] && exists[1]) {
    out << " Run refused: the products " << names[0] << " and " << names[1]
        << " exist (--overwrite replaces them)\n";
  } else {
    const int have = exists[0] ? 0 : 1;
    out << " Run refused: incomplete pair of products: " << names[have] << " exists without "
        << names[1 - have] << " (remove it, or --overwrite)\n";
  }
  return true;
}

bool Driver::openDump(std::ostream& out) {
  if (!params_.dmpcOn()) return true;
  // The records go to a new file beside calib.dat that replaces it when the run
  // ends with its products. An existing calib.dat that is not a writable regular
  // file is refused now (opened without blocking: a FIFO never stalls the run).
  const std::string dump = dir_.resolve(kDumpFile);
  const int fd = ::open(dump.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    out << " Cannot open " << kDumpFile << " for writing: " << std::strerror(errno) << '\n';
    return false;
  }
  if (fd >= 0) {
    struct stat sb {};
    const bool regular = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    ::close(fd);
    if (!regular) {
      out << " Cannot open " << kDumpFile << " for writing: not a regular file\n";
      return false;
    }
  }
  dump_ = std::make_unique<PendingFile>(dump);
  if (!dump_->ok()) {
    out << " Cannot open " << kDumpFile << " for writing: " << dump_->error() << '\n';
    discardDump();
    return false;
  }
  return true;
}

void Driver::warnIfCapped() const {
  const int64_t requested = plan_.imagesRequested;
  if (requested <= plan_.images) return;
  const int32_t last = plan_.lastCentre;
  const int images = plan_.images;
  const std::string t = frameTime(params_, dir_, last);
  warn_ << "lumcon34: warning: " << dir_.resolve(kRunParamFile) << ": lines 8-9: the request of "
        << requested << " images is cut to " << images << ": the last image is centred on frame "
        << last << (t.empty() ? "" : " (" + t + ")") << "; a run starting at frame "
        << int64_t(last) + params_.IMINC << " converts the rest\n";
}

void Driver::buildStages(std::ostream& out) {
  st_ = std::make_unique<Stages>(params_, dir_, antennaStatus_, out, opt_.describe,
                                 plan_.threads);
  st_->synthesizer.leaveOutUnhealthy(opt_.autoFlag);
  st_->synthesizer.alignGradient(opt_.alignGradient);
}

// The antennas unhealthy in the calibration interval: bad in one of its frames, or
// (those its frames could not judge one by one) found in the interval as one block;
// with the single solution's fit, the residual test.
HealthResult Driver::judgeCalibrationFrames(FrameReader& reader, SpanHealth& frames) {
  HealthCheck check;
  check.start();
  for (int32_t f = params_.NCFR1;; ++f) {
    if (reader.rdfrm34Raw(f).present()) check.addRaw(reader.words(), 1);
    if (f == params_.NCFR2) break;
  }
  HealthTimeline timeline(reader, check, antennaStatus_);
  frames = timeline.span(params_.NCFR1, params_.NCFR2);
  BlockSolver::FitResidualFigures fit;
  st_->calibrator.fitFigures(fit);
  HealthResult h = check.judge(antennaStatus_, {}, frames.noise);
  check.judgeResidual(antennaStatus_, {std::span<const float>(fit[0]), std::span<const float>(fit[1])}, h);
  for (std::size_t a = 0; a < h.antenna.size(); ++a) {
    if (!frames.judged[a]) continue;
    const uint8_t residual = h.antenna[a].failed & kFailResidual;
    h.antenna[a].failed = static_cast<uint8_t>((frames.bad[a] ? frames.failed[a] : 0) | residual);
  }
  return h;
}

std::array<bool, kAnt> Driver::unhealthyInCalibration(CalSolution& sol, std::ostream& out) {
  // The frames of the interval read again, quietly (the run has reported them).
  std::ostream quiet(nullptr);
  FrameReader reader(params_.FILEHD, quiet, dir_);
  SpanHealth frames;
  const HealthResult h = judgeCalibrationFrames(reader, frames);
  std::array<bool, kAnt> left{};
  if (!h.anyUnhealthy()) return left;
  // Solved again with them out of use.
  AntennaStatus status = antennaStatus_;
  for (int a = 1; a <= kAnt; ++a) {
    if (!h.unhealthy(a)) continue;
    const auto i = static_cast<std::size_t>(a - 1);
    left[i] = true;
    status[i] = 1;
    const bool part = frames.bad[i] && (frames.firstBad[i] != params_.NCFR1 || frames.lastBad[i] != params_.NCFR2);
    warn_ << "lumcon34: warning: antenna " << antennaName(a) << " unhealthy in the calibration frames "
          << params_.NCFR1 << " to " << params_.NCFR2
          << (part ? " (in frames " + std::to_string(frames.firstBad[i]) + " to " + std::to_string(frames.lastBad[i]) + ")" : "")
          << " (" << failureNames(h.antenna[i].failed) << "): left out of the single calibration and of every image\n";
  }
  FrameIntegrator integrator(reader, status, quiet);
  BlockCalibrator calibrator(integrator, out);
  const int32_t n = int32_t(int64_t(params_.NCFR2) - params_.NCFR1 + 1);
  calibrator.rdcl34(int32_t(params_.NCFR1 + (int64_t(n) - 1) / 2), n, !params_.amcOn(), sol);
  if (opt_.describe) calibrator.quality(singleQuality_);
  return left;
}

bool Driver::singleCalibration(std::ostream& out) {
  if (params_.calibration().mode != CalMode::Fixed) return true;
  const int32_t frames = int32_t(int64_t(params_.NCFR2) - params_.NCFR1 + 1);
  const int32_t centre = int32_t(params_.NCFR1 + (int64_t(frames) - 1) / 2);
  CalSolution sol{};
  if (st_->calibrator.rdcl34(centre, frames, !params_.amcOn(), sol) == 0) {
    // Without a valid frame the solution would be gain e for every antenna.
    out << " Single calibration failed: no valid frame in the calibration interval, frames"
        << fmtInt(params_.NCFR1, 8) << " to" << fmtInt(params_.NCFR2, 8) << '\n';
    return false;
  }
  if (!st_->calibrator.hadSignal()) {
    // Frames whose words carry nothing would give every antenna gain e, phase 0.
    out << " Single calibration failed: the frames of the calibration interval carry no signal,"
           " frames"
        << fmtInt(params_.NCFR1, 8) << " to" << fmtInt(params_.NCFR2, 8) << '\n';
    return false;
  }
  if (opt_.describe) st_->calibrator.quality(singleQuality_);
  // With --auto-flag, the antennas found unhealthy in the interval are left out of
  // the solution and of every image.
  if (opt_.autoFlag) st_->synthesizer.leaveOut(unhealthyInCalibration(sol, out));
  st_->synthesizer.setFixedSolution(sol);
  return true;
}

bool Driver::imageLoop(std::ostream& out) {
  ImageLoop loop(plan_, *store_);
  int firstStored = 0, lastStored = 0;
  int32_t firstMsjst = 0, firstNdjst = 0, lastMsjst = 0;
  const bool ok = loop.run(*st_, *gridA_, *gridB_, [&](int k, const ImageRecord& rec) {
    const ImageResult& r = rec.result;
    lastFrame_ = {r.natt, r.nfalt, r.nstat};
    if (opt_.describe) desc_.planes.push_back(planeInfo(k, r));
    if (!r.good()) return true;
    if (r.silentCalibration) {
      // The specified result is kept (gain e, phase 0): the user is told where.
      ++silentImages_;
      const std::string t = frameTime(params_, dir_, plan_.centre(k));
      warn_ << "lumcon34: warning: the calibration block of image " << k << " (centre frame "
            << plan_.centre(k) << (t.empty() ? "" : ", " + t) << ") carried no signal\n";
    }
    const int32_t t = r.msjst / 1000; // hhmmss of the image's mid time
    const std::string when = "image " + std::to_string(k) + " (frame " + std::to_string(plan_.centre(k)) + ", " +
                             zeroFilled(t / 10000, 2) + ":" + zeroFilled(t / 100 % 100, 2) + ":" +
                             zeroFilled(t % 100, 2) + " JST)";
    if (r.health.anyUnhealthy()) healthLog_.image(when, r.health);
    noteJunction(k, r, when);
    if (dump_ != nullptr && !dumpRecord(leavingOut(rec.solution, r.flagged), out)) return false;
    ++stored_;
    // The first- and last-plane values come from the first and the last image
    // actually stored, so that the products never carry values of a skipped image.
    if (firstStored == 0) {
      firstStored = k;
      firstMsjst = r.msjst;
      firstNdjst = r.ndjst;
    }
    lastStored = k;
    lastMsjst = r.msjst;
    return true;
  });
  if (!ok) return false;
  if (silentImages_ > 0)
    warn_ << "lumcon34: warning: " << silentImages_ << " image(s) calibrated from blocks without signal\n";
  healthLog_.write(warn_, "lumcon34: warning");
  if (junctionImages_ > 0)
    warn_ << "lumcon34: warning: antenna N01, the junction of the north-south arm and the east-west line, "
             "left out of "
          << junctionImages_ << (junctionImages_ == 1 ? " image" : " images") << ", from " << junctionFirst_
          << " to " << junctionLast_
          << ": the arm and the line are not tied together there, their relative phase is unknown"
          << (opt_.describe ? " (JUNCTION in PLANES)" : "") << '\n';
  if (firstStored != 0) setFirstLast(firstStored, firstNdjst, firstMsjst, lastStored, lastMsjst);
  return true;
}

void Driver::noteJunction(int, const ImageResult& r, const std::string& when) {
  if (!r.flagged[0]) return;  // N01 kept
  if (junctionImages_++ == 0) junctionFirst_ = when;
  junctionLast_ = when;
}

CalSolution Driver::leavingOut(const CalSolution& sol, const std::array<bool, kAnt>& left) {
  CalSolution rec = sol;
  for (int e = 0; e < kAnt; ++e)
    if (left[static_cast<std::size_t>(antennaOfElement(e) - 1)])
      rec[static_cast<std::size_t>(e)] = rec[static_cast<std::size_t>(kAnt + e)] = 0;
  return rec;
}

PlaneInfo Driver::planeInfo(int k, const ImageResult& r) const {
  PlaneInfo p;
  p.stored = r.good();
  p.centre = plan_.centre(k);
  p.firstFrame = p.centre - plan_.halfWindow;
  p.lastFrame = p.centre + plan_.halfWindow;
  p.frames = p.lastFrame - p.firstFrame + 1;
  if (p.stored && params_.calibration().mode == CalMode::Fixed) p.quality = singleQuality_;
  if (p.stored && params_.calibration().perFrame()) p.quality = r.quality;
  if (p.stored) p.gradientJumpDeg = r.gradientJumpDeg;
  if (p.stored) p.flagged = r.flagged;
  for (std::size_t a = 0; a < p.quality.outlier.size(); ++a)
    if (p.flagged[a]) p.quality.outlier[a] = true;  // found unhealthy (fixed: in the calibration)
  // OUTLIERS names the antennas the health check found besides those the fit's
  // residuals single out.
  for (std::size_t a = 0; a < p.quality.outlier.size(); ++a)
    if (p.stored && r.health.antenna[a].failed != 0) p.quality.outlier[a] = true;
  // The antennas the plane used: in use (status other than 1) and not left out.
  p.quality.antennasInUse = 0;
  for (std::size_t a = 0; a < antennaStatus_.size(); ++a)
    if (antennaStatus_[a] != 1 && !(p.stored && p.flagged[a])) ++p.quality.antennasInUse;
  p.junction = p.stored && p.flagged[0];
  if (!p.stored) return p;
  p.date = r.ndjst;
  p.startJst = r.jsts;
  p.midJst = r.msjst;
  p.endJst = r.jste;
  p.sun = caleph(ephemeris_, r.msjst);
  return p;
}

void Driver::setFirstLast(int firstStored, int32_t firstNdjst, int32_t firstMsjst,
                          int lastStored, int32_t lastMsjst) {
  firstLast_.setFirst(caleph(ephemeris_, firstMsjst), firstNdjst, firstMsjst, plan_.centre(firstStored));
  firstLast_.setLast(caleph(ephemeris_, lastMsjst), lastMsjst, plan_.centre(lastStored));
}

bool Driver::writeProducts(std::ostream& out) {
  if (params_.skpoOn()) return true;
  if (stored_ == 0) {
    out << " No image could be made: no FITS files written\n";
    return false;
  }
  stopIfAsked();
  // With more than one thread, the two products are written at once.
  writer_ = std::make_unique<ProductWriter>(dir_, out, warn_, plan_.threads > 1);
  if (opt_.describe) desc_.made = utcToday();
  const ProductDescription* describe = opt_.describe ? &desc_ : nullptr;
  if (writer_->write(plan_.productPrefix, *store_, plan_.images, firstLast_, lastFrame_, describe) == 0)
    return true;
  out << " FITS product " << writer_->failedProduct() << " not written";
  if (!writer_->failedReason().empty()) out << ": " << writer_->failedReason();
  out << '\n';
  return false;
}

bool Driver::dumpRecord(const CalSolution& sol, std::ostream& out) {
  // 168 signed integers, 12 to a line, each right-aligned in 7 columns; the
  // record is formatted in place and written with one call.
  std::array<char, 168 * 7 + 14> rec;
  char* p = rec.data();
  for (std::size_t i = 0; i < sol.size(); ++i) {
    p = putInt(p, sol[i], 7);
    if (i % 12 == 11) *p++ = '\n';
  }
  if (!dump_->write(rec.data(), std::size_t(p - rec.data()))) {
    out << " Cannot write " << kDumpFile << ": " << dump_->error() << '\n';
    return false;
  }
  return true;
}

bool Driver::commitDump(std::ostream& out) {
  if (!dump_) return true;
  testPoint("dump-commit");
  std::string why;
  LandingResult r;
  if (!dump_->finish()) {
    why = dump_->error();
  } else if (r = landTogether({{dump_.get(), true}}, dumpJournal()); !r.ok) {
    why = r.error;
  }
  discardDump();
  if (why.empty()) return true;
  if (r.recordFailed)
    out << recordNotWritten(dumpJournal(), why);
  else
    out << " Cannot write " << kDumpFile << ": " << why << '\n';
  return false;
}

std::string Driver::productJournal() const {
  return dir_.resolve(productPrefix(params_.OUTF)) + std::string(kLandingMark);  // as productNames
}

std::string Driver::dumpJournal() const {
  return dir_.resolve(kDumpFile) + std::string(kLandingMark);
}

} // namespace lum
