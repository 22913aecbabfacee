/*
 * Turns one set of options into a complete simulated observation on disk, and reads the truth file
 * of such a run back in. The options are checked first, because the later steps index arrays and
 * do 32-bit sums on values they no longer test. The frames are then made one by one from a gain
 * model, a sky and seeded random draws. The same gain model afterwards supplies the gains in the
 * truth file, so the two agree. The listing, ephemeris line and run parameters are derived from
 * the options alone. The truth reader expects the line order in which the writer emits its gain
 * and visibility blocks.
 */
#include "sim/simulate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "common/angles.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/packedtime.h"
#include "common/text.h"
#include "rawdata/rawwriter.h"
#include "rawdata/tables.h"

namespace lum {

namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

// Independent random streams derived from the one seed, so that changing one
// option (the noise level, say) leaves the draws of the others unchanged.
uint64_t splitmix(uint64_t x) {
  // Unsigned wrap-around is intended here. Adding a constant, folding by shifts and multiplying by
  // odd numbers can each be undone, so two different inputs cannot give the same output.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// These values enter the derived seeds, so renumbering them changes the simulated data of every
// seed.
enum Stream : uint64_t { kGainStream = 1, kDriftStream = 2, kNoiseStream = 3, kFaultStream = 4 };
// The seed is scrambled before the stream number is mixed in, so neighbouring seeds do not simply
// swap streams. The four products differ and splitmix maps distinct inputs to distinct outputs, so
// the four streams of one seed start from different values.
uint64_t streamSeed(uint64_t seed, Stream s) { return splitmix(splitmix(seed) ^ (s * 0x2545F4914F6CDD1Dull)); }

// The day table admits 29 February in any year and the last test removes it where the year is not
// a leap year: 20230229 passes the table and fails there. A negative number gives a year below
// 1991 and is refused.
bool validDate(int32_t d) {
  const int y = d / 10000, m = (d / 100) % 100, dd = d % 100;
  // The month must be tested before it is used as an index into the day table below.
  if (y < 1991 || y > 2090 || m < 1 || m > 12 || dd < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (dd > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && dd == 29 && !leap);
}

// Each pair of digits is tested by itself, so 126000 is refused although it would convert to a
// valid second. 240000 is refused too.
bool validHhmmss(int32_t t) {
  return t >= 0 && t / 10000 < 24 && (t / 100) % 100 < 60 && t % 100 < 60;
}
// Works from left to right: 13005 (01:30:05) gives 1 * 3600 + 30 * 60 + 5 = 5405.
int32_t hhmmssToSec(int32_t t) { return t / 10000 * 3600 + (t / 100) % 100 * 60 + t % 100; }
// The inverse of hhmmssToSec: 5405 gives 10000 + 3000 + 5 = 13005. Hours are not wrapped at 24, so
// the caller must keep the value within the day.
int32_t secToHhmmss(int32_t s) { return s / 3600 * 10000 + (s / 60) % 60 * 100 + s % 60; }

// Julian date of 0 h UT of a Gregorian date.
double julianDay0(int32_t date) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year. For 20000101 this gives y = 1999, m = 13, b = -13 and the sum
  // 2452653 + 428 + 1 - 13 - 1524.5 = 2451544.5.
  int y = date / 10000, m = (date / 100) % 100;
  const int d = date % 100;
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  const int a = y / 100;
  const int b = 2 - a + a / 4;
  return std::floor(365.25 * (y + 4716)) + std::floor(30.6001 * (m + 1)) + d + b - 1524.5;
}

std::string fixedLine(std::size_t width = 80) { return std::string(width, ' '); }
// Overwrites as many characters as the text has, so the other columns stay in place as long as the
// text ends within the line. A longer text makes the line grow, and a column more than one past
// the end throws.
void place(std::string& line, int col, const std::string& text) { // col counted from 1
  line.replace(static_cast<std::size_t>(col - 1), text.size(), text);
}
// The format must consume exactly one double. Output beyond 63 characters is cut.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string dateSlashes(int32_t date) {
  return zeroFilled(date / 10000, 4) + "/" + zeroFilled((date / 100) % 100, 2) + "/" + zeroFilled(date % 100, 2);
}
// hhmmss of a second of the day.
std::string hms(int32_t sec) { return zeroFilled(secToHhmmss(sec), 6); }

int32_t frameDtMs(const SimOptions& o) { return o.event ? 50 : 1000; }
int32_t lastFrame(const SimOptions& o) { return o.firstFrame + o.frames - 1; }
// Seconds of the JST day of the end of the tracking period.
int32_t endSec(const SimOptions& o) {
  // Rounds the start of the last frame up to a whole second. 30 event frames span 29 * 50 = 1450
  // ms, which gives 2 s, and a single frame ends in the second it starts.
  const int64_t spanMs = static_cast<int64_t>(o.frames - 1) * frameDtMs(o);
  return hhmmssToSec(o.start) + static_cast<int32_t>((spanMs + 999) / 1000);
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot create " + p.string());
  f << text;
  // Closing explicitly flushes the buffer, so that a write error such as a full disk shows in the
  // test that follows. The destructor would swallow it.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

struct ModeWord {
  CalMode mode;
  std::string_view word;
};
// Both lookups below use this table, so a mode added here can be written and read back with the
// same word.
constexpr ModeWord kModeWords[] = {{CalMode::None, "none"},
                                   {CalMode::Fixed, "fixed"},
                                   {CalMode::PerFrame, "perframe"},
                                   {CalMode::PerFramePhases, "perframe-phase"}};

} // namespace

const char* faultOption(FaultKind k) {
  // Any kind other than the first two is reported as a gain step, so a new kind needs its own case
  // here. The truth file prints the same text without its two leading dashes.
  return k == FaultKind::Dead ? "--dead" : k == FaultKind::Unlocked ? "--unlocked" : "--gain-step";
}

std::string_view simModeWord(CalMode m) {
  for (const ModeWord& w : kModeWords)
    if (w.mode == m) return w.word;
  return "?";
}

// The word must match exactly, including case. An unknown word gives an empty result and leaves
// the message to the caller.
std::optional<CalMode> simModeOfWord(std::string_view word) {
  for (const ModeWord& w : kModeWords)
    if (w.word == word) return w.mode;
  return std::nullopt;
}

// ------------------------------------------------------------------- gain model

GainModel::GainModel(uint64_t seed, double gainSpread, double phaseSpreadDeg, bool drift)
    : drift_(drift) {
  // Two draws are made per antenna in a fixed order even when a spread is zero, so changing one
  // spread only rescales the values that depend on it.
  Gaussian gr(streamSeed(seed, kGainStream));
  for (int i = 1; i <= kAnt; ++i) {
    // Draw for every antenna so each antenna's values do not depend on the spreads of others.
    const double a = gr(), p = gr();
    // The clamp keeps a wide spread from giving zero or negative gains: a spread of 0.5 and a draw
    // of -2 would give 0 and becomes 0.3.
    base_.gain[i - 1] = std::clamp(1.0 + gainSpread * a, 0.3, 3.0);
    base_.phaseDeg[i - 1] = wrapDegrees(phaseSpreadDeg * p);
  }
  // Antenna 1 is the reference for the others. It is reset after its draws were taken, so the
  // values of the other antennas do not shift.
  base_.gain[0] = 1.0;
  base_.phaseDeg[0] = 0.0;
  // The drift terms are drawn even when drift is off, from a stream of their own, so the switch
  // does not alter the base gains. Antenna 1 is left out here and in at(), which keeps the
  // reference constant.
  Gaussian dr(streamSeed(seed, kDriftStream));
  for (int i = 2; i <= kAnt; ++i) {
    ampA_[i - 1] = 0.02 + 0.04 * dr.uniform();      // 2..6 % of the gain
    ampP_[i - 1] = 1200.0 + 2400.0 * dr.uniform();  // 20..60 minutes
    ampPh_[i - 1] = 2.0 * kPi * dr.uniform();
    phA_[i - 1] = 3.0 + 9.0 * dr.uniform();         // 3..12 degrees
    phP_[i - 1] = 1200.0 + 2400.0 * dr.uniform();
    phPh_[i - 1] = 2.0 * kPi * dr.uniform();
  }
}

// Starts again from the base gains on each call, so the result depends on the time alone and not
// on earlier calls. The frames and the truth file rely on this to get equal gains for equal times.
// The sines have random phases, so with drift on the gains generally differ from the base values
// already at time zero.
void GainModel::at(double tSec, AntennaGains& g) const {
  g = base_;
  if (!drift_) return;
  for (int i = 2; i <= kAnt; ++i) {
    const int k = i - 1;
    g.gain[k] *= 1.0 + ampA_[k] * std::sin(2.0 * kPi * tSec / ampP_[k] + ampPh_[k]);
    g.phaseDeg[k] = wrapDegrees(g.phaseDeg[k] + phA_[k] * std::sin(2.0 * kPi * tSec / phP_[k] + phPh_[k]));
  }
}

// ------------------------------------------------------------------- ephemeris

SolarEphemeris solarEphemeris(int32_t date, double jstHours) {
  // JST is nine hours ahead of UT. The hours may lie outside 0 to 24: -12 means noon of the day
  // before.
  const double jd = julianDay0(date) + (jstHours - 9.0) / 24.0;
  const double n = jd - 2451545.0;
  // L stays in degrees and is not reduced to one turn, while g, lam and eps are in radians. The
  // sines and the later wrapDegrees remove the full turns.
  const double L = 280.460 + 0.9856474 * n;
  const double g = (357.528 + 0.9856003 * n) * kDeg;
  const double lam = (L + 1.915 * std::sin(g) + 0.020 * std::sin(2 * g)) * kDeg;
  const double eps = (23.439 - 0.0000004 * n) * kDeg;
  // The two-argument arctangent keeps the right ascension in the same quadrant as the longitude,
  // which a plain arctangent would lose for half of the year.
  const double ra = std::atan2(std::cos(eps) * std::sin(lam), std::cos(lam));
  SolarEphemeris e;
  e.decDeg = std::asin(std::sin(eps) * std::sin(lam)) / kDeg;
  const double R = 1.00014 - 0.01671 * std::cos(g) - 0.00014 * std::cos(2 * g);
  // The apparent radius scales with the inverse of the distance in astronomical units: at R =
  // 0.983 it is about 976.2 arcsec.
  e.radiusArcsec = 959.63 / R;
  // Apparent solar time minus mean solar time; the site's mean noon is 12 h JST.
  const double eot = wrapDegrees(L - ra / kDeg);
  // One degree of hour angle is 240 seconds of time. At 13 h with eot = 0 this gives 15 * 240 =
  // 3600 s. At -12 h the term is -360 degrees, which wraps to 0, so noon of any day gives a small
  // value.
  e.haSec = wrapDegrees(15.0 * (jstHours - 12.0) + eot) * 240.0;
  // Position angle and B0 (low-precision formulas with the solar equator's node K).
  const double K = (73.6667 + 1.3958333 * (jd - 2396758.0) / 36525.0) * kDeg;
  const double I = 7.25 * kDeg;
  const double x = std::atan(-std::cos(lam) * std::tan(eps));
  const double y = std::atan(-std::cos(lam - K) * std::tan(I));
  // The position angle is the sum of two tilts: that of the ecliptic against the celestial
  // equator, and that of the solar axis against the ecliptic.
  e.pDeg = (x + y) / kDeg;
  e.b0Deg = std::asin(std::sin(lam - K) * std::sin(I)) / kDeg;
  return e;
}

std::string ephemerisLine(int32_t date, const AntennaStatus& nantst) {
  // Takes noon JST of the day before, the day itself and the day after (-12, 12 and 36 h). The
  // values are grouped by quantity and not by day, giving 5 * 3 fields of 10 characters, so the 84
  // antenna flags begin at column 151. A field wider than 10 would shift everything after it.
  SolarEphemeris e[3];
  for (int k = 0; k < 3; ++k) e[k] = solarEphemeris(date, -12.0 + 24.0 * k);
  std::string s;
  for (auto& x : e) s += fmt("%10.5f", x.decDeg);
  for (auto& x : e) s += fmt("%10.2f", x.haSec);
  for (auto& x : e) s += fmt("%10.2f", x.radiusArcsec);
  for (auto& x : e) s += fmt("%10.4f", x.pDeg);
  for (auto& x : e) s += fmt("%10.4f", x.b0Deg);
  for (int i = 0; i < kAnt; ++i) s += nantst[i] == 1 ? '1' : '0';
  return s;
}

// ------------------------------------------------------------- tracking listing

std::string trackingListing(int32_t date, int32_t startSec, int32_t endSec, int32_t firstFrame) {
  std::string out;
  out += "# tracking listing " + dateSlashes(date) + " (simulated observation)\n";
  out += "# date        event     period     start  end     frame         tag\n";
  // A line of the period before tracking: no TRACK tag.
  std::string slew = fixedLine();
  place(slew, 1, dateSlashes(date));
  place(slew, 13, "antenna slew");
  // The slew takes the two minutes before the start, cut at midnight: a start at second 60 gives
  // 000000-000059.
  place(slew, 35, hms(std::max(0, startSec - 120)) + "-" + hms(std::max(0, startSec - 1)));
  place(slew, 63, "SLEW ");
  out += trimRight(slew) + "\n";
  std::string tr = fixedLine();
  place(tr, 1, dateSlashes(date));
  place(tr, 13, "sun tracking");
  place(tr, 28, "01");
  place(tr, 35, hms(startSec) + "-" + hms(endSec));
  place(tr, 49, fmtInt(firstFrame, 6));
  place(tr, 63, "TRACK");
  out += trimRight(tr) + "\n";
  std::string st = fixedLine();
  place(st, 1, dateSlashes(date));
  place(st, 13, "stow");
  // Held at 235959 when tracking ends in the last second of the day, so the listing does not show
  // a time of the next day.
  place(st, 35, hms(std::min(86399, endSec + 1)));
  place(st, 63, "STOP ");
  out += trimRight(st) + "\n";
  return out;
}

// -------------------------------------------------------------- run parameters

std::string runParameters(const SimOptions& o) {
  auto line = [](const std::string& label, const std::string& value) { return padField(label, 32) + value + "\n"; };
  const int32_t f1 = o.firstFrame, f2 = lastFrame(o);
  const int32_t calLen = std::min(o.calFrames, o.frames);
  // A fixed calibration uses the first frames only, no more than were written: with frames 1 to
  // 100 and calFrames 30 it covers 1 to 30. The other modes name the whole run.
  const int32_t c1 = f1, c2 = o.mode == CalMode::Fixed ? f1 + calLen - 1 : f2;
  // An image window reaches imavg/2 frames either side of its centre, and a
  // per-frame calibration up to ibox/2 frames further: the image centres start
  // and end that far inside the frames written (when there are enough), so
  // that the first and the last image have all their frames.
  const int32_t reach = o.imavg / 2 + (Calibration{o.mode}.perFrame() ? o.ibox / 2 : 0);
  // With imavg 10, ibox 20 and a per-frame calibration, reach is 5 + 10 = 15, so frames 1 to 100
  // give image centres 16 to 85. The test guarantees d1 <= d2; a run too short for that keeps its
  // full range.
  const bool inside = static_cast<int64_t>(f2) - f1 >= 2 * static_cast<int64_t>(reach);
  const int32_t d1 = inside ? f1 + reach : f1, d2 = inside ? f2 - reach : f2;
  const int32_t s1 = hhmmssToSec(o.start);
  // Counts one second per frame. This holds because checkSimOptions refuses time mode together
  // with 50 ms event frames.
  auto secOf = [&](int32_t f) { return s1 + (f - f1); };
  std::string ist, ien, jst, jen;
  if (o.timeMode) {
    ist = hms(secOf(d1));
    ien = hms(secOf(d2));
    jst = hms(secOf(c1));
    jen = hms(secOf(c2));
  } else {
    // The minus sign takes one of the six columns, which leaves five for the digits.
    ist = fmtInt(-int64_t{d1}, 6);
    ien = fmtInt(d2, 6);
    jst = fmtInt(c1, 6);
    jen = fmtInt(c2, 6);
  }
  const bool fix = o.mode == CalMode::Fixed;
  // Without calibration the smoothing option is ignored and 999 is written in its place.
  const int ibox = o.mode == CalMode::None ? 999 : o.ibox;
  std::string s;
  s += "lumcon34 run parameters of a simulated observation (lumsim, seed " +
       std::to_string(o.seed) + ")\n";
  s += "calibration mode " + std::string(simModeWord(o.mode)) + ", " + std::to_string(o.frames) +
       " frames from frame " + std::to_string(f1) + "\n";
  s += line("Raw data file", o.event ? kSimEventFile : kSimRawPrefix);
  s += line("Ephemeris parameter file", kSimEphemFile);
  s += line("Tracking listing", kSimTrackFile);
  s += line("Phase diff file", "none");
  s += line("Output prefix", o.outf);
  s += line(o.timeMode ? "Start time (hhmmss)" : "Start frame (negative)", ist);
  s += line(o.timeMode ? "End time (hhmmss)" : "End frame", ien);
  s += line("Time system", "JST");
  s += line("Image averaging (frames)", fmtInt(o.imavg, 3));
  s += line("Image increment (frames)", fmtInt(o.iminc, 3));
  s += line("Smoothing interval (frames)", fmtInt(ibox, 3));
  s += line("Amplitude calibration off", o.mode == CalMode::PerFramePhases ? "YES" : "NO");
  s += line("Single calibration", fix ? "YES" : "NO");
  s += line(o.timeMode ? "Calibration start (hhmmss)" : "Calibration start frame", jst);
  s += line(o.timeMode ? "Calibration end (hhmmss)" : "Calibration end frame", jen);
  s += line("Dump calibration", o.dmpc ? "YES" : "NO");
  s += line("Skip FITS output", "NO");
  return s;
}

// ----------------------------------------------------------------------- checks

namespace {

void checkFault(const AntennaFault& f) {
  const std::string opt = faultOption(f.kind);
  // Throws, so each test may rely on those before it having passed.
  auto bad = [&](const char* m) { throw std::invalid_argument(opt + ": " + m); };
  if (f.antenna < 1 || f.antenna > kAnt) bad("antenna index out of range");
  // -1 stands for an open end: from the start of the run here, and up to its end in toSec.
  if (f.fromSec != -1 && (f.fromSec < 0 || f.fromSec >= 86400)) bad("the starting time must be a time of the day");
  if (f.toSec != -1 && (f.toSec < 0 || f.toSec >= 86400 || f.toSec <= f.fromSec))
    bad("the end must be a time of the day after the start");
  // Written as a negated comparison so that a NaN factor is refused as well.
  if (f.kind == FaultKind::GainStep && !(f.factor > 0 && std::isfinite(f.factor)))
    bad("the factor must be a positive number");
}

// The compact sources and flares of the sky.
void checkSources(const Sky& sky) {
  auto bad = [](const std::string& m) { throw std::invalid_argument(m); };
  if (sky.sources.size() > FrameSynth::kMaxSources)
    bad("--source: at most " + std::to_string(FrameSynth::kMaxSources) + " sources");
  for (const auto& s : sky.sources) {
    if (!std::isfinite(s.xArcmin) || !std::isfinite(s.yArcmin) || !std::isfinite(s.flux))
      bad("--source: values must be finite numbers");
    const FlareProfile& f = s.flare;
    // A peak of zero means no flare, and the other flare fields are then not examined. NaN rise or
    // decay times fail the comparisons and are refused.
    if (f.peak != 0 && !(std::isfinite(f.peak) && std::isfinite(f.startSec) && f.riseSec > 0 &&
                         f.decaySec > 0 && f.riseSec < 1e6 && f.decaySec < 1e6))
      bad("--flare: finite values, rise and decay positive");
  }
}

} // namespace

// Throws std::invalid_argument at the first option that breaks a rule. The order matters: the date
// and time digits are verified before they are converted, and the frame limits before lastFrame is
// used.
void checkSimOptions(const SimOptions& o) {
  auto bad = [](const std::string& m) { throw std::invalid_argument(m); };
  if (o.outDir.empty()) bad("--out: an output directory is required");
  if (o.frames < 1) bad("--frames: must be at least 1");
  if (o.firstFrame < 1) bad("--first-frame: must be at least 1");
  // Summed in 64 bits, as the two options have no upper limit yet and could overflow 32 bits.
  const int64_t last = int64_t{o.firstFrame} + o.frames - 1;
  // 599400 is 999 * 600, the last frame that 999 files of 600 frames can hold.
  if (!o.event && last > 599400) bad("--frames/--first-frame: 600-frame files end at frame 599400");
  if (o.event && o.timeMode)
    bad("--time-mode: event frames last 50 ms, the tracking listing counts one frame per second");
  if (!o.timeMode && last > 999999)
    bad("--frames/--first-frame: frame mode writes the last frame in 6 columns (at most 999999)");
  if (!validDate(o.date)) bad("--date: not a date yyyymmdd of 1991 to 2090: " + std::to_string(o.date));
  if (!validHhmmss(o.start)) bad("--start: not a time hhmmss: " + std::to_string(o.start));
  // The last frame must begin before midnight. From 235950 with 1 s frames, 10 frames end at
  // second 86399 and pass, while 11 reach 86400 and are refused. This also keeps the milliseconds
  // of the day small enough for the 32-bit cast in FrameMaker::make.
  if (static_cast<int64_t>(hhmmssToSec(o.start)) * 1000 +
          static_cast<int64_t>(o.frames - 1) * frameDtMs(o) >= 86400000)
    bad("--start/--frames: the observation would run past midnight JST");
  // These negated comparisons also refuse NaN, which a plain "below zero" test would let through.
  if (!(o.noise >= 0)) bad("--noise: must be zero or positive");
  if (!(o.gainSpread >= 0)) bad("--gain-spread: must be zero or positive");
  if (!(o.phaseSpreadDeg >= 0)) bad("--phase-spread: must be zero or positive");
  for (int a : o.flagged)
    if (a < 1 || a > kAnt) bad("--flag: antenna index out of range");
  for (int a : o.noisy)
    if (a < 1 || a > kAnt) bad("--noisy: antenna index out of range");
  for (const AntennaFault& f : o.faults) checkFault(f);
  // lastFrame cannot overflow from here on: series runs end at 599400 or below, and event runs,
  // which cannot use time mode, at 999999 or below.
  const int32_t f1 = o.firstFrame, f2 = lastFrame(o);
  auto inRange = [&](const std::vector<int32_t>& v, const char* opt) {
    for (int32_t f : v)
      if (f < f1 || f > f2)
        bad(std::string(opt) + ": frame " + std::to_string(f) + " is outside the frames written (" +
            std::to_string(f1) + " to " + std::to_string(f2) + ")");
  };
  inRange(o.absent, "--absent");
  inRange(o.wrongFrame, "--wrong-frame");
  inRange(o.badStamp, "--bad-stamp");
  inRange(o.altitudeFlag, "--altitude-flag");
  if (o.event && !o.absent.empty()) bad("--absent: an event-data file has no frame flags");
  checkSources(o.sky);
  if (!(o.sky.spacingWavelengths > 0)) bad("--spacing: must be positive");
  if (!(o.sky.diskRadiusArcmin > 0)) bad("--disk-radius: must be positive");
  // The limit of 999 matches the three-column fields in which runParameters writes these values.
  auto width3 = [&](int v, const char* opt, int lo) {
    if (v < lo || v > 999) bad(std::string(opt) + ": must be " + std::to_string(lo) + " to 999");
  };
  width3(o.ibox, "--ibox", 1);
  width3(o.imavg, "--imavg", 1);
  width3(o.iminc, "--iminc", 1);
  if (o.calFrames < 1) bad("--cal-frames: must be at least 1");
  if (!o.timeMode && f1 > 99999) bad("--first-frame: frame mode writes -frame in 6 columns (at most 99999)");
  if (o.outf.empty() || o.outf.size() > 80 || o.outf.find(' ') != std::string::npos)
    bad("--outf: a prefix of 1 to 80 characters without blanks");
}

// --------------------------------------------------------------------- simulate

namespace {

// ISO 8601 UTC (to 0.1 s) of a time `jstSec` seconds after 0 h JST of `date`.
std::string utcIso(int32_t date, double jstSec) {
  // The added half day makes the whole number change at midnight instead of noon, so the floor
  // gives the calendar day. Times before 9 h JST fall on the previous UTC date, and values past 24
  // h run on into the next one.
  const double jd = julianDay0(date) + 0.5 + (jstSec - 9.0 * 3600.0) / 86400.0; // JD at 0 h + 12 h
  // Rounding to tenths comes before the split into hours, minutes and seconds, so 60.0 seconds
  // cannot be printed. 23:59:59.97 rounds to 864000 tenths, which moves z to the next day and sets
  // t to 0.
  const double day = std::floor(jd), tenths = std::round((jd - day) * 864000.0);
  const int64_t z = static_cast<int64_t>(day) + (tenths >= 864000.0 ? 1 : 0);
  const double t = std::fmod(tenths, 864000.0) / 10.0;
  // Turns the day number into a Gregorian date in whole numbers, with months counted from March.
  // For 2451545, b = 67, d = 99, e = 306 and m = 10, which gives day 1, month 1 and year 6700 + 99
  // - 4800 + 1 = 2000.
  const int64_t a = z + 32044, b = (4 * a + 3) / 146097, c = a - 146097 * b / 4;
  const int64_t d = (4 * c + 3) / 1461, e = c - 1461 * d / 4, m = (5 * e + 2) / 153;
  const int64_t dd = e - (153 * m + 2) / 5 + 1, mm = m + 3 - 12 * (m / 10), yy = 100 * b + d - 4800 + m / 10;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%04.1f", int(yy), int(mm), int(dd), int(t / 3600),
                int(std::fmod(t, 3600.0) / 60), std::fmod(t, 60.0));
  return buf;
}

// The flares: position, peak, start after the first frame, rise and decay (seconds),
// then their start, peak and end (down to 5 % of the peak) in UTC.
std::string flareTruthLines(const SimOptions& o) {
  std::string s;
  const double t0 = hhmmssToSec(o.start);
  for (const auto& src : o.sky.sources) {
    const FlareProfile& f = src.flare;
    if (f.peak == 0) continue;
    // The heading is written with the first flare, so a sky without flares adds nothing to the
    // file.
    if (s.empty())
      s += "# flare x y peak start_s rise_s decay_s (start after the first frame; decay e-folding)\n"
           "#   start_utc peak_utc end_utc (end: down to 5 % of the peak)\n";
    s += "flare " + fmt("%.6f", src.xArcmin) + " " + fmt("%.6f", src.yArcmin) + " " + fmt("%.6f", f.peak) + " " +
         fmt("%.3f", f.startSec) + " " + fmt("%.3f", f.riseSec) + " " + fmt("%.3f", f.decaySec) + " " +
         utcIso(o.date, t0 + f.startSec) + " " + utcIso(o.date, t0 + f.peakSec()) + " " +
         utcIso(o.date, t0 + f.endSec()) + "\n";
  }
  return s;
}

std::string truthText(const SimOptions& o, const GainModel& gm, const AntennaStatus& st) {
  std::string s;
  s += "# lumsim truth file: true antenna gains (relative to N01) and sky visibilities\n";
  s += "# gains blocks: antenna gain phase_deg flag, order N01..N28 W01..W28 E01..E28\n";
  s += "# visibilities: re im at u = ipos(i), v = ipos(l), i = -28..28 fastest, l = -27..27\n";
  s += "seed " + std::to_string(o.seed) + "\n";
  s += "first_frame " + std::to_string(o.firstFrame) + "\n";
  s += "frames " + std::to_string(o.frames) + "\n";
  s += "event " + std::string(o.event ? "1" : "0") + "\n";
  s += "spacing_wavelengths " + fmt("%.6f", o.sky.spacingWavelengths) + "\n";
  s += "noise " + fmt("%.6f", o.noise) + "\n";
  if (!o.noisy.empty()) {
    s += "noisy";  // antennas with a failing receiver (descriptive)
    for (int a : o.noisy) s += " " + antennaName(a);
    s += "\n";
  }
  for (const AntennaFault& f : o.faults)  // descriptive: the truth is that of a run without them
    s += std::string("fault ") + (faultOption(f.kind) + 2) + " " + antennaName(f.antenna) + " from " +
         (f.fromSec < 0 ? std::string("start") : hms(f.fromSec)) +
         (f.toSec < 0 ? std::string() : " to " + hms(f.toSec)) +
         (f.kind == FaultKind::GainStep ? " factor " + fmt("%.6f", f.factor) : std::string()) + "\n";
  s += "disk " + std::string(o.sky.disk ? "1" : "0") + " " + fmt("%.6f", o.sky.diskRadiusArcmin) +
       " " + fmt("%.6f", o.sky.diskFlux) + "\n";
  for (const auto& src : o.sky.sources) {
    // A source with both a steady flux and a flare gets a line of each kind, and is read back as
    // two entries at the same position.
    if (src.flare.peak != 0 && src.flux == 0 && src.fluxPerMinute == 0) continue;  // a flare line instead
    s += "source " + fmt("%.6f", src.xArcmin) + " " + fmt("%.6f", src.yArcmin) + " " +
         fmt("%.6f", src.flux) + " " + fmt("%.6f", src.fluxPerMinute) + "\n";
  }
  s += flareTruthLines(o);
  if (o.solarSky)  // descriptive: how the disk and source lines are to be read
    s += "# solar_sky: source x, y in arcmin towards solar west and north of the disk centre\n"
         "# (helioprojective), the disk radius that of the ephemeris at every frame;\n"
         "# gradient in degrees per basic spacing towards the east and the north\n"
         "solar_sky 1 gradient " + fmt("%.6f", o.gradientEwDeg) + " " + fmt("%.6f", o.gradientNsDeg) + "\n";
  // Without drift the gains do not change, so one block serves the whole run.
  std::vector<int32_t> blocks{o.firstFrame};
  if (o.drift) {
    // With drift there is a block every 60 frames and one for the last frame: frames 1 to 130 give
    // 1, 61, 121 and 130. The strict comparison prevents a double entry when the last frame falls
    // on the grid.
    for (int32_t f = o.firstFrame + 60; f < lastFrame(o); f += 60) blocks.push_back(f);
    if (lastFrame(o) != o.firstFrame) blocks.push_back(lastFrame(o));
  }
  AntennaGains g;
  for (int32_t f : blocks) {
    // Uses the same time, counted from the first frame, as FrameMaker::make. The gains come from
    // the model alone, so the phase gradient and the faults are not in them.
    gm.at((f - o.firstFrame) * frameDtMs(o) / 1000.0, g);
    s += "gains " + std::to_string(f) + "\n";
    for (int k = 0; k < kAnt; ++k) {
      // The lines follow the listing order, while gains and flags are stored by antenna index,
      // hence the conversion.
      const int a = antennaOfElement(k);
      s += antennaName(a) + " " + fmt("%.6f", g.gain[a - 1]) + " " + fmt("%.4f", g.phaseDeg[a - 1]) +
           " " + (st[a - 1] == 1 ? "1" : "0") + "\n";
    }
  }
  s += "visibilities 57 55\n";
  for (int l = -27; l <= 27; ++l)
    for (int i = -28; i <= 28; ++i) {
      // The nesting of the loops fixes the order of the 57 * 55 = 3135 lines, which carry no
      // coordinates of their own.
      const cplx v = o.sky.visibility(ipos(i), ipos(l), 0.0);
      s += fmt("%.4f", v.real()) + " " + fmt("%.4f", v.imag()) + "\n";
    }
  s += "end\n";
  return s;
}

bool contains(const std::vector<int32_t>& v, int32_t f) { return std::find(v.begin(), v.end(), f) != v.end(); }

} // namespace

