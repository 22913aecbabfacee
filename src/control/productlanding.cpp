#include "control/productlanding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "common/interrupt.h"

namespace lum {

namespace {

// The landing's record could not be written (a full disk): nothing was replaced.
std::string recordNotWritten(const std::string& record, const std::string& why) {
  return " Cannot write the landing record " + record + ": " + why +
         ": no product and no calib.dat of this run were given their names\n";
}

} // namespace

ProductLanding::~ProductLanding() { discardDump(); }

void ProductLanding::startAfresh() {
  discardDump();
  writer_.reset();
  productLock_.reset();
  dumpLock_.reset();
}

void ProductLanding::discardDump() { dump_.reset(); }

bool ProductLanding::takeLocks(std::ostream& out) {
  // A second run with the same products (or the same calib.dat) is refused at
  // once; holding the lock also proves that the temporary files an earlier run
  // left of those names have no owner any more.
  if (!params().skpoOn() && !takeProductLock(out)) return false;
  if (params().dmpcOn() && !takeDumpLock(out)) return false;
  // A landing a killed run left is finished or undone before anything else.
  if (!params().skpoOn() && !finishLeftLanding(productJournal(), out)) return false;
  if (params().dmpcOn() && !finishLeftLanding(dumpJournal(), out)) return false;
  removeLitter();
  return true;
}

bool ProductLanding::takeProductLock(std::ostream& out) {
  productLock_ = std::make_unique<RunLock>(dir().resolve(plan_.productPrefix));
  if (productLock_->held()) return true;
  if (productLock_->busy())
    out << " Run refused: another run writes the products " << productNames()[0] << " and "
        << productNames()[1] << " (lock " << productLock_->lockPath() << ")\n";
  else
    out << " Run refused: the products " << productNames()[0] << " and " << productNames()[1]
        << " cannot be written: " << productLock_->lockPath() << ": " << productLock_->error() << '\n';
  return false;
}

bool ProductLanding::takeDumpLock(std::ostream& out) {
  dumpLock_ = std::make_unique<RunLock>(dir().resolve(kDumpFile));
  if (dumpLock_->held()) return true;
  if (dumpLock_->busy())
    out << " Run refused: another run writes " << kDumpFile << " (lock " << dumpLock_->lockPath() << ")\n";
  else
    out << " Cannot open " << kDumpFile << " for writing: " << dumpLock_->lockPath() << ": "
        << dumpLock_->error() << '\n';
  return false;
}

std::vector<std::string> ProductLanding::ownLandingNames(const std::string& record) const {
  // The products' record may name the products and calib.dat, calib.dat's own only calib.dat.
  const std::string folder = parentOf(record);
  std::vector<std::string> own;
  if (record == productJournal())
    for (const std::string& name : productNames()) own.push_back(nameInFolder(folder, dir().resolve(name)));
  own.push_back(nameInFolder(folder, dir().resolve(kDumpFile)));
  return own;
}

LandingJudgement ProductLanding::judgeLeftLanding(const std::string& record, std::ostream& out,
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

bool ProductLanding::finishLeftLanding(const std::string& record, std::ostream& out) {
  const LandingJudgement j = judgeLeftLanding(record, out, false);
  if (j.action == LandingAction::Refuse) return false;
  if (j.action == LandingAction::None) return true;
  // calib.dat named while this run does not write it: held under its lock meanwhile.
  std::unique_ptr<RunLock> calibLock;
  const std::string calib = ownLandingNames(record).back();
  const bool namesCalib = std::any_of(j.entries.begin(), j.entries.end(),
                                      [&](const LandingEntry& e) { return e.name == calib; });
  if (namesCalib && !dumpLock_) {
    calibLock = std::make_unique<RunLock>(dir().resolve(kDumpFile));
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
    removeStaleTemporaries(dir().resolve(kDumpFile));
    removeEmptyHiddenNames(dir().resolve(kDumpFile));
  }
  return true;
}

void ProductLanding::removeLitter() const {
  // What killed runs left of these names: temporary files (also of the records) and
  // the empty files that reserved hidden names.
  if (!params().skpoOn()) {
    for (const std::string& name : productNames()) {
      removeStaleTemporaries(dir().resolve(name));
      removeEmptyHiddenNames(dir().resolve(name));
    }
    removeStaleTemporaries(productJournal());
  }
  if (params().dmpcOn()) {
    removeStaleTemporaries(dir().resolve(kDumpFile));
    removeEmptyHiddenNames(dir().resolve(kDumpFile));
    removeStaleTemporaries(dumpJournal());
  }
}

std::array<std::string, 2> ProductLanding::productNames() const {
  // From the run file alone (the plan's productPrefix is the same): known once it is read.
  const std::string prefix = productPrefix(params().OUTF);
  return {prefix + "c.fits", prefix + "s.fits"};
}

bool ProductLanding::refusedForProducts(std::ostream& out, const LandingJudgement* landing) {
  // Found now, before any frame is processed and before calib.dat is touched.
  if (params().skpoOn()) return false;
  const std::array<std::string, 2> names = productNames();
  const std::string folder = parentOf(productJournal());
  bool exists[2];
  for (int i = 0; i < 2; ++i) {
    struct stat sb {};
    exists[i] = ::lstat(dir().resolve(names[i]).c_str(), &sb) == 0;
    if (landing != nullptr)
      exists[i] = landing->holdsAfter(nameInFolder(folder, dir().resolve(names[i])), exists[i]);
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

bool ProductLanding::openDump(std::ostream& out) {
  if (!params().dmpcOn()) return true;
  // The records go to a new file beside calib.dat that replaces it when the run
  // ends with its products. An existing calib.dat that is not a writable regular
  // file is refused now (opened without blocking: a FIFO never stalls the run).
  const std::string dump = dir().resolve(kDumpFile);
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

bool ProductLanding::writeProducts(std::ostream& out, const ProductStore& store, const FirstLastValues& firstLast,
                                   const FrameValues& lastFrame, const ProductDescription* describe) {
  // With more than one thread, the two products are written at once.
  writer_ = std::make_unique<ProductWriter>(dir(), out, warn_, plan_.threads > 1);
  if (writer_->write(plan_.productPrefix, store, plan_.images, firstLast, lastFrame, describe) == 0)
    return true;
  out << " FITS product " << writer_->failedProduct() << " not written";
  if (!writer_->failedReason().empty()) out << ": " << writer_->failedReason();
  out << '\n';
  return false;
}

bool ProductLanding::dumpRecord(const CalSolution& sol, std::ostream& out) {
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

int ProductLanding::finishRun(bool ok, int stored, std::ostream& out) {
  // The dump and the products on disk always come from the same run: the products
  // and calib.dat land together, all of them or none (a run without products
  // replaces calib.dat alone), and never for a run that stored no image.
  if (!ok || stored == 0) {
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

bool ProductLanding::commitDump(std::ostream& out) {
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

std::string ProductLanding::productJournal() const {
  return dir().resolve(productPrefix(params().OUTF)) + std::string(kLandingMark);  // as productNames
}

std::string ProductLanding::dumpJournal() const {
  return dir().resolve(kDumpFile) + std::string(kLandingMark);
}

} // namespace lum
