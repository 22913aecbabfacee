#include "control/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>

#include "calib/rdcl34.h"
#include "control/jst2fr.h"
#include "control/rdpar.h"
#include "common/errors.h"
#include "common/format.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "synthesis/suv34.h"

namespace lum {

// The stages of the processing phases; the frame reader keeps the raw file open
// from the single calibration through the image loop.
struct Driver::Stages {
  Stages(const RunParams& p, const RunDir& dir, const AntennaStatus& nantst, std::ostream& out)
      : reader(p.FILEHD, out, dir), integrator(reader, nantst, out), calibrator(integrator, out),
        synthesizer(integrator, calibrator, p.calibration()) {}
  FrameReader reader;
  FrameIntegrator integrator;
  BlockCalibrator calibrator;
  Synthesizer synthesizer;
};

Driver::Driver()
    : MAPA_(std::make_unique<UvGrid>()),
      MAPB_(std::make_unique<UvGrid>()),
      store_(std::make_unique<ProductStore>()) {}

Driver::~Driver() { discardDump(); }

void Driver::discardDump() {
  if (dump_ != nullptr) std::fclose(dump_);
  dump_ = nullptr;
  if (!dumpTemp_.empty()) ::unlink(dumpTemp_.c_str());
  dumpTemp_.clear();
}

void Driver::startAfresh(const RunDir& dir, const RunOptions& opt) {
  discardDump();
  st_.reset();
  dir_ = dir;
  opt_ = opt;
  n_ = stored_ = 0;
  NATT_ = NFALT_ = NSTAT_ = 0;
  FL_ = FirstLastValues{};
}

int Driver::run(const RunDir& dir, std::ostream& out, const RunOptions& opt) {
  startAfresh(dir, opt);
  readInputs();
  if (!resolveTimes(out) || refused(out)) return kExitHandled;
  printRunReport(P_, out);
  if (!openDump(out)) return kExitHandled;
  n_ = buildSchedule(P_.NDFR1, P_.NDFR2, P_.IMINC, IIMG_, out);
  buildStages(out);
  bool ok = singleCalibration(out) && imageLoop(out) && products(out);
  // calib.dat is closed however the run ended; a failed close is reported too.
  bool closed = closeDump(out);
  return ok && closed ? kExitOk : kExitHandled;
}

void Driver::readInputs() {
  P_ = readRunParams(dir_.resolve(kRunParamFile));
  const EphemerisParams e = rdpar(dir_.resolve(trimRight(P_.INFPAR)));
  EPH_ = e.eph;
  NANTST_ = e.nantst;
}

bool Driver::resolveTimes(std::ostream& out) {
  interpretTimes(P_);
  if (P_.frameMode()) return true;
  struct Lookup {
    int32_t h, m, s;
    int32_t& frame;
  };
  Lookup lookups[4] = {{P_.IHS, P_.IMS, P_.ISS, P_.NDFR1},
                       {P_.IHE, P_.IME, P_.ISE, P_.NDFR2},
                       {P_.JHS, P_.JMS, P_.JSS, P_.NCFR1},
                       {P_.JHE, P_.JME, P_.JSE, P_.NCFR2}};
  const std::string listing = dir_.resolve(trimRight(P_.INFOF));
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<int32_t> frame;
    if (P_.timeValid[i]) frame = jst2fr(lookups[i].h, lookups[i].m, lookups[i].s, listing);
    if (!frame) {
      out << " Bad time range specified - no frame found \n";
      out << " istat =" << fmtInt(1, 8) << '\n';
      return false;
    }
    lookups[i].frame = *frame;
  }
  return true;
}

bool Driver::refused(std::ostream& out) {
  if (P_.IMINC <= 0) {
    out << " Run refused: image increment must be 1 frame or more, IMINC =" << fmtInt(P_.IMINC, 6)
        << '\n';
  } else if (P_.IMAVG < 0) {
    out << " Run refused: image averaging time must not be negative, IMAVG ="
        << fmtInt(P_.IMAVG, 6) << '\n';
  } else if (P_.NDFR2 < P_.NDFR1) {
    out << " Run refused: data end precedes data start, frames" << fmtInt(P_.NDFR1, 8) << " to"
        << fmtInt(P_.NDFR2, 8) << '\n';
  } else if (P_.fixcOn() && P_.NCFR2 < P_.NCFR1) {
    out << " Run refused: calibration end precedes calibration start, frames"
        << fmtInt(P_.NCFR1, 8) << " to" << fmtInt(P_.NCFR2, 8) << '\n';
  } else if (!P_.fixcOn() && P_.IBOX == 0) {
    out << " Run refused: smoothing interval 0 needs the single calibration (FIXC YES)\n";
  } else {
    return refusedForProducts(out);
  }
  return true;
}

std::array<std::string, 2> Driver::productNames() const {
  const std::string prefix = productPrefix(P_.OUTF);
  return {prefix + "c.fits", prefix + "s.fits"};
}