namespace {

// The output directory: created when absent; an existing one must be an empty
// directory unless the options say force.
void prepareDirectory(const SimOptions& o) {
  const fs::path dir(o.outDir);
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) throw std::invalid_argument("--out: " + o.outDir + " is not a directory");
    // An emptiness test that fails with an error returns false, so a directory that cannot be read
    // counts as not empty. With force, existing files are left in place and not removed.
    if (!fs::is_empty(dir, ec) && !o.force)
      throw std::invalid_argument("--out: directory " + o.outDir + " is not empty (use --force to write into it)");
  } else {
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create directory " + o.outDir + ": " + ec.message());
  }
}

// One frame as the writers take it.
struct SimFrame {
  FrameHeader hdr{};
  RawWords iraw{};
  int32_t nfrm = 0; // the frame number recorded (wrong on purpose for --wrong-frame)
};

// Makes the frames of the observation: the words of the sky seen through the
// gains of the frame's time, with noise, and the frame's time stamp.
class FrameMaker {
 public:
  // Keeps references to the options and the gain model, so both must outlive this object. With
  // solarSky the synthesiser stays empty until the first frame, because its projection depends on
  // the time.
  FrameMaker(const SimOptions& o, const GainModel& gm)
      : o_(o), gm_(gm), noise_(streamSeed(o.seed, kNoiseStream)),
        faultDraws_(streamSeed(o.seed, kFaultStream)), startMs_(int64_t{hhmmssToSec(o.start)} * 1000) {
    if (!o.solarSky) synth_.emplace(o.sky, o.noisy);
  }

