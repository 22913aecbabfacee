// The dry run: what a run would do, found without processing a frame or writing a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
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
#include "common/files.h"
#include "common/landing.h"
#include "rawdata/rawlayout.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/tables.h"

namespace lum {

// What the run would meet in the file system, found with the run's own calls
// and messages: the raw files, the locks and calib.dat.
namespace {

// Why a file could not be made at `path`, found without making it: the error
// the run's open (with O_CREAT) would meet, or empty when it would succeed.
std::string createProblem(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(parent.c_str(), &sb) != 0) return std::strerror(errno);
  if (!S_ISDIR(sb.st_mode)) return std::strerror(ENOTDIR);
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return "";
}

// The raw files as the run will meet them: every frame the run reads is tried,
// in the run's order, where a file could fail it (the first frame read of each
// file, and every frame whose record lies past the end of its file). The reader
// itself reads them, so that a failure is the run's own message.
class RawProbe {
 public:
  RawProbe(const RunParams& p, const RunDir& dir)
      : reader_(p.FILEHD, sink_, dir), dir_(dir), prefix_(p.FILEHD.substr(0, p.FILEHD.find(' '))) {
    const std::string event = trimRight(p.FILEHD);
    struct stat sb {};
    event_ = !event.empty() && ::stat(dir.resolve(event).c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
    if (event_) eventSize_ = sb.st_size;
  }
  void frames(int64_t first, int64_t last) {
    for (int64_t f = std::max<int64_t>(first, 1); f <= last && f <= std::numeric_limits<int32_t>::max(); ++f)
      if (mayFail(int32_t(f))) reader_.rdfrm34Raw(int32_t(f));
  }

 private:
  bool mayFail(int32_t f) {
    if (event_) {
      if (!eventSeen_) return eventSeen_ = true;  // the first frame read opens the file
      return int64_t(f) * kRecordBytes > eventSize_;
    }
    if (f > rawlayout::kLastSeriesFrame) return false;
    const int32_t k = (f - 1) / rawlayout::kFramesPerFile + 1;
    const int64_t p = (f - 1) % rawlayout::kFramesPerFile + 1;
    auto [it, added] = sizes_.try_emplace(k, -1);
    if (added) {
      struct stat sb {};
      if (::stat(dir_.resolve(prefix_ + zeroFilled(k, 3)).c_str(), &sb) == 0) it->second = sb.st_size;
      return true;
    }
    return (p + 1) * kRecordBytes > it->second;
  }

  std::ostringstream sink_;  // the reader's messages: the run prints them, the check does not
  FrameReader reader_;
  RunDir dir_;
  std::string prefix_;
  bool event_ = false, eventSeen_ = false;
  int64_t eventSize_ = 0;
  std::map<int32_t, int64_t> sizes_;  // series file -> size (-1: not there)
};


// What the run's locks would meet, in the run's order and with its messages (the
// run makes the lock files, the check only looks where they go).
bool refusedForLocks(const RunDir& dir, const RunParams& p, const RunPlan& plan,
                     const std::array<std::string, 2>& names, std::ostream& out) {
  if (!p.skpoOn()) {
    const std::string lock = dir.resolve(plan.productPrefix) + std::string(kLockMark);
    if (const std::string e = createProblem(lock); !e.empty()) {
      out << " Run refused: the products " << names[0] << " and " << names[1]
          << " cannot be written: " << lock << ": " << e << '\n';
      return true;
    }
  }
  if (!p.dmpcOn()) return false;
  const std::string lock = dir.resolve(kDumpFile) + std::string(kLockMark);
  if (const std::string e = createProblem(lock); !e.empty()) {
    out << " Cannot open " << kDumpFile << " for writing: " << lock << ": " << e << '\n';
    return true;
  }
  return false;
}

// calib.dat itself, opened as the run opens it (for writing, without blocking,
// neither made nor cut).
bool refusedForDumpFile(const RunDir& dir, const RunParams& p, std::ostream& out) {
  if (!p.dmpcOn()) return false;
  const int fd = ::open(dir.resolve(kDumpFile).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    out << " Cannot open " << kDumpFile << " for writing: " << std::strerror(errno) << '\n';
    return true;
  }
  if (fd < 0) return false;
  struct stat sb {};
  const bool regular = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
  ::close(fd);
  if (!regular) out << " Cannot open " << kDumpFile << " for writing: not a regular file\n";
  return !regular;
}


} // namespace

void Driver::checkRawFiles() const {
  // What the run reads, in its order: the single calibration's interval, then
  // each image's window with its calibration blocks.
  RawProbe probe(params(), runDir());
  if (plan_.calibration.mode == CalMode::Fixed) probe.frames(plan_.calFirst, plan_.calLast);
  for (int k = 1; k <= plan_.images; ++k) {
    const int64_t c = plan_.centre(k);
    probe.frames(c - plan_.readBefore, c + plan_.readAfter);
  }
}

bool Driver::landingsRefused(std::ostream& out, CheckReport& r, LandingJudgement& products) const {
  std::vector<std::string> records;
  if (!params().skpoOn()) records.push_back(landing_.productJournal());
  if (params().dmpcOn()) records.push_back(landing_.dumpJournal());
  for (const std::string& record : records) {
    LandingJudgement j = landing_.judgeLeftLanding(record, out, true);
    if (j.action != LandingAction::None) r.landings.push_back({record, j.action, j.why});
    if (j.action == LandingAction::Refuse) return true;
    if (record == landing_.productJournal()) products = std::move(j);
  }
  return false;
}

CheckReport Driver::check(const RunDir& dir, const RunOptions& opt) {
  startAfresh(dir, opt);
  CheckReport r;
  std::ostringstream msgs;
  LandingJudgement landing;  // the products' record, as the run will act on it
  try {
    inputs_.readRunFile();
    r.runFileRead = true;
    readEphemeris();
    r.inputsRead = true;
    r.timesResolved = resolve(msgs);
    if (!r.timesResolved || refused(msgs, false) ||
        refusedForLocks(runDir(), params(), plan_, landing_.productNames(), msgs) || landingsRefused(msgs, r, landing) ||
        landing_.refusedForProducts(msgs, &landing) || refusedForDumpFile(runDir(), params(), msgs)) {
      r.status = kExitHandled;
    } else {
      warnIfCapped();
      checkRawFiles();
    }
  } catch (const InputError& e) {
    r.status = kExitInputError;
    msgs << e.what() << '\n';
  }
  std::string line;
  std::istringstream in(msgs.str());
  while (std::getline(in, line)) r.messages.push_back(line);
  if (r.runFileRead && !params().skpoOn()) {
    // Whether each product exists once the run has acted on a record it finds.
    const std::string folder = parentOf(landing_.productJournal());
    for (const std::string& name : landing_.productNames()) {
      struct stat sb {};
      const bool now = ::lstat(runDir().resolve(name).c_str(), &sb) == 0;
      r.products.emplace_back(name, landing.holdsAfter(nameInFolder(folder, runDir().resolve(name)), now));
    }
  }
  return r;
}

// The report in words.
namespace {

const char* verdict(int status) {
  return status == 0 ? "the run would proceed"
                     : status == 1 ? "the run would be refused or stop" : "fatal input error";
}

// " (hh:mm:ss JST)" of a frame in time mode, else empty.
std::string atTime(const Driver& d, int32_t frame) {
  const std::string t = frameTime(d.params(), d.runDir(), frame);
  return t.empty() ? "" : " (" + t + ")";
}

// What the run converts, in words: the frames and times, the images and the
// frames each image actually averages.
void printPlan(const Driver& d, std::ostream& out) {
  const RunParams& p = d.params();
  const RunPlan& plan = d.plan();
  const Calibration cal = plan.calibration;
  out << " Check: calibration " << calModeName(cal.mode);
  if (cal.perFrame()) out << " over blocks of " << cal.blockFrames << " frames";
  out << "\n Check: data frames " << p.NDFR1 << atTime(d, p.NDFR1) << " to " << p.NDFR2
      << atTime(d, p.NDFR2) << '\n';
  const int32_t last = plan.lastCentre;
  out << " Check: " << plan.images << (plan.images == 1 ? " image" : " images") << ", centred on frame "
      << plan.firstCentre;
  if (plan.images > 1)
    out << " and every " << plan.increment << " frames after it, the last on frame " << last << atTime(d, last);
  const int32_t half = plan.halfWindow;
  out << "\n Check: each image averages " << plan.framesPerImage << (half == 0 ? " frame" : " frames")
      << (half == 0 ? ", its centre alone" : ": its centre and " + std::to_string(half) + " on either side")
      << " (IMAVG " << p.IMAVG << ")\n";
  if (cal.mode == CalMode::Fixed)
    out << " Check: calibration frames " << plan.calFirst << atTime(d, plan.calFirst) << " to " << plan.calLast
        << atTime(d, plan.calLast) << '\n';
  if (plan.imagesRequested > plan.images)
    out << " Check: the 600-image limit cuts the request of " << plan.imagesRequested
        << " images: the last image is centred on frame " << last << atTime(d, last) << '\n';
}


} // namespace

// A run that would proceed: its report, what it converts and the products it
// writes. A run that would not: only what the run would say.
void printCheck(const Driver& d, const CheckReport& r, std::ostream& out) {
  const bool proceeds = r.status == 0;
  if (proceeds) printRunReport(d.params(), out);
  for (const std::string& m : r.messages) out << m << '\n';
  if (proceeds) {
    printPlan(d, out);
    if (d.options().autoFlag)
      out << " Check: --auto-flag: antennas found dead or unlocked are left out where found\n";
    for (const auto& [name, exists] : r.products)
      out << " Check: product " << name << (exists ? " exists" : " would be written") << '\n';
  }
  out << " Check: " << verdict(r.status) << '\n';
}

// The report in JSON.
namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none
// (a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or a value beyond U+10FFFF).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(k) & 0xc0) != 0x80) return 0;
  if ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) > 0x9f) || (c == 0xf0 && b(1) < 0x90) ||
      (c == 0xf4 && b(1) > 0x8f))
    return 0;
  return n;
}