bool Driver::refusedForProducts(std::ostream& out) {
  // Found now, before any frame is processed and before calib.dat is touched.
  if (P_.skpoOn() || opt_.overwrite) return false;
  const std::array<std::string, 2> names = productNames();
  bool exists[2];
  for (int i = 0; i < 2; ++i) {
    struct stat sb {};
    exists[i] = ::lstat(dir_.resolve(names[i]).c_str(), &sb) == 0;
  }
  if (!exists[0] && !exists[1]) return false;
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
  if (!P_.dmpcOn()) return true;
  // The records go to a new file beside calib.dat that replaces it when the run
  // ends, so that calib.dat holds exactly this run's records, and a run stopped
  // by a fatal input error leaves it as it was.
  // An existing calib.dat that is not a writable file is refused now.
  const std::string dump = dir_.resolve(kDumpFile);
  int fd = ::open(dump.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    out << " Cannot open " << kDumpFile << " for writing: " << std::strerror(errno) << '\n';
    return false;
  }
  if (fd >= 0) ::close(fd);
  std::string tmpl = dump + ".XXXXXX";
  fd = ::mkstemp(tmpl.data());
  if (fd >= 0) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    dumpTemp_ = tmpl;
    dump_ = ::fdopen(fd, "w");
    if (dump_ == nullptr) ::close(fd);
  }
  if (dump_ == nullptr) {
    out << " Cannot open " << kDumpFile << " for writing: " << std::strerror(errno) << '\n';
    discardDump();
    return false;
  }
  return true;
}

void Driver::buildStages(std::ostream& out) {
  st_ = std::make_unique<Stages>(P_, dir_, NANTST_, out);
}

bool Driver::singleCalibration(std::ostream& out) {
  if (P_.calibration().mode != CalMode::Fixed) return true;
  const int32_t frames = int32_t(int64_t(P_.NCFR2) - P_.NCFR1 + 1);
  const int32_t centre = int32_t(P_.NCFR1 + (int64_t(frames) - 1) / 2);
  CalSolution sol{};
  if (st_->calibrator.rdcl34(centre, frames, !P_.amcOn(), sol) == 0) {
    // Without a valid frame the solution would be gain e for every antenna.
    out << " Single calibration failed: no valid frame in the calibration interval, frames"
        << fmtInt(P_.NCFR1, 8) << " to" << fmtInt(P_.NCFR2, 8) << '\n';
    return false;
  }
  st_->synthesizer.setFixedSolution(sol);
  return true;
}

bool Driver::imageLoop(std::ostream& out) {
  Progress progress(n_);
  int firstStored = 0, lastStored = 0;
  int32_t firstMsjst = 0, firstNdjst = 0, lastMsjst = 0;
  for (int k = 1; k <= n_; ++k) {
    progress.before(k, out);
    const ImageResult r = st_->synthesizer.suv34(IIMG_[k - 1] - P_.IMAVG / 2,
                                                 IIMG_[k - 1] + P_.IMAVG / 2, *MAPA_, *MAPB_);
    NATT_ = r.natt;
    NFALT_ = r.nfalt;
    NSTAT_ = r.nstat;
    if (!r.good()) continue;
    if (dump_ != nullptr && !dumpRecord(st_->synthesizer.solution(), out)) return false;
    uvcmpr(*MAPA_, *MAPB_, store_->plane(1, k), store_->plane(2, k));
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
  }
  if (firstStored != 0) setFirstLast(firstStored, firstNdjst, firstMsjst, lastStored, lastMsjst);
  return true;
}

void Driver::setFirstLast(int firstStored, int32_t firstNdjst, int32_t firstMsjst,
                          int lastStored, int32_t lastMsjst) {
  SolarPosition pos;
  caleph(EPH_, firstMsjst, pos);
  FL_.setFirst(pos, firstNdjst, firstMsjst, IIMG_[firstStored - 1]);
  caleph(EPH_, lastMsjst, pos);
  FL_.setLast(pos, lastMsjst, IIMG_[lastStored - 1]);
}

bool Driver::products(std::ostream& out) {
  if (P_.skpoOn()) return true;
  if (stored_ == 0) {
    out << " No image could be made: no FITS files written\n";
    return false;
  }
  ProductWriter writer(dir_, out);
  if (writer.write(P_.OUTF, *store_, n_, FL_, {NATT_, NFALT_, NSTAT_}) == 0) return true;
  out << " FITS product " << writer.failedProduct() << " not written";
  if (!writer.failedReason().empty()) out << ": " << writer.failedReason();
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
  const std::size_t len = std::size_t(p - rec.data());
  if (std::fwrite(rec.data(), 1, len, dump_) != len || std::ferror(dump_) != 0) {
    out << " Cannot write " << kDumpFile << ": " << std::strerror(errno) << '\n';
    return false;
  }
  return true;
}

bool Driver::closeDump(std::ostream& out) {
  if (dump_ == nullptr) return true;
  bool ok = std::fflush(dump_) == 0 && std::ferror(dump_) == 0;
  int err = errno;
  ok = std::fclose(dump_) == 0 && ok;
  if (ok && err == 0) err = errno;
  dump_ = nullptr;
  // A run that got this far (status 0 or 1) leaves exactly its own records in
  // calib.dat, none at all included; only a fatal error keeps the earlier file.
  if (ok) {
    ok = std::rename(dumpTemp_.c_str(), dir_.resolve(kDumpFile).c_str()) == 0;
    err = errno;
    if (ok) dumpTemp_.clear();
  }
  discardDump();
  if (!ok) {
    out << " Cannot write " << kDumpFile << ": " << std::strerror(err) << '\n';
    return false;
  }
  return true;
}

} // namespace lum
