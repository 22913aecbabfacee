#include "control/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>

#include "calib/rdcl34.h"
#include "control/jst2fr.h"
#include "control/rdpar.h"
#include "common/errors.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "synthesis/suv34.h"

namespace lum {

// The stages of the processing phases; the frame reader keeps the raw file open
// from the single calibration through the image loop.
struct Driver::Stages {
  explicit Stages(std::ostream& out)
      : reader(out), integrator(reader, out), calibrator(integrator, out),
        synthesizer(integrator, calibrator) {}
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

int Driver::run(std::ostream& out) {
  readInputs();
  if (resolveTimes(out) != 0) return kExitHandled;
  if (!refuse(out)) return kExitHandled;
  if (!report(out)) return kExitHandled;
  n_ = buildSchedule(P_.NDFR1, P_.NDFR2, P_.IMINC, IIMG_, out);
  bool ok = singleCalibration(out) && imageLoop(out) && products(out);
  // calib.dat is closed however the run ended; a failed close is reported too.
  bool closed = closeDump(out);
  return ok && closed ? kExitOk : kExitHandled;
}

void Driver::readInputs() {
  P_ = readRunParams(kRunParamFile);
  rdpar(P_.INFPAR, EPH_, NANTST_);
}

int32_t Driver::resolveTimes(std::ostream& out) {
  interpretTimes(P_);
  if (P_.frameMode()) return 0;
  struct Lookup {
    int32_t h, m, s;
    int32_t& frame;
  };
  Lookup lookups[4] = {{P_.IHS, P_.IMS, P_.ISS, P_.NDFR1},
                       {P_.IHE, P_.IME, P_.ISE, P_.NDFR2},
                       {P_.JHS, P_.JMS, P_.JSS, P_.NCFR1},
                       {P_.JHE, P_.JME, P_.JSE, P_.NCFR2}};
  int32_t istat = 0;
  for (std::size_t i = 0; i < 4 && istat == 0; ++i) {
    if (!P_.timeValid[i]) {
      istat = 1;
    } else {
      jst2fr(lookups[i].h, lookups[i].m, lookups[i].s, P_.INFOF, lookups[i].frame, istat);
    }
  }
  if (istat != 0) {
    out << " Bad time range specified - no frame found \n";
    out << " istat =" << fmtInt(istat, 8) << '\n';
  }
  return istat;
}

bool Driver::refuse(std::ostream& out) {
  const char* why = nullptr;
  if (P_.IMINC <= 0) {
    why = " Run refused: image increment must be 1 frame or more, IMINC =";
    out << why << fmtInt(P_.IMINC, 6) << '\n';
  } else if (P_.IMAVG < 0) {
    why = " Run refused: image averaging time must not be negative, IMAVG =";
    out << why << fmtInt(P_.IMAVG, 6) << '\n';
  } else if (P_.NDFR2 < P_.NDFR1) {
    why = " Run refused: data end precedes data start, frames";
    out << why << fmtInt(P_.NDFR1, 8) << " to" << fmtInt(P_.NDFR2, 8) << '\n';
  } else if (P_.fixcOn() && P_.NCFR2 < P_.NCFR1) {
    why = " Run refused: calibration end precedes calibration start, frames";
    out << why << fmtInt(P_.NCFR1, 8) << " to" << fmtInt(P_.NCFR2, 8) << '\n';
  } else if (!P_.fixcOn() && P_.IBOX == 0) {
    why = " Run refused: smoothing interval 0 needs the single calibration (FIXC YES)";
    out << why << '\n';
  }
  return why == nullptr;
}

bool Driver::report(std::ostream& out) {
  printRunReport(P_, out);
  if (P_.dmpcOn()) {
    // The records go to a new file beside calib.dat that replaces it when the run
    // ends, so that calib.dat holds exactly this run's records, and a run stopped
    // by a fatal input error leaves it as it was.
    // An existing calib.dat that is not a writable file is refused now.
    int fd = ::open(kDumpFile, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
      out << " Cannot open " << kDumpFile << " for writing: " << std::strerror(errno) << '\n';
      return false;
    }
    if (fd >= 0) ::close(fd);
    std::string tmpl = std::string(kDumpFile) + ".XXXXXX";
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
  }
  return true;
}

bool Driver::singleCalibration(std::ostream& out) {
  st_ = std::make_unique<Stages>(out);
  if (!P_.fixcOn()) return true;
  int64_t count = int64_t(P_.NCFR2) - P_.NCFR1 + 1;
  int32_t ical = int32_t(count);
  if (P_.amcOn()) ical = -std::abs(ical);
  int32_t centre = int32_t(P_.NCFR1 + (int64_t(std::abs(ical)) - 1) / 2);
  int32_t nframe = 0;
  st_->calibrator.rdcl34(P_.FILEHD, centre, ical, NANTST_, ICALD34_, nframe);
  if (nframe == 0) {
    // Without a valid frame the solution would be gain e for every antenna.
    out << " Single calibration failed: no valid frame in the calibration interval, frames"
        << fmtInt(P_.NCFR1, 8) << " to" << fmtInt(P_.NCFR2, 8) << '\n';
    return false;
  }
  return true;
}

bool Driver::imageLoop(std::ostream& out) {
  Progress progress(n_);
  int firstStored = 0, lastStored = 0;
  int32_t firstMsjst = 0, firstNdjst = 0, lastMsjst = 0;
  for (int k = 1; k <= n_; ++k) {
    progress.before(k, out);
    int32_t ical = P_.IBOX;
    if (P_.amcOn()) ical = -std::abs(P_.IBOX);
    if (P_.fixcOn()) ical = 0;
    int32_t ifr1 = IIMG_[k - 1] - P_.IMAVG / 2;
    int32_t ifr2 = IIMG_[k - 1] + P_.IMAVG / 2;
    int32_t ndjst = 0, msjst = 0, nfrmst = 0;
    st_->synthesizer.suv34(P_.FILEHD, ifr1, ifr2, NANTST_, ical, ICALD34_, ndjst, msjst, NATT_,
                         NFALT_, NSTAT_, *MAPA_, *MAPB_, nfrmst);
    if (nfrmst != 0) continue;
    if (dump_ != nullptr && !dumpRecord(out)) return false;
    uvcmpr(*MAPA_, *MAPB_, store_->plane(1, k), store_->plane(2, k));
    ++stored_;
    // The first- and last-plane values come from the first and the last image
    // actually stored, so that the products never carry values of a skipped image.
    if (firstStored == 0) {
      firstStored = k;
      firstMsjst = msjst;
      firstNdjst = ndjst;
    }
    lastStored = k;
    lastMsjst = msjst;
  }
  if (firstStored != 0) {
    SolarPosition pos;
    caleph(EPH_, firstMsjst, pos);
    FL_.setFirst(pos, firstNdjst, firstMsjst, IIMG_[firstStored - 1]);
    caleph(EPH_, lastMsjst, pos);
    FL_.setLast(pos, lastMsjst, IIMG_[lastStored - 1]);
  }
  return true;
}

bool Driver::products(std::ostream& out) {
  if (P_.skpoOn()) return true;
  if (stored_ == 0) {
    out << " No image could be made: no FITS files written\n";
    return false;
  }
  ProductWriter writer(out);
  if (writer.write(P_.OUTF, *store_, n_, FL_, NATT_, NFALT_, NSTAT_) == 0) return true;
  out << " FITS product " << writer.failedProduct() << " not written";
  if (!writer.failedReason().empty()) out << ": " << writer.failedReason();
  out << '\n';
  return false;
}

bool Driver::dumpRecord(std::ostream& out) {
  // 168 signed integers, 12 to a line, each right-aligned in 7 columns; the
  // record is formatted in place and written with one call.
  std::array<char, 168 * 7 + 14> rec;
  char* p = rec.data();
  for (std::size_t i = 0; i < ICALD34_.size(); ++i) {
    p = putInt(p, ICALD34_[i], 7);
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
    ok = std::rename(dumpTemp_.c_str(), kDumpFile) == 0;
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
