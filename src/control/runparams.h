#include "common/calmode.h"
#include "common/format.h"
// The run parameters: the file lumcon34.inp (19 fixed-column lines, values from
// column 33), the times and frame numbers derived from them, and the run report.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace lum {

inline constexpr const char* kRunParamFile = "lumcon34.inp";

struct RunParams {
  // File names, 80 characters blank-filled (use trimRight to open them).
  std::string FILEHD, INFPAR, INFOF, INFPH, OUTF;
  int32_t IST = 0, IEN = 0;   // data start/end: hhmmss, or frame numbers (IST < 0)
  std::string TST;            // "JST", or anything else for UT (3 characters)
  int32_t IMAVG = 0, IMINC = 0, IBOX = 0;
  std::string AMC, FIXC;      // switches, 3 characters
  int32_t JST = 0, JEN = 0;   // calibration start/end: hhmmss, or frame numbers
  std::string DMPC, SKPO;     // switches, 3 characters

  // Times of day (JST) of data start/end and calibration start/end; 0 in frame mode.
  int32_t IHS = 0, IMS = 0, ISS = 0;
  int32_t IHE = 0, IME = 0, ISE = 0;
  int32_t JHS = 0, JMS = 0, JSS = 0;
  int32_t JHE = 0, JME = 0, JSE = 0;

  // Frame numbers of data start/end and calibration start/end.
  int32_t NDFR1 = 0, NDFR2 = 0, NCFR1 = 0, NCFR2 = 0;

  // Mistakes the file allows but a user hardly means, each naming the file, the
  // line and the columns: a switch that is neither YES nor NO, a label running
  // into the value columns, a tab, text after a number.
  std::vector<std::string> warnings;

  // Time mode only: false for a time given in UT whose hour lies above 23, which
  // no tracking period covers (the move to JST would otherwise wrap it into a
  // real time of day). Order: data start, data end, calibration start, end.
  std::array<bool, 4> timeValid{true, true, true, true};

  bool frameMode() const { return IST < 0; }
  bool amcOn() const { return AMC == "YES"; }
  bool fixcOn() const { return FIXC == "YES"; }
  bool dmpcOn() const { return DMPC == "YES"; }
  bool skpoOn() const { return SKPO == "YES"; }

  // The calibration mode: FIXC YES gives the fixed solution; otherwise a smoothing
  // interval of 999 without AMC means no gain correction, and any other interval
  // per-frame calibration over |IBOX| frames, phases only with AMC YES or IBOX < 0.
  Calibration calibration() const;
};

// Reads the run parameter file `path` (fields only; times not yet interpreted).
// Throws InputError naming the file (and line and columns) when it cannot be
// opened, has fewer than 19 lines or holds a bad numeric field.
RunParams readRunParams(const std::string& path = kRunParamFile);

// Frame mode (IST < 0): the four frame numbers are the magnitudes of IST, IEN,
// JST, JEN and the twelve time values stay 0. Time mode: splits the four hhmmss
// values and moves UT hours to JST ((hour + 9) mod 24) unless TST is "JST".
void interpretTimes(RunParams& p);

// Prints the run report on `out`.
void printRunReport(const RunParams& p, std::ostream& out);


} // namespace lum
