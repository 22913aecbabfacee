#include "control/runinputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/format.h"
#include "common/packedtime.h"
#include "common/text.h"
#include "control/jst2fr.h"
#include "control/rdpar.h"
#include "fitsout/products.h"
#include "rawdata/rdfrm34.h"

namespace lum {

namespace {

constexpr std::size_t kNameColumn = 33;  // the run file's values start in column 33
constexpr int32_t kEventFrameMs = 50;  // one frame of event data

// "hh:mm:ss.mmm" of a millisecond of the day.
std::string clockText(int32_t ms) {
  return zeroFilled(ms / 3600000, 2) + ":" + zeroFilled(ms / 60000 % 60, 2) + ":" +
         zeroFilled(ms / 1000 % 60, 2) + "." + zeroFilled(ms % 1000, 3);
}

// A name the run will open or make, from line `line` of the run file: refused
// when it holds a byte no such name may hold (common/text.h), before any file is
// opened, so that no name ever reaches the system cut short at a NUL.
void refuseUnusableName(const std::string& runFile, int line, const char* what,
                        std::string_view name) {
  const std::size_t at = firstUnusableByte(name);
  if (at == std::string_view::npos) return;
  const std::string bad = escapedText(name.substr(at, 1));
  throw InputError(runFile + ": line " + std::to_string(line) + ", column " +
                   std::to_string(kNameColumn + at) + ": the " + what + " '" +
                   escapedText(name) + "' holds the byte " + bad +
                   ", which no file name of a run may hold");
}

} // namespace

void RunInputs::readRunFile() {
  params_ = readRunParams(dir_.resolve(kRunParamFile));
  for (const std::string& w : params_.warnings) warn_ << "lumcon34: warning: " << w << '\n';
  refuseUnusableNames();
}

void RunInputs::readEphemeris() {
  const EphemerisParams e = rdpar(dir_.resolve(trimRight(params_.INFPAR)));
  if (!e.warning.empty()) warn_ << "lumcon34: warning: " << e.warning << '\n';
  ephemeris_ = e.eph;
  antennaStatus_ = e.nantst;
}

void RunInputs::refuseUnusableNames() const {
  const std::string runFile = dir_.resolve(kRunParamFile);
  refuseUnusableName(runFile, 3, "raw data name", trimRight(params_.FILEHD));
  refuseUnusableName(runFile, 4, "ephemeris file name", trimRight(params_.INFPAR));
  if (!params_.frameMode()) refuseUnusableName(runFile, 5, "tracking listing name", trimRight(params_.INFOF));
  if (!params_.skpoOn()) refuseUnusableName(runFile, 7, "output prefix", productPrefix(params_.OUTF));
}

bool RunInputs::resolveTimes(std::ostream& out) {
  interpretTimes(params_);
  if (params_.frameMode()) return true;
  if (const std::string event = eventFile(); !event.empty()) return resolveEventTimes(out, event);
  struct Lookup {
    int32_t h, m, s;
    int32_t& frame;
  };
  Lookup lookups[4] = {{params_.IHS, params_.IMS, params_.ISS, params_.NDFR1},
                       {params_.IHE, params_.IME, params_.ISE, params_.NDFR2},
                       {params_.JHS, params_.JMS, params_.JSS, params_.NCFR1},
                       {params_.JHE, params_.JME, params_.JSE, params_.NCFR2}};
  const std::string listing = dir_.resolve(trimRight(params_.INFOF));
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<int32_t> frame;
    if (params_.timeValid[i]) frame = jst2fr(lookups[i].h, lookups[i].m, lookups[i].s, listing);
    if (!frame) {
      out << " Bad time range specified - no frame found \n";
      out << " istat =" << fmtInt(1, 8) << '\n';
      warn_ << "lumcon34: " << timeNotCovered(params_, int(i), dir_.resolve(kRunParamFile), listing) << '\n';
      return false;
    }
    lookups[i].frame = *frame;
  }
  return true;
}

std::string RunInputs::eventFile() const {
  // As the frame reader decides: only an existing regular file is event data.
  const std::string event = trimRight(params_.FILEHD);
  struct stat sb {};
  if (event.empty() || ::stat(dir_.resolve(event).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
    return "";
  return event;
}

std::string RunInputs::eventSpan(const std::string& event, int32_t& firstMs, int32_t& frames) const {
  struct stat sb {};
  if (::stat(dir_.resolve(event).c_str(), &sb) != 0) return std::strerror(errno);
  frames = int32_t(std::min<int64_t>(sb.st_size / kRecordBytes, INT32_MAX));
  if (frames == 0) return "it holds no whole frame";
  std::ostringstream quiet;  // the reader's own messages: the stamps are judged here
  FrameReader reader(params_.FILEHD, quiet, dir_);
  int32_t ms[2] = {0, 0};
  const int32_t at[2] = {1, frames};
  for (int i = 0; i < 2; ++i) {
    const FrameStamp& st = reader.rdfrm34Raw(at[i]);
    if (decodeTimeStamp(st.frmhd).bad)
      return "the time stamp of frame " + std::to_string(at[i]) + " is damaged";
    ms[i] = packedToMs(st.msjst);
  }
  if (int64_t(ms[1]) - ms[0] != int64_t(frames - 1) * kEventFrameMs)
    return "frame " + std::to_string(frames) + " is stamped " + clockText(ms[1]) +
           ", not 50 ms a frame after frame 1 (" + clockText(ms[0]) + ")";
  firstMs = ms[0];
  return "";
}

bool RunInputs::resolveEventTimes(std::ostream& out, const std::string& event) {
  // The tracking listing counts one frame a second, an event frame lasts 50 ms: the
  // times become frames from the event file's own stamps, frame k starting at frame
  // 1's stamp + (k - 1) x 50 ms (which the last frame's stamp confirms).
  int32_t firstMs = 0, frames = 0;
  if (const std::string why = eventSpan(event, firstMs, frames); !why.empty()) {
    out << " Run refused: the times cannot be turned into frames of the event-data file "
        << event << ": " << why << "; give frames (1 to " << frames << ") in frame mode\n";
    return false;
  }
  const int32_t t[4][3] = {{params_.IHS, params_.IMS, params_.ISS}, {params_.IHE, params_.IME, params_.ISE},
                           {params_.JHS, params_.JMS, params_.JSS}, {params_.JHE, params_.JME, params_.JSE}};
  int32_t* frame[4] = {&params_.NDFR1, &params_.NDFR2, &params_.NCFR1, &params_.NCFR2};
  const int64_t endMs = firstMs + int64_t(frames) * kEventFrameMs;
  for (int i = 0; i < 4; ++i) {
    const int64_t ms = (int64_t(t[i][0]) * 3600 + t[i][1] * 60 + t[i][2]) * 1000;
    if (!params_.timeValid[i] || t[i][1] > 59 || t[i][2] > 59 || ms < firstMs || ms >= endMs) {
      out << " Bad time range specified - no frame found \n";
      out << " the event-data file " << event << " covers " << clockText(firstMs) << " to "
          << clockText(int32_t(endMs)) << " JST, frames 1 to " << frames << '\n';
      out << " istat =" << fmtInt(1, 8) << '\n';
      return false;
    }
    *frame[i] = int32_t(1 + (ms - firstMs) / kEventFrameMs);
  }
  out << " Event data: times turned into frames from the stamps of " << event << " (frame 1 at "
      << clockText(firstMs) << " JST, 50 ms a frame): data frames " << params_.NDFR1 << " to "
      << params_.NDFR2 << ", calibration frames " << params_.NCFR1 << " to " << params_.NCFR2 << '\n';
  return true;
}

} // namespace lum
