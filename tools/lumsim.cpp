// lumsim: writes a simulated observation directory for lumcon34 (raw frames,
// tracking listing, ephemeris parameter file, lumcon34.inp and the truth file).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "sim/simulate.h"

#include "toolmain.h"

namespace {

// Translates the command line into lum::SimOptions and hands them to lum::simulate. parseOptions
// offers each word to the group readers in turn; a reader either takes the option with its value
// and returns true, or returns false with the command line untouched. Settings that depend on
// other options, namely flare starts and unit gains, wait in SimCommand until the last word, which
// keeps the result independent of the order of the options. Malformed values throw UsageError,
// which toolMain turns into a message and status 2.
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
Sky (fluxes in correlator units, the raw correlator words):
  --no-disk            leave out the quiet-Sun disk
  --disk-flux F        disk flux (default 20000; V at spacing 1 is then about -2600)
  --disk-radius ARCMIN disk radius (default 16)
  --spacing LAMBDA     basic spacing in wavelengths (default 170)
  --source X,Y,FLUX[,RATE]  compact source X arcmin west, Y arcmin north of the
                       centre, flux FLUX, changing by RATE per minute; repeatable
  --solar-sky          the sky as the array sees the Sun at every frame's time:
                       spacings projected towards the Sun (earth rotation, w),
                       source offsets towards solar west and north (turned by
                       the P angle), the disk of the ephemeris radius
  --flare X,Y,PEAK,START,RISE,DECAY  a flare: a compact source at X, Y (as
                       --source) that is nothing before the JST time START
                       (hhmmss[.s]), rises over RISE seconds to PEAK as half a
                       cosine and decays exponentially with the e-folding time
                       DECAY seconds; repeatable, listed in truth.txt
  --gradient EW,NS     true antenna phase gradient, degrees per basic spacing
                       towards the east and the north (default 0,0)
Instrument:
  --noise SIGMA        gaussian noise on every word (default 2)
  --gain-spread S      relative spread of the amplitude gains (default 0.1)
  --phase-spread DEG   spread of the antenna phases in degrees (default 30)
  --unit-gains         all gains 1 and phases 0 (same as both spreads 0)
  --drift              gains and phases drift slowly in time
  --flag A,B,...       antennas out of use (N01..N28, E01..E28, W01..W28)
  --noisy A,B,...      antennas with a failing receiver: 100 times the noise on
                       their correlations, which no antenna gain explains
                       (nothing without --noise)
  --dead A[@hhmmss[-hhmmss]],...  antennas that deliver no correlated signal,
                       only the noise, while their level words stay normal; from
                       the JST time hhmmss on when given, else from the first
                       frame, until the second time (excluded) when given
  --unlocked A[@hhmmss[-hhmmss]],...  antennas whose phase takes a new random
                       value in every frame (an unlocked oscillator), from and
                       until the times when given. The truth file's gains stay
                       those of the healthy antennas: compare with lumcompare
                       --leave-out
  --gain-step A@hhmmss,FACTOR  the amplitude gain of A multiplied by FACTOR from
                       hhmmss on (a working receiver whose gain changes at once;
                       not in the truth file's gains); repeatable
  --absent F,...       frames marked absent (600-frame files only)
  --wrong-frame F,...  frames recorded with a wrong frame number (F + 1000)
  --bad-stamp F,...    frames with a bad time stamp (a digit above 9)
  --altitude-flag F,...  frames whose stamp carries the altitude flag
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

using lumtool::CommandLine;
using lumtool::UsageError;

struct SimCommand {
  lum::SimOptions o;
  bool unitGains = false; // --unit-gains: both spreads 0, whatever else the line says
  std::vector<lum::CompactSource> flares; // their start in seconds of the JST day until the end
};

// The limits passed to integerValue make the cast lossless; a larger number is refused with a
// message instead of wrapping.
int32_t int32Value(CommandLine& cl) { return static_cast<int32_t>(cl.integerValue(INT32_MIN, INT32_MAX)); }

uint64_t seedValue(CommandLine& cl) {
  const std::string v = cl.value();
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good seed.
  errno = 0;
  char* end = nullptr;
  const unsigned long long s = std::strtoull(v.c_str(), &end, 10);
  // The minus sign needs its own test because strtoull accepts it and wraps: -1 would become
  // 18446744073709551615. Empty text is tested first, which also keeps v[0] meaningful.
  if (v.empty() || v[0] == '-' || *end != '\0' || errno == ERANGE)
    throw UsageError("--seed: not an unsigned integer: '" + v + "'");
  return s;
}

// Each of these takes the current option if it is one of its group (with its
// value) and says whether it did.
bool outputOption(CommandLine& cl, lum::SimOptions& o) {
  const std::string& a = cl.word();
  // An empty name is not refused here but after the loop, by the same test that catches a missing
  // --out.
  if (a == "--out") o.outDir = cl.value();
  else if (a == "--force") o.force = true;
  else if (a == "--seed") o.seed = seedValue(cl);
  else return false;
  return true;
}

// Numbers are only checked here for being whole and fitting 32 bits. A start time stays in its
// hhmmss form, and parseOptions converts it when it shifts the flares.
bool observationOption(CommandLine& cl, lum::SimOptions& o) {
  const std::string& a = cl.word();
  if (a == "--frames") o.frames = int32Value(cl);
  else if (a == "--first-frame") o.firstFrame = int32Value(cl);
  else if (a == "--date") o.date = int32Value(cl);
  else if (a == "--start") o.start = int32Value(cl);
  else if (a == "--event") o.event = true;
  else if (a == "--solar-sky") o.solarSky = true;
  else if (a == "--gradient") {
    // splitComma keeps empty items, so "1," has two parts and passes the count, but realArg then
    // refuses the empty one.
    const auto parts = lumtool::splitComma(cl.value());
    if (parts.size() != 2) throw UsageError("--gradient: expected EW,NS in degrees per spacing");
    o.gradientEwDeg = lumtool::realArg(a, parts[0]);
    o.gradientNsDeg = lumtool::realArg(a, parts[1]);
  }
  else return false;
  return true;
}

lum::CompactSource sourceValue(CommandLine& cl) {
  const auto parts = lumtool::splitComma(cl.value());
  // The count is checked before any item is indexed; the fourth item is optional.
  if (parts.size() != 3 && parts.size() != 4) throw UsageError("--source: expected X,Y,FLUX or X,Y,FLUX,RATE");
  lum::CompactSource s;
  s.xArcmin = lumtool::realArg(cl.word(), parts[0]);
  s.yArcmin = lumtool::realArg(cl.word(), parts[1]);
  s.flux = lumtool::realArg(cl.word(), parts[2]);
  // Without a RATE, fluxPerMinute keeps the default of CompactSource.
  if (parts.size() == 4) s.fluxPerMinute = lumtool::realArg(cl.word(), parts[3]);
  return s;
}

// --flare X,Y,PEAK,hhmmss[.s],RISE,DECAY; the start in seconds of the JST day.
lum::CompactSource flareValue(CommandLine& cl) {
  const std::string& a = cl.word();
  const auto parts = lumtool::splitComma(cl.value());
  if (parts.size() != 6) throw UsageError("--flare: expected X,Y,PEAK,START_hhmmss[.s],RISE_s,DECAY_s");
  lum::CompactSource s;
  s.xArcmin = lumtool::realArg(a, parts[0]);
  s.yArcmin = lumtool::realArg(a, parts[1]);
  s.flare.peak = lumtool::realArg(a, parts[2]);
  // The time is read as one real number whose digits are hhmmss, so a fraction of a second can
  // follow the point.
  const double t = lumtool::realArg(a, parts[3]);
  const long whole = static_cast<long>(t);
  // Minutes and seconds are cut out of the whole part: 106030 gives 60 minutes and is refused,
  // although it lies below 240000.
  if (!(t >= 0 && t < 240000) || (whole / 100) % 100 > 59 || whole % 100 > 59)
    throw UsageError("--flare: not a time hhmmss[.s]: '" + parts[3] + "'");
  // For 101530.5 this is 10 * 3600 + 15 * 60 + 30 = 36930, plus the fraction 0.5, so 36930.5 s
  // after midnight. parseOptions later makes it relative to the first frame.
  s.flare.startSec = double(whole / 10000 * 3600 + (whole / 100) % 100 * 60 + whole % 100) + (t - double(whole));
  s.flare.riseSec = lumtool::realArg(a, parts[4]);
  s.flare.decaySec = lumtool::realArg(a, parts[5]);
  // The negated comparisons refuse NaN along with zero and negative durations.
  if (!(s.flare.riseSec > 0) || !(s.flare.decaySec > 0)) throw UsageError("--flare: RISE and DECAY must be positive");
  return s;
}

// --source appends, so repeated options add up, while the other options here overwrite and the
// last one counts. --no-disk clears only the switch and leaves the flux and radius as they are.
bool skyOption(CommandLine& cl, lum::Sky& sky) {
  const std::string& a = cl.word();
  if (a == "--no-disk") sky.disk = false;
  else if (a == "--disk-flux") sky.diskFlux = cl.realValue();
  else if (a == "--disk-radius") sky.diskRadiusArcmin = cl.realValue();
  else if (a == "--spacing") sky.spacingWavelengths = cl.realValue();
  else if (a == "--source") sky.sources.push_back(sourceValue(cl));
  else return false;
  return true;
}

// A JST time hhmmss of an option, in seconds of the day.
int32_t daySecondArg(const std::string& opt, const std::string& text) {
  // The upper limit already keeps the hours at 23 or less, which leaves only minutes and seconds
  // to test. The number is read in base 10, so a leading zero does no harm: 090000 becomes 90000
  // and then 32400 s.
  const long t = lumtool::integerArg(opt, text, 0, 235959);
  if ((t / 100) % 100 > 59 || t % 100 > 59) throw UsageError(opt + ": not a time hhmmss: '" + text + "'");
  return static_cast<int32_t>(t / 10000 * 3600 + (t / 100) % 100 * 60 + t % 100);
}

// One antenna of --dead or --unlocked: NAME, NAME@hhmmss or NAME@hhmmss-hhmmss.
lum::AntennaFault faultArg(const std::string& opt, const std::string& text, lum::FaultKind kind) {
  lum::AntennaFault f;
  f.kind = kind;
  const std::size_t at = text.find('@');
  // Without an '@', at is npos and substr returns the whole text, so a bare name takes the same
  // path.
  f.antenna = lumtool::antennaArg(opt, text.substr(0, at));
  // fromSec and toSec keep their AntennaFault defaults here, which stand for a fault without time
  // limits.
  if (at == std::string::npos) return f;
  const std::string times = text.substr(at + 1);
  const std::size_t dash = times.find('-');
  // N01@100000-101500 gives fromSec 36000 and toSec 36900. Without a dash, substr takes all of
  // times and toSec keeps its default; a dash with nothing after it is refused, as daySecondArg
  // does not accept empty text.
  f.fromSec = daySecondArg(opt, times.substr(0, dash));
  if (dash != std::string::npos) f.toSec = daySecondArg(opt, times.substr(dash + 1));
  return f;
}

// --gain-step NAME@hhmmss,FACTOR.
lum::AntennaFault gainStepArg(const std::string& opt, const std::string& text) {
  const std::size_t at = text.find('@'), comma = text.find(',');
  // The comma must follow the '@', otherwise the length comma - at - 1 below would wrap around,
  // being unsigned.
  if (at == std::string::npos || comma == std::string::npos || comma < at)
    throw UsageError(opt + ": expected ANTENNA@hhmmss,FACTOR, not '" + text + "'");
  lum::AntennaFault f;
  f.kind = lum::FaultKind::GainStep;
  f.antenna = lumtool::antennaArg(opt, text.substr(0, at));
  // In E05@101500,0.5 the '@' is at 3 and the comma at 10, so six characters from position 4 are
  // the time, 36900 s, and the factor is 0.5.
  f.fromSec = daySecondArg(opt, text.substr(at + 1, comma - at - 1));
  const std::string factor = text.substr(comma + 1);
  char* end = nullptr;
  f.factor = std::strtod(factor.c_str(), &end);
  // Text left after the number is an error, so a second step cannot be appended with another
  // comma; the option has to be repeated.
  if (factor.empty() || *end != '\0') throw UsageError(opt + ": not a number: '" + factor + "'");
  return f;
}

// This reader takes the whole SimCommand, unlike the other groups, because --unit-gains is only
// noted here and applied after the loop.
bool instrumentOption(CommandLine& cl, SimCommand& c) {
  const std::string& a = cl.word();
  lum::SimOptions& o = c.o;
  if (a == "--noise") o.noise = cl.realValue();
  else if (a == "--gain-spread") o.gainSpread = cl.realValue();
  else if (a == "--phase-spread") o.phaseSpreadDeg = cl.realValue();
  else if (a == "--unit-gains") c.unitGains = true;
  else if (a == "--drift") o.drift = true;
  else if (a == "--flag") {
    // Antennas are appended, so --flag N01 --flag N02 equals --flag N01,N02. A name that
    // antennaArg does not know throws.
    for (const auto& n : lumtool::splitComma(cl.value())) o.flagged.push_back(lumtool::antennaArg(a, n));
  } else if (a == "--noisy") {
    for (const auto& n : lumtool::splitComma(cl.value())) o.noisy.push_back(lumtool::antennaArg(a, n));
  } else if (a == "--dead" || a == "--unlocked") {
    // Both kinds share one syntax, and each item carries its own times, so one list may mix N01
    // and E05@101500.
    const auto kind = a == "--dead" ? lum::FaultKind::Dead : lum::FaultKind::Unlocked;
    for (const auto& n : lumtool::splitComma(cl.value())) o.faults.push_back(faultArg(a, n, kind));
  } else if (a == "--gain-step") {
    // The value goes over unsplit, because its comma separates the time from the factor and not
    // one antenna from the next.
    o.faults.push_back(gainStepArg(a, cl.value()));
  } else if (a == "--absent" || a == "--wrong-frame" || a == "--bad-stamp" || a == "--altitude-flag") {
    // list has to be a reference: the frame numbers must land in the chosen vector of o, and a
    // copy would be lost at the end of the block.
    auto& list = a == "--absent"        ? o.absent
                 : a == "--wrong-frame" ? o.wrongFrame
                 : a == "--bad-stamp"   ? o.badStamp
                                        : o.altitudeFlag;
    for (const auto& f : lumtool::splitComma(cl.value()))
      list.push_back(static_cast<int32_t>(lumtool::integerArg(a, f, INT32_MIN, INT32_MAX)));
  } else return false;
  return true;
}

bool runOption(CommandLine& cl, lum::SimOptions& o) {
  const std::string& a = cl.word();
  if (a == "--mode") {
    const std::string m = cl.value();
    const auto mode = lum::simModeOfWord(m);
    // An unknown word yields an empty result, which must be caught before the dereference below.
    if (!mode) throw UsageError("--mode: expected none, fixed, perframe or perframe-phase, not '" + m + "'");
    o.mode = *mode;
  } else if (a == "--ibox") o.ibox = int32Value(cl);
  else if (a == "--cal-frames") o.calFrames = int32Value(cl);
  else if (a == "--imavg") o.imavg = int32Value(cl);
  else if (a == "--iminc") o.iminc = int32Value(cl);
  else if (a == "--dmpc") o.dmpc = true;
  else if (a == "--outf") o.outf = cl.value();
  else if (a == "--time-mode") o.timeMode = true;
  else return false;
  return true;
}

// The options of the command line; nothing when it asks for --help.
std::optional<lum::SimOptions> parseOptions(int argc, char** argv) {
  SimCommand c;
  CommandLine cl(argc, argv);
  while (cl.next()) {
    // Help is tested before the readers and returns at once, so it works without --out.
    if (cl.isHelp()) return std::nullopt;
    // The && chain stops at the first reader that returns true. This matters because that reader
    // has already consumed the value, and the current word is still the option. A plain word
    // matches no group either and ends in the same error.
    if (cl.word() == "--flare") c.flares.push_back(flareValue(cl));
    else if (!outputOption(cl, c.o) && !observationOption(cl, c.o) && !skyOption(cl, c.o.sky) &&
             !instrumentOption(cl, c) && !runOption(cl, c.o))
      throw UsageError("unknown option '" + cl.word() + "'");
  }
  // This must follow the loop, since --start may come after --flare on the line.
  const long st = c.o.start;  // the flares' starts after the first frame
  for (lum::CompactSource& f : c.flares) {
    // A flare at 101530 in a run starting at 100000 gets 36930 - 36000 = 930 s. One that begins
    // before the first frame gets a negative start.
    f.flare.startSec -= double(st / 10000 * 3600 + (st / 100) % 100 * 60 + st % 100);
    c.o.sky.sources.push_back(f);
  }
  // Applied last, so --unit-gains wins over --gain-spread and --phase-spread on either side of it.
  if (c.unitGains) {
    c.o.gainSpread = 0;
    c.o.phaseSpreadDeg = 0;
  }
  if (c.o.outDir.empty()) throw UsageError("--out DIR is required");
  return c.o;
}

int run(int argc, char** argv) {
  const std::optional<lum::SimOptions> o = parseOptions(argc, argv);
  if (!o) {
    std::cout << kUsage;
    return 0;
  }
  // Failure can reach the caller only as an exception, which toolMain reports with status 2; when
  // simulate returns, the status is 0.
  lum::simulate(*o, std::cout);
  return 0;
}

} // namespace

// The name given here is the prefix of the error messages that toolMain prints.
int main(int argc, char** argv) { return lumtool::toolMain("lumsim", run, argc, argv); }