// A JSON string of any bytes, itself valid UTF-8: well-formed UTF-8 as it
// stands, control characters escaped, and a byte that is no part of well-formed
// UTF-8 as the escape \udcXX of that byte (the form Python's "surrogateescape"
// turns back into the byte: os.fsencode gives the name as it is on disk).
std::string jsonString(std::string_view s) {
  std::string r = "\"";
  char buf[8];
  for (std::size_t i = 0; i < s.size();) {
    const auto u = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8Length(s, i);
    if (u == '"' || u == '\\') {
      r += '\\';
      r += s[i];
    } else if (u < 0x20 || u == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      r += buf;
    } else if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\udc%02x", u);
      r += buf;
    } else {
      r.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
  }
  return r + '"';
}


std::string jsonList(const std::vector<std::string>& items) {
  std::string r = "[";
  for (std::size_t i = 0; i < items.size(); ++i) r += (i ? ", " : "") + jsonString(items[i]);
  return r + "]";
}

// The request in runs of at most 600 images: what the batch workflow converts as
// parts, each with the raw files its run reads.
std::string jsonParts(const RunPlan& plan) {
  std::string r = "[";
  for (std::size_t i = 0; i < plan.parts.size(); ++i)
    r += std::string(i ? ", " : "") + "{\"first_centre\": " + std::to_string(plan.parts[i].firstCentre) +
         ", \"last_centre\": " + std::to_string(plan.parts[i].lastCentre) +
         ", \"images\": " + std::to_string(plan.parts[i].images) +
         ", \"raw_files\": " + jsonList(plan.parts[i].rawFiles) + "}";
  return r + "]";
}