  // Returns a reference to a buffer that the next call overwrites. The random streams move on with
  // the calls, so making a frame again, or in another order, need not give the same words.
  const SimFrame& make(int32_t f) {
    const int64_t sinceStartMs = int64_t{f - o_.firstFrame} * frameDtMs(o_);
    const double t = static_cast<double>(sinceStartMs) / 1000.0;
    // Renews the view on the first frame, after 10 s, or when time runs backwards. With 1 s
    // frames, those at 0 to 9 s share a view and the one at 10 s gets a new one.
    if (o_.solarSky && (!synth_ || sinceStartMs - viewMs_ >= kViewMs || sinceStartMs < viewMs_))
      lookAt(sinceStartMs);
    // The model overwrites g_ completely, so the gradient and the faults have to follow it. Faults
    // come last because an unlocked antenna's random phase must replace the gradient as well.
    gm_.at(t, g_);
    addGradient(g_);
    const bool anyDead = applyFaults(startMs_ + sinceStartMs);
    synth_->fill(g_, t, o_.noise, noise_, icorc_, icors_, anyDead ? &dead_ : nullptr);
    unarrng(icorc_, icors_, frame_.iraw);
    const uint8_t flags = contains(o_.altitudeFlag, f) ? 0x3 : 0x1;  // 34 GHz, altitude flag
    frame_.hdr = encodeTimeStamp(o_.date, msToPacked(static_cast<int32_t>(startMs_ + sinceStartMs)), flags);
    // A bad stamp: the seconds' last digit (low nibble of byte 5) above 9.
    if (contains(o_.badStamp, f)) frame_.hdr[5] = static_cast<uint8_t>((frame_.hdr[5] & 0xF0) | 0x0E);
    // Only the recorded number is wrong. The writers get the true number separately.
    frame_.nfrm = contains(o_.wrongFrame, f) ? f + 1000 : f;
    return frame_;
  }

