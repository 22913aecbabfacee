// The conversion driver: the program's main sequence over one run directory. Each
// phase of a run is one method; the run parameters, the ephemeris, the antenna
// status and every long-lived array (schedule, uv grids, product store) are kept
// for the whole run and allocated once. A driver can run any number of times.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calib/health.h"
#include "calib/healthtimeline.h"
#include "calib/rdcl34.h"
#include "common/files.h"
#include "common/landing.h"
#include "common/rundir.h"
#include "control/runoptions.h"
#include "control/runparams.h"
#include "control/schedule.h"
#include "synthesis/uvcmpr.h"
#include "fitsout/planes.h"
#include "fitsout/products.h"
#include "rawdata/types.h"
#include "solar/caleph.h"
#include "synthesis/grid.h"
#include "synthesis/suv34.h"

namespace lum {

struct Stages; // reader, integration, calibration, synthesis

inline constexpr const char* kDumpFile = "calib.dat";

// What a check found: the status the run would end with and what it would do.
struct CheckReport {
  int status = 0;                 // 0 would proceed, 1 refused or would stop, 2 fatal input error
  bool runFileRead = false;       // the run file was read (its names are usable)
  bool inputsRead = false;        // and the ephemeris file
  bool timesResolved = false;     // and the run planned (Driver::plan)
  std::vector<std::pair<std::string, bool>> products;  // name, exists
  std::vector<std::string> messages;                   // what the run would print or stop on
  // The landing records killed runs left that the run finds, and what it does with each.
  struct Landing {
    std::string record;
    LandingAction action;  // Back, Forward or Refuse
    std::string why;       // Refuse: what is wrong with the record
  };
  std::vector<Landing> landings;
};

class Driver {
 public:
  // Warnings (keywords left out, blocks without signal) go to `warn`.
  explicit Driver(std::ostream& warn = std::cerr);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // One run in `dir`: returns the exit status (kExitOk, or kExitHandled after a
  // handled failure reported on `out`). Fatal input errors leave as InputError.
  int run(const RunDir& dir, std::ostream& out, const RunOptions& opt = {});

  // What a run in `dir` would do, without processing a frame or writing a file.
  CheckReport check(const RunDir& dir, const RunOptions& opt = {});

  const RunParams& params() const { return params_; }
  // The run resolved, once its times are (after run or check).
  const RunPlan& plan() const { return plan_; }
  const RunDir& runDir() const { return dir_; }
  const EphemerisTable& ephemeris() const { return ephemeris_; }
  const AntennaStatus& antennaStatus() const { return antennaStatus_; }
  const RunOptions& options() const { return opt_; }

