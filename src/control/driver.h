// The conversion driver: the program's main sequence, run in the current working
// directory. Each phase of a run is one method; the run parameters, the
// ephemeris and the antenna status are kept for the whole run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "control/runparams.h"
#include "rawdata/types.h"
#include "solar/caleph.h"

namespace lum {

class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // One run: returns the exit status (kExitOk, or kExitHandled after a handled
  // failure reported on `out`). Fatal input errors leave as InputError.
  int run(std::ostream& out);

  const RunParams& params() const { return P_; }
  const EphemerisTable& ephemeris() const { return EPH_; }
  const AntennaStatus& antennaStatus() const { return NANTST_; }

 private:
  // Run parameters, then the ephemeris parameter file they name.
  void readInputs();
  // Times to frame numbers: in time mode the four lookups, in order; the first
  // time not covered is reported on `out`. Returns the lookup status (0 = all found).
  int32_t resolveTimes(std::ostream& out);
  // The run report.
  void report(std::ostream& out);

  RunParams P_;
  EphemerisTable EPH_;
  AntennaStatus NANTST_{};
};

} // namespace lum
