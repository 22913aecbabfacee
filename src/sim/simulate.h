// The observation simulator: writes a complete observation directory (raw frames,
// tracking listing, ephemeris parameter file, run parameter file lumcon34.inp and
// the truth file) from a sky, antenna gains and a seed. Used by the lumsim tool
// and by the tests. Everything written is a function of the options alone.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/calmode.h"
#include "sim/sky.h"
#include "rawdata/types.h"

namespace lum {

// Names of the files in an observation directory.
inline constexpr const char* kSimRawPrefix = "raw";      // raw001, raw002, ...
inline constexpr const char* kSimEventFile = "event.dat"; // event data
inline constexpr const char* kSimTrackFile = "track.lst";
inline constexpr const char* kSimEphemFile = "ephem.par";
inline constexpr const char* kSimParFile = "lumcon34.inp";
inline constexpr const char* kSimTruthFile = "truth.txt";

// The calibration mode as lumsim's --mode option and the first lines of the
// run parameter file name it (none, fixed, perframe, perframe-phase), and back.
std::string_view simModeWord(CalMode m);
std::optional<CalMode> simModeOfWord(std::string_view word);

// A receiver fault from a given time on, until an end when given. A dead antenna
// delivers no correlated signal, only noise, while its level word stays normal (a
// local oscillator that dropped out); an unlocked one's phase takes a new random
// value in every frame. A gain step is no fault: the antenna's amplitude gain is
// multiplied by `factor` from the time on (a receiver's gain changing at once).
enum class FaultKind { Dead, Unlocked, GainStep };
struct AntennaFault {
  FaultKind kind = FaultKind::Dead;
  int antenna = 0;       // antenna index 1..84
  int32_t fromSec = -1;  // second of the JST day it starts at; -1: from the first frame
  int32_t toSec = -1;    // the first second of the JST day it no longer holds; -1: never ends
  double factor = 1.0;   // GainStep: the amplitude gain's factor
};
// The option that makes a fault (--dead, --unlocked, --gain-step).
const char* faultOption(FaultKind k);

struct SimOptions {
  std::string outDir;         // created when absent; must be empty unless force
  bool force = false;
  uint64_t seed = 1;
  int32_t frames = 600;       // frames written (absent ones included)
  int32_t firstFrame = 1;
  int32_t date = 20240517;    // yyyymmdd, 1991..2090
  int32_t start = 100000;     // hhmmss JST of the first frame
  bool event = false;         // one event-data file of 50 ms frames
  double noise = 2.0;         // gaussian sigma on every word, correlator units
  double gainSpread = 0.1;    // relative sigma of the amplitude gains
  double phaseSpreadDeg = 30; // sigma of the antenna phases, degrees
  bool drift = false;         // gains and phases drift slowly in time
  std::vector<int> flagged;   // antenna indices 1..84 out of use
  std::vector<int> noisy;     // antenna indices 1..84 with a failing receiver
  std::vector<AntennaFault> faults;
  std::vector<int32_t> absent, wrongFrame, badStamp; // frame numbers
  std::vector<int32_t> altitudeFlag;                  // frames whose stamp carries the flag
  Sky sky;
  CalMode mode = CalMode::PerFrame; // calibration mode of the run parameter file
  int ibox = 10;
  int imavg = 10;
  int iminc = 60;
  int calFrames = 60;         // length of the single-calibration interval (fixed mode)
  bool dmpc = false;
  std::string outf = "sim";
  bool timeMode = false;      // times hhmmss in lumcon34.inp instead of frame numbers
  bool solarSky = false;      // the sky seen through the array's projection towards the Sun
                              // at every frame's time, source offsets helioprojective and
                              // the disk of the ephemeris radius (sky.h, SkyView)
  double gradientEwDeg = 0;   // true antenna phase gradient, degrees per basic spacing
  double gradientNsDeg = 0;   // towards the east and the north
};

// Antenna gains in time: random initial values from the seed (N01 gain 1, phase 0),
// optionally drifting by a few percent and degrees over tens of minutes.
class GainModel {
 public:
  GainModel(uint64_t seed, double gainSpread, double phaseSpreadDeg, bool drift);
  void at(double tSec, AntennaGains& g) const;
  AntennaGains at(double tSec) const {
    AntennaGains g;
    at(tSec, g);
    return g;
  }

 private:
  AntennaGains base_;
  bool drift_;
  std::array<double, kAnt> ampA_{}, ampP_{}, ampPh_{}, phA_{}, phP_{}, phPh_{};
};

// Checks the options; throws std::invalid_argument with a message naming the option.
void checkSimOptions(const SimOptions& o);

// Writes the observation directory. Progress and a summary go to `log`. Throws
// std::invalid_argument for unusable options (nothing written then) and
// std::runtime_error (or InputError) naming the file when writing fails.
void simulate(const SimOptions& o, std::ostream& log);

// --- the pieces, for tests -------------------------------------------------------

// Low-precision solar ephemeris at a JST instant (hours from midnight JST starting
// `date`, may be negative or above 24), for the site of latitude 35.07967 N whose
// mean local noon is 12 h JST (longitude 135 E).
struct SolarEphemeris {
  double decDeg = 0;      // apparent declination
  double haSec = 0;       // hour angle, seconds of time, within -43200..43200
  double radiusArcsec = 0;
  double pDeg = 0;        // position angle of the rotation axis
  double b0Deg = 0;       // heliographic latitude of the disk centre
};
SolarEphemeris solarEphemeris(int32_t date, double jstHours);

// The 234-column line of the ephemeris parameter file (without newline).
std::string ephemerisLine(int32_t date, const AntennaStatus& nantst);

// The tracking listing of one period: first frame `firstFrame` at `startSec` (seconds
// of the JST day), last at `endSec`; TRACK line with other lines around it.
std::string trackingListing(int32_t date, int32_t startSec, int32_t endSec, int32_t firstFrame);

// The 19 lines of lumcon34.inp for the options.
std::string runParameters(const SimOptions& o);

// The truth file read back.
struct TruthGains {
  int32_t frame = 0;                  // frame the gains hold for
  std::array<double, kAnt> gain{};    // calibration order N01..N28, W01..W28, E01..E28
  std::array<double, kAnt> phaseDeg{};
  std::array<int, kAnt> flag{};       // 1 = flagged
};
struct Truth {
  uint64_t seed = 0;
  int32_t firstFrame = 0, frames = 0;
  bool event = false;
  double spacingWavelengths = 0;
  Sky sky;                                        // the disk and source lines (their fluxes and rates)
  std::vector<TruthGains> gains;                  // first block: the first frame
  std::vector<std::complex<double>> vis;          // 57 x 55, u fastest
  // Samples (57 x 55 like vis) that a run leaving some antennas out has at zero;
  // empty: none (see leaveOut in the quicklook library).
  std::vector<char> blank;
  // V at sample (i, l), i = -28..28, l = -27..27.
  std::complex<double> at(int i, int l) const { return vis[(l + 27) * 57 + (i + 28)]; }
  // The gain block nearest to a frame.
  const TruthGains& gainsNear(int32_t frame) const;
  // Frame spacing of the simulated observation, in seconds.
  double frameSeconds() const { return event ? 0.05 : 1.0; }
};
Truth readTruth(const std::string& path); // throws InputError naming the file and line

} // namespace lum
