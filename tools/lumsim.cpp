// lumsim: writes a simulated observation directory for lumcon34 (raw frames,
// tracking listing, ephemeris parameter file, lumcon34.inp and the truth file).
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "sim/simulate.h"
#include "rawdata/tables.h"

#include "toolmain.h"

namespace {

const char* kUsage = R"(usage: lumsim --out DIR [options]

Writes a simulated observation of the quiet Sun into DIR: raw frames (600-frame
files raw001, raw002, ... or one event-data file event.dat), the tracking listing
track.lst, the ephemeris parameter file ephem.par, the run parameter file
lumcon34.inp and the truth file truth.txt. Run lumcon34 inside DIR afterwards.

Output:
  --out DIR            directory to write (created; must be empty unless --force)
  --force              write into a non-empty directory, replacing these files
  --seed N             random seed (default 1); equal options and seed give equal files
Observation:
  --frames N           number of frames (default 600)
  --first-frame F      number of the first frame (default 1)
  --date yyyymmdd      observation date (default 20240517)
  --start hhmmss       JST time of the first frame (default 100000)
  --event              one event-data file of 50 ms frames instead of 600-frame files
Sky (fluxes in raw correlator word units):
  --no-disk            leave out the quiet-Sun disk
  --disk-flux F        disk flux (default 20000; V at spacing 1 is then about -2600)
  --disk-radius ARCMIN disk radius (default 16)
  --spacing LAMBDA     basic spacing in wavelengths (default 170)
  --source X,Y,FLUX[,RATE]  compact source X arcmin west, Y arcmin north of the
                       centre, flux FLUX, changing by RATE per minute; repeatable
Instrument:
  --noise SIGMA        gaussian noise on every word (default 2)
  --gain-spread S      relative spread of the amplitude gains (default 0.1)
  --phase-spread DEG   spread of the antenna phases in degrees (default 30)
  --unit-gains         all gains 1 and phases 0 (same as both spreads 0)
  --drift              gains and phases drift slowly in time
  --flag A,B,...       antennas out of use (N01..N28, E01..E28, W01..W28)
  --absent F,...       frames marked absent (600-frame files only)
  --wrong-frame F,...  frames recorded with a wrong frame number (F + 1000)
  --bad-stamp F,...    frames with a bad time stamp (a digit above 9)
Run parameters (lumcon34.inp; the image centres start and end imavg/2 frames,
in the per-frame modes imavg/2 + ibox/2 frames, inside the frames written, so
that the first and the last image find all their frames):
  --mode M             none | fixed | perframe | perframe-phase (default perframe)
  --ibox N             smoothing interval in frames (default 10; 999 in mode none)
  --cal-frames N       length of the single calibration interval (default 60)
  --imavg N            image averaging in frames (default 10)
  --iminc N            image increment in frames (default 60)
  --dmpc               dump the calibration solutions to calib.dat
  --outf PREFIX        output prefix of the FITS products (default sim)
  --time-mode          times hhmmss instead of frame numbers
  --help               this text
)";

using lumtool::UsageError;

long long toInt(const std::string& opt, const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno == ERANGE || v < -2147483648LL || v > 2147483647LL)
    throw UsageError(opt + ": not an integer: '" + s + "'");
  return v;
}
double toReal(const std::string& opt, const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno == ERANGE) throw UsageError(opt + ": not a number: '" + s + "'");
  return v;
}
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> r;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) r.push_back(item);
  if (!s.empty() && s.back() == ',') r.push_back("");
  return r;
}
int antennaByName(const std::string& opt, const std::string& name) {
  for (int i = 1; i <= lum::kAnt; ++i)
    if (lum::antennaName(i) == name) return i;
  throw UsageError(opt + ": unknown antenna '" + name + "' (N01..N28, E01..E28, W01..W28)");
}