 private:
  static constexpr int64_t kViewMs = 10000; // the projection is renewed every 10 s
  static constexpr double kSiteLatitude = 35.07967; // degrees north, as the ephemeris

  // The sky as seen at `sinceStartMs` (the middle of the next 10 s).
  void lookAt(int64_t sinceStartMs) {
    const double jstHours = double(startMs_ + sinceStartMs + kViewMs / 2) / 3.6e6;
    const SolarEphemeris e = solarEphemeris(o_.date, jstHours);
    const SkyView view{e.haSec / 240.0, e.decDeg, kSiteLatitude, e.pDeg};
    // Works on a copy, so the options keep their own radius. Here the ephemeris radius replaces
    // it.
    Sky sky = o_.sky;
    sky.diskRadiusArcmin = e.radiusArcsec / 60.0;
    synth_.emplace(sky, o_.noisy, &view);
    viewMs_ = sinceStartMs;
  }

  // The true phase gradient across the array.
  void addGradient(AntennaGains& g) const {
    if (o_.gradientEwDeg == 0 && o_.gradientNsDeg == 0) return;
    // The gradient is added in degrees without wrapping: 2 degrees east-west at antennaX 3 adds
    // -6.
    for (int i = 1; i <= kAnt; ++i)
      g.phaseDeg[std::size_t(i - 1)] += -o_.gradientEwDeg * antennaX(i) + o_.gradientNsDeg * antennaY(i);
  }

