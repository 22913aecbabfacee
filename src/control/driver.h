// The conversion driver: the program's main sequence over one run directory. It
// composes the run's inputs (RunInputs: the run file, the ephemeris, the times as
// frames), the plan resolved from them and the refusals it meets, the processing of
// the images (ImageRun: the stages, the single calibration, the image loop), and the
// landing of the run's files (ProductLanding: locks, records of killed runs,
// products and calib.dat given their names). Every long-lived array (uv grids,
// product store) is kept for the whole run and allocated once. A driver can run any
// number of times.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/landing.h"
#include "common/rundir.h"
#include "control/imagerun.h"
#include "control/productlanding.h"
#include "control/runinputs.h"
#include "control/runoptions.h"
#include "control/schedule.h"
#include "fitsout/planes.h"

namespace lum {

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

  const RunParams& params() const { return inputs_.params(); }
  // The run resolved, once its times are (after run or check).
  const RunPlan& plan() const { return plan_; }
  const RunDir& runDir() const { return inputs_.dir(); }
  const EphemerisTable& ephemeris() const { return inputs_.ephemeris(); }
  const AntennaStatus& antennaStatus() const { return inputs_.antennaStatus(); }
  const RunOptions& options() const { return opt_; }

 private:
  // Every run starts afresh: a driver may run more than once.
  void startAfresh(const RunDir& dir, const RunOptions& opt);
  // Run parameters, then the ephemeris parameter file they name (with --describe,
  // what the products' description takes of them).
  void readInputs();
  void readEphemeris();
  // The times resolved, then the run planned from them; false after a time not covered.
  bool resolve(std::ostream& out);
  // Run parameters that would make no run (a zero increment, windows that end
  // before they start, a fixed solution never computed) or products that exist
  // already: true after one line on `out`.
  // `products`: also whether existing products refuse the run (refusedForProducts).
  bool refused(std::ostream& out, bool products = true);
  // Every raw file the scheduled images and the calibration would open exists and is
  // a regular file; else InputError naming it.
  void checkRawFiles() const;
  // A warning when the 600-image limit cuts the request, naming the last frame reached.
  void warnIfCapped() const;
  // --check: the records judged as the run judges them, said on `out` and kept in `r`;
  // `products`: the products' record. True when the run would refuse one.
  bool landingsRefused(std::ostream& out, CheckReport& r, LandingJudgement& products) const;
  // The FITS products, unless skipped or no image was stored, complete under
  // temporary names.
  bool writeProducts(std::ostream& out);

  std::ostream& warn_;
  RunInputs inputs_;
  RunOptions opt_;

  RunPlan plan_;
  ProductLanding landing_;  // the locks, the records killed runs left, the files' landing
  ImageRun images_;         // the stages, the single calibration and the image loop

  ProductDescription desc_;     // with --describe: filled by the run for the products
};

} // namespace lum