// The constants of the array and the site the products are made with.
std::string jsonArray() {
  char text[200];
  std::snprintf(text, sizeof text,
                "{\"spacing_wavelengths\": %.15g, \"spacing_metres\": %.15g, "
                "\"observing_frequency_hz\": %.15g, \"site_latitude_deg\": %.9g}",
                kSpacingWavelengths, kSpacingMetres, kObservingHz, double(LAT));
  return text;
}

// The plan's fields: the calibration's block, the frames each image reads, the
// files the run opens and writes, the parts of a request beyond the 600-image
// limit.
void printPlanJson(const Driver& d, const CheckReport& r, std::ostream& out) {
  const RunPlan& plan = d.plan();
  const bool scheduled = r.inputsRead && r.timesResolved && plan.images > 0;
  out << ", \"calibration_block\": "
      << (r.inputsRead ? std::to_string(d.params().calibration().blockFrames) : "null");
  if (scheduled)
    out << ", \"last_centre\": " << plan.lastCentre << ", \"frames_per_image\": " << plan.framesPerImage
        << ", \"window_reach\": {\"before\": " << plan.readBefore << ", \"after\": " << plan.readAfter
        << "}, \"raw_files\": " << jsonList(plan.rawFiles);
  else
    out << ", \"last_centre\": null, \"frames_per_image\": null, \"window_reach\": null, \"raw_files\": []";
  out << ", \"parts\": " << (scheduled ? jsonParts(plan) : "[]")
      << ", \"parts_cut\": " << (scheduled && plan.partsCut ? "true" : "false");
  // The names come from the run file alone: given once it is read.
  const bool writes = r.runFileRead && !d.params().skpoOn();
  std::vector<std::string> files;
  for (const auto& [name, exists] : r.products) files.push_back(name);
  out << ", \"product_prefix\": " << (writes ? jsonString(productPrefix(d.params().OUTF)) : "null");
  out << ", \"product_files\": " << (writes ? jsonList(files) : "null");
  out << ", \"array\": " << jsonArray();
  out << ", \"calib_dat\": " << (r.inputsRead && d.params().dmpcOn() ? jsonString(kDumpFile) : "null");
  out << ", \"threads\": " << plan.threads;
  out << ", \"auto_flag\": " << (d.options().autoFlag ? "true" : "false");
  out << ", \"align_gradient\": " << (d.options().alignGradient ? "true" : "false");
}


} // namespace