  // The faults under way at `dayMs` (milliseconds of the JST day): the phases of
  // the unlocked antennas drawn anew, the dead ones marked. Whether any is dead.
  bool applyFaults(int64_t dayMs) {
    // Cleared for every frame, since a fault may have ended since the last one.
    dead_.fill(false);
    bool anyDead = false;
    for (const AntennaFault& f : o_.faults) {
      // The start is included and the end is not: a fault from second 36000 to 36060 affects 60
      // frames of 1 s. A negative limit is open.
      if (f.fromSec >= 0 && dayMs < int64_t{f.fromSec} * 1000) continue;
      if (f.toSec >= 0 && dayMs >= int64_t{f.toSec} * 1000) continue;
      if (f.kind == FaultKind::Dead) {
        // The mask is indexed by the antenna number itself, whereas the gain and phase arrays use
        // the number less one.
        dead_[static_cast<std::size_t>(f.antenna)] = anyDead = true;
      } else if (f.kind == FaultKind::GainStep) {
        // Several gain steps on one antenna multiply.
        g_.gain[static_cast<std::size_t>(f.antenna - 1)] *= f.factor;
      } else {
        // Draws one new phase per frame for each active unlocked fault, from a separate stream, so
        // adding such a fault does not disturb the noise draws.
        g_.phaseDeg[static_cast<std::size_t>(f.antenna - 1)] = 360.0 * faultDraws_.uniform() - 180.0;
      }
    }
    return anyDead;
  }

