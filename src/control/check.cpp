// The dry run: what a run would do, found without processing a frame or writing a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/format.h"
#include "control/check.h"
#include "control/driver.h"
#include "control/jst2fr.h"
#include "control/schedule.h"
#include "rawdata/rawlayout.h"

namespace lum {

namespace {

// A raw file the run would open: it must exist and be a regular file.
void requireRawFile(const RunDir& dir, const std::string& name, int32_t frame) {
  struct stat sb {};
  if (::stat(dir.resolve(name).c_str(), &sb) != 0)
    throw InputError("cannot open raw data file " + name + " for frame " + std::to_string(frame) +
                     ": " + std::strerror(errno));
  if (!S_ISREG(sb.st_mode))
    throw InputError("raw data file " + name + " is not a regular file");
}

} // namespace

void Driver::checkRawFiles(int images) const {
  if (images <= 0) return;
  const Calibration cal = P_.calibration();
  const int64_t reach = P_.IMAVG / 2 + (cal.perFrame() ? cal.blockFrames / 2 + 1 : 0);
  int64_t first = int64_t(P_.NDFR1) - reach;
  int64_t last = int64_t(P_.NDFR1) + int64_t(images - 1) * P_.IMINC + reach;
  if (cal.mode == CalMode::Fixed) {
    first = std::min<int64_t>(first, P_.NCFR1);
    last = std::max<int64_t>(last, P_.NCFR2);
  }
  const std::string event = trimRight(P_.FILEHD);
  struct stat sb {};
  if (!event.empty() && ::stat(dir_.resolve(event).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return;
  first = std::max<int64_t>(first, 1);
  last = std::min<int64_t>(last, rawlayout::kLastSeriesFrame);
  const std::string prefix = std::string(P_.FILEHD.substr(0, P_.FILEHD.find(' ')));
  for (int64_t k = (first - 1) / rawlayout::kFramesPerFile + 1;
       k <= (last - 1) / rawlayout::kFramesPerFile + 1; ++k) {
    const int32_t frame = int32_t(std::max<int64_t>(first, (k - 1) * rawlayout::kFramesPerFile + 1));
    requireRawFile(dir_, prefix + zeroFilled(k, 3), frame);
  }
}

CheckReport Driver::check(const RunDir& dir, const RunOptions& opt) {
  startAfresh(dir, opt);
  CheckReport r;
  std::ostringstream msgs;
  try {
    readInputs();
    r.inputsRead = true;
    r.timesResolved = resolveTimes(msgs);
    if (!r.timesResolved || refused(msgs)) r.status = kExitHandled;
    if (r.timesResolved && P_.IMINC > 0 && P_.NDFR2 >= P_.NDFR1) {
      r.imagesRequested = (int64_t(P_.NDFR2) - P_.NDFR1 + P_.IMINC) / P_.IMINC;
      r.images = int(std::min<int64_t>(r.imagesRequested, kMaxPlanes));
      warnIfCapped(r.imagesRequested, r.images);
      checkRawFiles(r.images);
    }
  } catch (const InputError& e) {
    r.status = kExitInputError;
    msgs << e.what() << '\n';
  }
  std::string line;
  std::istringstream in(msgs.str());
  while (std::getline(in, line)) r.messages.push_back(line);
  if (r.inputsRead && !P_.skpoOn()) {
    for (const std::string& name : productNames()) {
      struct stat sb {};
      r.products.emplace_back(name, ::lstat(dir_.resolve(name).c_str(), &sb) == 0);
    }
  }
  return r;
}

} // namespace lum

namespace lum {

namespace {

std::string jsonString(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      r += '\\';
      r += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      r += buf;
    } else {
      r += c;
    }
  }
  return r + '"';
}

} // namespace

std::string frameTime(const Driver& d, int32_t frame) {
  const RunParams& p = d.params();
  if (p.frameMode()) return "";
  try {
    const std::optional<int32_t> t = frameToJst(frame, d.runDir().resolve(trimRight(p.INFOF)));
    if (!t) return "";
    return zeroFilled(*t / 10000, 2) + ":" + zeroFilled(*t / 100 % 100, 2) + ":" +
           zeroFilled(*t % 100, 2) + " JST";
  } catch (const InputError&) {
    return "";
  }
}

namespace {

int32_t lastCentre(const RunParams& p, int images) {
  return int32_t(int64_t(p.NDFR1) + int64_t(std::max(images, 1) - 1) * p.IMINC);
}

const char* verdict(int status) {
  return status == 0 ? "the run would proceed"
                     : status == 1 ? "the run would be refused or stop" : "fatal input error";
}

} // namespace

void printCheck(const Driver& d, const CheckReport& r, std::ostream& out) {
  const RunParams& p = d.params();
  if (r.inputsRead && r.timesResolved) printRunReport(p, out);
  for (const std::string& m : r.messages) out << m << '\n';
  if (r.inputsRead && r.timesResolved) {
    const Calibration cal = p.calibration();
    out << " Check: calibration " << calModeName(cal.mode);
    if (cal.perFrame()) out << " over blocks of " << cal.blockFrames << " frames";
    out << "\n Check: data frames " << p.NDFR1 << " to " << p.NDFR2 << ", "
        << r.imagesRequested << " images of " << p.IMAVG << " frames every " << p.IMINC
        << " frames\n";
    if (cal.mode == CalMode::Fixed)
      out << " Check: calibration frames " << p.NCFR1 << " to " << p.NCFR2 << '\n';
    if (r.imagesRequested > r.images) {
      const int32_t f = lastCentre(p, r.images);
      const std::string t = frameTime(d, f);
      out << " Check: the 600-image limit cuts the request of " << r.imagesRequested
          << " images: the last image is centred on frame " << f << (t.empty() ? "" : " (" + t + ")")
          << '\n';
    }
  }
  for (const auto& [name, exists] : r.products)
    out << " Check: product " << name << (exists ? " exists" : " would be written") << '\n';
  out << " Check: " << verdict(r.status) << '\n';
}

void printCheckJson(const Driver& d, const CheckReport& r, std::ostream& out) {
  const RunParams& p = d.params();
  const bool resolved = r.inputsRead && r.timesResolved;
  auto num = [&](int64_t v) { return resolved ? std::to_string(v) : std::string("null"); };
  out << "{\"status\": " << r.status << ", \"run_file\": "
      << jsonString(d.runDir().resolve(kRunParamFile));
  out << ", \"calibration_mode\": "
      << (r.inputsRead ? jsonString(calModeName(p.calibration().mode)) : "null");
  out << ", \"frame_mode\": " << (r.inputsRead && p.frameMode() ? "true" : "false");
  out << ", \"first_frame\": " << num(p.NDFR1) << ", \"last_frame\": " << num(p.NDFR2)
      << ", \"image_increment\": " << num(p.IMINC) << ", \"image_averaging\": " << num(p.IMAVG)
      << ", \"calibration_first_frame\": " << num(p.NCFR1)
      << ", \"calibration_last_frame\": " << num(p.NCFR2)
      << ", \"images_requested\": " << num(r.imagesRequested) << ", \"images\": " << num(r.images)
      << ", \"capped\": " << (r.imagesRequested > r.images ? "true" : "false");
  out << ", \"products\": [";
  for (std::size_t i = 0; i < r.products.size(); ++i)
    out << (i ? ", " : "") << "{\"name\": " << jsonString(r.products[i].first)
        << ", \"exists\": " << (r.products[i].second ? "true" : "false") << "}";
  out << "], \"messages\": [";
  for (std::size_t i = 0; i < r.messages.size(); ++i)
    out << (i ? ", " : "") << jsonString(r.messages[i]);
  out << "]}\n";
}

} // namespace lum