int run(int argc, char** argv) {
  lum::SimOptions o;
  bool unitGains = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= args.size()) throw UsageError(a + ": missing value");
      return args[++k];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--out") o.outDir = value();
    else if (a == "--force") o.force = true;
    else if (a == "--seed") {
      const std::string v = value();
      errno = 0;
      char* end = nullptr;
      const unsigned long long s = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || *end != '\0' || errno == ERANGE)
        throw UsageError("--seed: not an unsigned integer: '" + v + "'");
      o.seed = s;
    } else if (a == "--frames") o.frames = static_cast<int32_t>(toInt(a, value()));
    else if (a == "--first-frame") o.firstFrame = static_cast<int32_t>(toInt(a, value()));
    else if (a == "--date") o.date = static_cast<int32_t>(toInt(a, value()));
    else if (a == "--start") o.start = static_cast<int32_t>(toInt(a, value()));
    else if (a == "--event") o.event = true;
    else if (a == "--no-disk") o.sky.disk = false;
    else if (a == "--disk-flux") o.sky.diskFlux = toReal(a, value());
    else if (a == "--disk-radius") o.sky.diskRadiusArcmin = toReal(a, value());
    else if (a == "--spacing") o.sky.spacingWavelengths = toReal(a, value());
    else if (a == "--source") {
      const auto parts = splitComma(value());
      if (parts.size() != 3 && parts.size() != 4) throw UsageError("--source: expected X,Y,FLUX or X,Y,FLUX,RATE");
      lum::CompactSource s;
      s.xArcmin = toReal(a, parts[0]);
      s.yArcmin = toReal(a, parts[1]);
      s.flux = toReal(a, parts[2]);
      if (parts.size() == 4) s.fluxPerMinute = toReal(a, parts[3]);
      o.sky.sources.push_back(s);
    } else if (a == "--noise") o.noise = toReal(a, value());
    else if (a == "--gain-spread") o.gainSpread = toReal(a, value());
    else if (a == "--phase-spread") o.phaseSpreadDeg = toReal(a, value());
    else if (a == "--unit-gains") unitGains = true;
    else if (a == "--drift") o.drift = true;
    else if (a == "--flag") {
      for (const auto& n : splitComma(value())) o.flagged.push_back(antennaByName(a, n));
    } else if (a == "--absent" || a == "--wrong-frame" || a == "--bad-stamp") {
      auto& list = a == "--absent" ? o.absent : (a == "--wrong-frame" ? o.wrongFrame : o.badStamp);
      for (const auto& f : splitComma(value())) list.push_back(static_cast<int32_t>(toInt(a, f)));
    } else if (a == "--mode") {
      const std::string m = value();
      if (m == "none") o.mode = lum::SimMode::None;
      else if (m == "fixed") o.mode = lum::SimMode::Fixed;
      else if (m == "perframe") o.mode = lum::SimMode::PerFrame;
      else if (m == "perframe-phase") o.mode = lum::SimMode::PerFramePhase;
      else throw UsageError("--mode: expected none, fixed, perframe or perframe-phase, not '" + m + "'");
    } else if (a == "--ibox") o.ibox = static_cast<int>(toInt(a, value()));
    else if (a == "--cal-frames") o.calFrames = static_cast<int>(toInt(a, value()));
    else if (a == "--imavg") o.imavg = static_cast<int>(toInt(a, value()));
    else if (a == "--iminc") o.iminc = static_cast<int>(toInt(a, value()));
    else if (a == "--dmpc") o.dmpc = true;
    else if (a == "--outf") o.outf = value();
    else if (a == "--time-mode") o.timeMode = true;
    else throw UsageError("unknown option '" + a + "'");
  }
  if (unitGains) {
    o.gainSpread = 0;
    o.phaseSpreadDeg = 0;
  }
  if (o.outDir.empty()) throw UsageError("--out DIR is required");
  lum::simulate(o, std::cout);
  return 0;
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumsim", run, argc, argv); }