  const SimOptions& o_;
  const GainModel& gm_;
  std::optional<FrameSynth> synth_;
  // Start of the 10 s for which the present view holds, in milliseconds after the first frame.
  // Used with solarSky only.
  int64_t viewMs_ = 0;
  Gaussian noise_;
  Gaussian faultDraws_;
  AntennaMask dead_{};
  const int64_t startMs_;
  AntennaGains g_;
  WordMatrix icorc_, icors_;
  SimFrame frame_;
};

// The raw frames: one event-data file, or 600-frame files with the absent frames flagged.
void writeFrames(const SimOptions& o, const fs::path& dir, const GainModel& gm) {
  FrameMaker frames(o, gm);
  if (o.event) {
    EventWriter w((dir / kSimEventFile).string());
    for (int32_t f = o.firstFrame; f <= lastFrame(o); ++f) {
      const SimFrame& fr = frames.make(f);
      w.put(f, fr.hdr, fr.iraw, fr.nfrm);
    }
    // Called after the last frame has been put; an exception on the way skips it.
    w.finish();
    return;
  }
  SeriesWriter w((dir / kSimRawPrefix).string());
  for (int32_t f = o.firstFrame; f <= lastFrame(o); ++f) {
    // An absent frame is not made at all, so the noise stream does not advance for it.
    if (contains(o.absent, f)) {
      w.putAbsent(f);
      continue;
    }
    const SimFrame& fr = frames.make(f);
    w.put(f, '2', fr.hdr, fr.iraw, fr.nfrm);
  }
  w.finish();
}

} // namespace