std::vector<std::string> checkWarnings(const std::string& stderrText) {
  std::vector<std::string> r;
  std::istringstream in(stderrText);
  for (std::string line; std::getline(in, line);) {
    for (std::string_view mark : {"lumcon34: ", "warning: "})
      if (line.compare(0, mark.size(), mark) == 0) line.erase(0, mark.size());
    r.push_back(line);
  }
  return r;
}

void printCheckJson(const Driver& d, const CheckReport& r, const std::vector<std::string>& warnings,
                    std::ostream& out) {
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
      << ", \"images_requested\": " << num(d.plan().imagesRequested) << ", \"images\": " << num(d.plan().images)
      << ", \"capped\": " << (d.plan().imagesRequested > d.plan().images ? "true" : "false");
  out << ", \"products\": [";
  for (std::size_t i = 0; i < r.products.size(); ++i)
    out << (i ? ", " : "") << "{\"name\": " << jsonString(r.products[i].first)
        << ", \"exists\": " << (r.products[i].second ? "true" : "false") << "}";
  out << "]";
  // What the run does with each landing record a killed run left: back, forward or refuse.
  out << ", \"landings\": [";
  for (std::size_t i = 0; i < r.landings.size(); ++i)
    out << (i ? ", " : "") << "{\"record\": " << jsonString(r.landings[i].record)
        << ", \"action\": " << jsonString(landingActionName(r.landings[i].action)) << ", \"why\": "
        << (r.landings[i].why.empty() ? "null" : jsonString(r.landings[i].why)) << "}";
  out << "]";
  printPlanJson(d, r, out);
  out << ", \"messages\": " << jsonList(r.messages) << ", \"warnings\": " << jsonList(warnings) << "}\n";
}

} // namespace lum
