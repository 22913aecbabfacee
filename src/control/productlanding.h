// Where a run's files land: the locks on the products' names and on calib.dat, the
// landing records killed runs left (finished or undone before anything else), the
// products and calib.dat's records kept beside their names while the run works, and
// given their names at its end: all of them or none. Messages go to the run's `out`.
#pragma once

#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "calib/rdcl34.h"
#include "common/files.h"
#include "common/landing.h"
#include "control/runinputs.h"
#include "control/runoptions.h"
#include "control/schedule.h"
#include "fitsout/products.h"

namespace lum {

inline constexpr const char* kDumpFile = "calib.dat";

class ProductLanding {
 public:
  // The run's inputs, plan and options, as the driver holds them for every run.
  ProductLanding(const RunInputs& inputs, const RunPlan& plan, const RunOptions& opt, std::ostream& warn)
      : inputs_(inputs), plan_(plan), opt_(opt), warn_(warn) {}
  ~ProductLanding();
  ProductLanding(const ProductLanding&) = delete;
  ProductLanding& operator=(const ProductLanding&) = delete;

  // Every run starts afresh: nothing of the last run's files or locks is held.
  void startAfresh();

  // The product names of this run (also when it skips them: the refusals name them).
  std::array<std::string, 2> productNames() const;
  // Whether existing products refuse the run; `landing`: what the products' record
  // (judged, not yet acted on) will leave.
  bool refusedForProducts(std::ostream& out, const LandingJudgement* landing = nullptr);
  // The locks on the products' names and on calib.dat, then what killed runs left of
  // those names finished or removed; false after a refusal on `out`.
  bool takeLocks(std::ostream& out);
  // The record judged (common/landing.h); a refusal said on `out`, and with
  // `checking` what the run will do with it.
  LandingJudgement judgeLeftLanding(const std::string& record, std::ostream& out, bool checking) const;
  // The record of the products' landing (with calib.dat's when it lands with them).
  std::string productJournal() const;
  // The record of calib.dat's landing when it lands alone (common/files.h).
  std::string dumpJournal() const;

  // calib.dat opened for this run's records, when the dump is asked for.
  bool openDump(std::ostream& out);
  bool dumping() const { return dump_ != nullptr; }
  // Appends one record of the calibration solution to this run's calib.dat.
  bool dumpRecord(const CalSolution& sol, std::ostream& out);
  // The FITS products complete under temporary names.
  bool writeProducts(std::ostream& out, const ProductStore& store, const FirstLastValues& firstLast,
                     const FrameValues& lastFrame, const ProductDescription* describe);
  // The products and then calib.dat given their names when the run went well and
  // stored `stored` images (calib.dat only with products, or when none were asked
  // for); the status.
  int finishRun(bool ok, int stored, std::ostream& out);
  // Drops the records of a run that did not end well (also the destructor's work
  // after a fatal error or a stop).
  void discardDump();

 private:
  const RunParams& params() const { return inputs_.params(); }
  const RunDir& dir() const { return inputs_.dir(); }
  bool takeProductLock(std::ostream& out);
  bool takeDumpLock(std::ostream& out);
  // The names a landing record of this run's may give (relative to its folder): the
  // products and calib.dat for the products' record, calib.dat for calib.dat's own.
  std::vector<std::string> ownLandingNames(const std::string& record) const;
  // The record acted on and what was done said on `out`; false after a refusal.
  bool finishLeftLanding(const std::string& record, std::ostream& out);
  // Temporary files and empty reserved hidden names that killed runs left.
  void removeLitter() const;
  // Puts this run's records in place of calib.dat; reports a failure on `out`.
  bool commitDump(std::ostream& out);

  const RunInputs& inputs_;
  const RunPlan& plan_;
  const RunOptions& opt_;
  std::ostream& warn_;
  std::unique_ptr<PendingFile> dump_;     // this run's records, beside calib.dat until the end
  std::unique_ptr<ProductWriter> writer_; // the products, beside their names until the end
  std::unique_ptr<RunLock> productLock_, dumpLock_;
};

} // namespace lum
