// The run's inputs: the run file, the ephemeris parameter file it names, and the
// run file's times turned into frames (by the tracking listing, or by the stamps of
// the event-data file). Read afresh for every run; warnings go to `warn`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/rundir.h"
#include "control/runparams.h"
#include "rawdata/types.h"
#include "solar/caleph.h"

namespace lum {

class RunInputs {
 public:
  explicit RunInputs(std::ostream& warn) : warn_(warn) {}

  void startAfresh(const RunDir& dir) { dir_ = dir; }
  // The run parameters; InputError for a name no file name may hold.
  void readRunFile();
  // The ephemeris parameter file the run file names.
  void readEphemeris();
  // Times to frame numbers: in time mode the four lookups, in order; the first
  // time not covered is reported on `out`. False when one is not covered.
  bool resolveTimes(std::ostream& out);

  const RunDir& dir() const { return dir_; }
  const RunParams& params() const { return params_; }
  const EphemerisTable& ephemeris() const { return ephemeris_; }
  const AntennaStatus& antennaStatus() const { return antennaStatus_; }

 private:
  // Throws InputError for a name of the run file that no file name may hold.
  void refuseUnusableNames() const;
  // The event-data file the raw data name gives (empty: 600-frame files).
  std::string eventFile() const;
  // Time mode with event data: the times turned into frames from the event file's
  // stamps, which frames they became reported on `out`; false after a refusal.
  bool resolveEventTimes(std::ostream& out, const std::string& event);
  // The event file's frame count and frame 1's stamp (ms of the day); why the stamps
  // cannot place the frames (damaged at the ends, or not 50 ms apart), else empty.
  std::string eventSpan(const std::string& event, int32_t& firstMs, int32_t& frames) const;

  std::ostream& warn_;
  RunDir dir_;
  RunParams params_;
  EphemerisTable ephemeris_;
  AntennaStatus antennaStatus_{};
};

} // namespace lum