void simulate(const SimOptions& o, std::ostream& log) {
  // Must come before the directory is touched, so that bad options leave nothing behind on disk.
  checkSimOptions(o);
  prepareDirectory(o);
  const fs::path dir(o.outDir);
  AntennaStatus st{};
  // The flags go into the ephemeris line and the truth file. The frames are written without them,
  // so a flagged antenna still has simulated signals. The index relies on the check above.
  for (int a : o.flagged) st[a - 1] = 1;
  const GainModel gm(o.seed, o.gainSpread, o.phaseSpreadDeg, o.drift);

  writeFrames(o, dir, gm);
  writeText(dir / kSimTrackFile,
            trackingListing(o.date, hhmmssToSec(o.start), endSec(o), o.firstFrame));
  writeText(dir / kSimEphemFile, ephemerisLine(o.date, st) + "\n");
  writeText(dir / kSimParFile, runParameters(o));
  writeText(dir / kSimTruthFile, truthText(o, gm, st));

  log << "lumsim: " << o.frames << (o.event ? " event frames (50 ms)" : " frames (1 s)") << " from frame "
      << o.firstFrame << ", " << dateSlashes(o.date) << " " << hms(hhmmssToSec(o.start)) << " JST, mode "
      << simModeWord(o.mode) << ", seed " << o.seed << "\n";
  log << "lumsim: wrote " << (o.event ? std::string(kSimEventFile) : std::string(kSimRawPrefix) + "NNN")
      << ", " << kSimTrackFile << ", " << kSimEphemFile << ", " << kSimParFile << ", " << kSimTruthFile
      << " in " << o.outDir << "\n";
}