 private:
  // Every run starts afresh: a driver may run more than once.
  void startAfresh(const RunDir& dir, const RunOptions& opt);
  // Run parameters, then the ephemeris parameter file they name.
  void readInputs();
  void readRunFile();
  void readEphemeris();
  // Throws InputError for a name of the run file that no file name may hold.
  void refuseUnusableNames() const;
  // Times to frame numbers: in time mode the four lookups, in order; the first
  // time not covered is reported on `out`. False when one is not covered.
  bool resolveTimes(std::ostream& out);
  // The times resolved, then the run planned from them; false as resolveTimes.
  bool resolve(std::ostream& out);
  // The event-data file the raw data name gives (empty: 600-frame files).
  std::string eventFile() const;
  // Time mode with event data: the times turned into frames from the event file's
  // stamps, which frames they became reported on `out`; false after a refusal.
  bool resolveEventTimes(std::ostream& out, const std::string& event);
  // The event file's frame count and frame 1's stamp (ms of the day); why the stamps
  // cannot place the frames (damaged at the ends, or not 50 ms apart), else empty.
  std::string eventSpan(const std::string& event, int32_t& firstMs, int32_t& frames) const;
  // Run parameters that would make no run (a zero increment, windows that end
  // before they start, a fixed solution never computed) or products that exist
  // already: true after one line on `out`.
  // `products`: also whether existing products refuse the run (refusedForProducts).
  bool refused(std::ostream& out, bool products = true);
  // `landing`: what the products' record (judged, not yet acted on) will leave.
  bool refusedForProducts(std::ostream& out, const LandingJudgement* landing = nullptr);
  // Every raw file the scheduled images and the calibration would open exists and is
  // a regular file; else InputError naming it.
  void checkRawFiles() const;
  // The product names of this run (also when it skips them: the refusals name them).
  std::array<std::string, 2> productNames() const;
  // calib.dat opened for this run's records, when the dump is asked for.
  bool openDump(std::ostream& out);
  // A warning when the 600-image limit cuts the request, naming the last frame reached.
  void warnIfCapped() const;
  // The reader, integration, calibration and synthesis of this run.
  void buildStages(std::ostream& out);
  // The single calibration over the calibration interval, when asked for.
  bool singleCalibration(std::ostream& out);
  // --auto-flag: the antennas the health check finds unhealthy in the frames of the
  // single calibration; when there are any, `sol` solved again without them.
  std::array<bool, kAnt> unhealthyInCalibration(CalSolution& sol, std::ostream& out);
  HealthResult judgeCalibrationFrames(FrameReader& reader, SpanHealth& frames);
  // The image loop: synthesis, dump, compression into the store, first/last values.
  bool imageLoop(std::ostream& out);
  // The row of PLANES of image k (1-based) with its result `r`.
  PlaneInfo planeInfo(int k, const ImageResult& r) const;
  // The first- and last-plane values from the first and last stored images.
  void setFirstLast(int firstStored, int32_t firstNdjst, int32_t firstMsjst, int lastStored,
                    int32_t lastMsjst);
  // The locks on the products' names and on calib.dat, then what killed runs left of
  // those names finished or removed; false after a refusal on `out`.
  bool takeLocks(std::ostream& out);
  bool takeProductLock(std::ostream& out);
  bool takeDumpLock(std::ostream& out);
  // The names a landing record of this run's may give (relative to its folder): the
  // products and calib.dat for the products' record, calib.dat for calib.dat's own.
  std::vector<std::string> ownLandingNames(const std::string& record) const;
  // The record judged (common/landing.h); a refusal said on `out`, and with
  // `checking` what the run will do with it.
  LandingJudgement judgeLeftLanding(const std::string& record, std::ostream& out, bool checking) const;
  // The record acted on and what was done said on `out`; false after a refusal.
  bool finishLeftLanding(const std::string& record, std::ostream& out);
  // --check: the records judged as the run judges them, said on `out` and kept in `r`;
  // `products`: the products' record. True when the run would refuse one.
  bool landingsRefused(std::ostream& out, CheckReport& r, LandingJudgement& products) const;
  // Temporary files and empty reserved hidden names that killed runs left.
  void removeLitter() const;
  // The record of the products' landing (with calib.dat's when it lands with them).
  std::string productJournal() const;
  // The FITS products, unless skipped, complete under temporary names.
  bool writeProducts(std::ostream& out);
  // The products and then calib.dat given their names when the run went well
  // (calib.dat only with products, or when none were asked for); the status.
  int finishRun(bool ok, std::ostream& out);
  // Appends one record of the calibration solution to this run's calib.dat.
  bool dumpRecord(const CalSolution& sol, std::ostream& out);
  // The record of an image: an antenna left out of it has gain 0 and phase 0.
  static CalSolution leavingOut(const CalSolution& sol, const std::array<bool, kAnt>& left);
  // Puts this run's records in place of calib.dat; reports a failure on `out`.
  bool commitDump(std::ostream& out);
  // The record of calib.dat's landing when it lands alone (common/files.h).
  std::string dumpJournal() const;
  // Drops the records of a run that did not end well (also the destructor's work
  // after a fatal error or a stop).
  void discardDump();

  std::ostream& warn_;
  RunDir dir_;
  RunOptions opt_;
  RunParams params_;
  EphemerisTable ephemeris_;
  AntennaStatus antennaStatus_{};

  RunPlan plan_;
  int stored_ = 0;             // images stored in the product store
  int silentImages_ = 0;       // images calibrated from blocks without signal
  HealthLog healthLog_;        // antennas found unhealthy, image by image
  // Images N01 was left out of (the arm and the line not tied there): their number,
  // the first and the last.
  int junctionImages_ = 0;
  std::string junctionFirst_, junctionLast_;
  void noteJunction(int k, const ImageResult& r, const std::string& when);
  FrameValues lastFrame_;  // the stamp fields of the last frame read
  FirstLastValues firstLast_;

  std::unique_ptr<UvGrid> gridA_, gridB_;
  std::unique_ptr<ProductStore> store_;
  std::unique_ptr<PendingFile> dump_;     // this run's records, beside calib.dat until the end
  std::unique_ptr<ProductWriter> writer_; // the products, beside their names until the end
  std::unique_ptr<RunLock> productLock_, dumpLock_;

  std::unique_ptr<Stages> st_;  // made once the run starts processing

  ProductDescription desc_;     // with --describe: filled by the run for the products
  CalQuality singleQuality_;    // with --describe, fixed calibration: the single solution's
};

} // namespace lum