// ------------------------------------------------------------------------ truth

const TruthGains& Truth::gainsNear(int32_t frame) const {
  if (gains.empty()) throw std::out_of_range("truth file holds no gains");
  const TruthGains* best = &gains.front();
  // The strict comparison gives a tie to the block listed first: with blocks at 1 and 61, frame 31
  // gets block 1. The differences are taken in 64 bits so that they cannot overflow.
  for (const auto& b : gains)
    if (std::llabs(static_cast<long long>(b.frame) - frame) < std::llabs(static_cast<long long>(best->frame) - frame))
      best = &b;
  return *best;
}

namespace {

// The truth file line by line, with the line number for messages.
class TruthReader {
 public:
  explicit TruthReader(const std::string& path) : path_(path), f_(path) {
    if (!f_) throw InputError("cannot open truth file " + path);
  }
  bool line(std::string& l) {
    if (!std::getline(f_, l)) return false;
    // Counts successful reads only, so after an unexpected end a message names the last line that
    // was read.
    ++ln_;
    return true;
  }
  void next(std::string& l) {
    if (!line(l)) fail("unexpected end of file");
  }
  // Does not return, so the callers need no exit of their own after a failed test.
  [[noreturn]] void fail(const std::string& what) const {
    throw InputError("truth file " + path_ + ", line " + std::to_string(ln_) + ": " + what);
  }

  // The 84 lines after "gains FRAME": antenna gain phase flag.
  void gains(std::istringstream& is, Truth& t) {
    // The stream passed in holds the rest of the heading line after its key word. The block joins
    // the result only once all 84 lines have been read.
    TruthGains b;
    if (!(is >> b.frame)) fail("gains without a frame number");
    std::string l;
    for (int k = 0; k < kAnt; ++k) {
      next(l);
      std::istringstream ls(l);
      std::string name;
      // Values are stored by their place in the listing, not by antenna index, so users must
      // convert with antennaOfElement. The name test below guards that order.
      if (!(ls >> name >> b.gain[k] >> b.phaseDeg[k] >> b.flag[k])) fail("expected: antenna gain phase flag");
      if (name != antennaName(antennaOfElement(k)))
        fail("expected antenna " + antennaName(antennaOfElement(k)) + ", found " + name);
    }
    t.gains.push_back(b);
  }

  // The 57 x 55 lines after "visibilities 57 55": re im.
  void visibilities(std::istringstream& is, Truth& t) {
    int n1 = 0, n2 = 0;
    if (!(is >> n1 >> n2) || n1 != 57 || n2 != 55) fail("expected: visibilities 57 55");
    // Sized before reading, so each element takes the next line in file order, with the first
    // index running fastest as in truthText.
    t.vis.resize(57 * 55);
    std::string l;
    for (auto& v : t.vis) {
      next(l);
      std::istringstream ls(l);
      double re, im;
      if (!(ls >> re >> im)) fail("expected: re im");
      v = {re, im};
    }
  }

 private:
  std::string path_;
  std::ifstream f_;
  int ln_ = 0;
};

// A line of one value (or of the sky) into t; false for a descriptive line.
bool readTruthValue(const std::string& key, std::istringstream& is, Truth& t) {
  // Returns true for a known key even if its value could not be read. The failure stays in the
  // stream, where readTruth tests it.
  if (key == "seed") is >> t.seed;
  else if (key == "first_frame") is >> t.firstFrame;
  else if (key == "frames") is >> t.frames;
  else if (key == "event") { int e = 0; is >> e; t.event = e != 0; }
  else if (key == "spacing_wavelengths") is >> t.spacingWavelengths;
  else if (key == "disk") {
    int on = 0;
    is >> on >> t.sky.diskRadiusArcmin >> t.sky.diskFlux;
    t.sky.disk = on != 0;
  } else if (key == "source") {
    CompactSource c;
    is >> c.xArcmin >> c.yArcmin >> c.flux >> c.fluxPerMinute;
    t.sky.sources.push_back(c);
  } else if (key == "flare") {
    CompactSource c;
    is >> c.xArcmin >> c.yArcmin >> c.flare.peak >> c.flare.startSec >> c.flare.riseSec >> c.flare.decaySec;
    t.sky.sources.push_back(c);
  } else {
    // Unknown keys are skipped without a message, which lets the writer add lines such as "noisy"
    // or "fault". A misspelt key is passed over in the same way.
    return false;  // descriptive lines (noise)
  }
  return true;
}

} // namespace

Truth readTruth(const std::string& path) {
  TruthReader r(path);
  Truth t;
  std::string line;
  bool ended = false;
  // Reading stops at the end line and ignores what follows. A file that was cut short lacks that
  // line and is refused below.
  while (!ended && r.line(line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream is(line);
    std::string key;
    is >> key;
    if (key == "gains") r.gains(is, t);
    else if (key == "visibilities") r.visibilities(is, t);
    else if (key == "end") ended = true;
    else if (readTruthValue(key, is, t) && is.fail()) r.fail("bad value for " + key);
  }
  if (!ended) r.fail("missing end line");
  if (t.gains.empty() || t.vis.empty()) r.fail("gains or visibilities missing");
  // Copied after the loop, so the spacing line may stand anywhere before the end. Without a
  // positive value the sky keeps its default spacing.
  if (t.spacingWavelengths > 0) t.sky.spacingWavelengths = t.spacingWavelengths;
  return t;
}

} // namespace lum
