/*
 * Turns the run parameters into a plan: the image centres, the frames read around them, the
 * calibration interval, the products and the raw files. planRun expects the frame numbers NDFR1 to
 * NCFR2 to be settled already, since it does no time lookup itself. A request too long for one run
 * is also cut into parts, each with its own raw file list. The remaining functions choose a thread
 * count, label a frame with its time and report progress.
 */
#include "control/schedule.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <thread>

#include "common/errors.h"
#include "common/format.h"
#include "control/jst2fr.h"
#include "common/text.h"
#include "rawdata/rawlayout.h"

namespace lum {

// The affinity mask counts just the cores this process may run on, which can be fewer than the
// machine has. hardware_concurrency may return 0, hence the floor of 1.
int resolveThreads(int requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void announceLimit(const RunPlan& plan, std::ostream& out) {
  // Said once the 600th centre is in the schedule: also for a request of 600.
  if (plan.imagesRequested >= kMaxPlanes) out << "Limiting number output frames to 600!\n";
}

namespace {

// The raw files a run of the plan's centres firstCentre..lastCentre reads: the
// event-data file when FILEHD names a regular file (without the field's padding),
// else the series files of the frames read (the calibration interval's too in fixed
// calibration). `images`: the run makes any image at all.
std::vector<std::string> rawFilesOf(const RunPlan& plan, int32_t firstCentre, int32_t lastCentre, bool images,
                                    const RunParams& p, const RunDir& dir) {
  const std::string event = trimRight(p.FILEHD);
  struct stat sb {};
  if (!event.empty() && ::stat(dir.resolve(event).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return {event};
  // Without images the range starts out empty (first above last), so the min and max below leave
  // exactly the calibration interval in fixed mode.
  int64_t first = images ? int64_t(firstCentre) - plan.readBefore : std::numeric_limits<int64_t>::max();
  int64_t last = images ? int64_t(lastCentre) + plan.readAfter : 0;
  if (plan.calibration.mode == CalMode::Fixed) {
    first = std::min<int64_t>(first, plan.calFirst);
    last = std::max<int64_t>(last, plan.calLast);
  }
  first = std::max<int64_t>(first, 1);
  last = std::min<int64_t>(last, rawlayout::kLastSeriesFrame);
  std::vector<std::string> names;
  const std::string prefix = p.FILEHD.substr(0, p.FILEHD.find(' '));
  constexpr int64_t kPer = rawlayout::kFramesPerFile;
  // With 600 frames a file, frame 600 falls in file 1 and frame 601 in file 2. The first <= last
  // test matters when last is 0: the division truncates to 0 and would name file 1.
  for (int64_t k = (first - 1) / kPer + 1; first <= last && k <= (last - 1) / kPer + 1; ++k)
    names.push_back(prefix + zeroFilled(int32_t(k), 3));
  return names;
}

} // namespace

namespace {

// The request in runs of at most 600 images.
void splitIntoParts(RunPlan& r) {
  // For 1300 images from frame 10 by 2, the parts are 10-1208, 1210-2408 and 2410-2608, the last
  // with 100 images.
  for (int64_t k0 = 0; k0 < r.imagesRequested; k0 += kMaxPlanes) {
    if (int64_t(r.parts.size()) == RunPlan::kMaxListedParts) {
      r.partsCut = true;
      return;
    }
    const int n = int(std::min<int64_t>(kMaxPlanes, r.imagesRequested - k0));
    const int64_t first = int64_t(r.firstCentre) + k0 * r.increment;
    r.parts.push_back({int32_t(first), int32_t(first + int64_t(n - 1) * r.increment), n, {}});
  }
}

} // namespace

RunPlan planRun(const RunParams& p, const RunDir& dir, int threads) {
  RunPlan r;
  r.calibration = p.calibration();
  if (p.IMINC > 0 && p.NDFR2 >= p.NDFR1) {
    // Both ends count: frames 10 to 20 by 4 give 14 / 4 = 3 images, at 10, 14 and 18.
    r.imagesRequested = (int64_t(p.NDFR2) - p.NDFR1 + p.IMINC) / p.IMINC;
    r.images = int(std::min<int64_t>(r.imagesRequested, kMaxPlanes));
  }
  r.firstCentre = p.NDFR1;
  r.increment = p.IMINC;
  r.lastCentre = r.centre(std::max(r.images, 1));
  // The window is symmetric, so an even IMAVG gains a frame: 4 gives 2 + 1 + 2 = 5.
  r.halfWindow = p.IMAVG / 2;
  r.framesPerImage = 2 * r.halfWindow + 1;
  r.readBefore = r.readAfter = r.halfWindow;
  // An even block reaches one frame further after the centre: 10 frames add 4 before and 5 after.
  if (r.calibration.perFrame()) {
    r.readBefore += (r.calibration.blockFrames - 1) / 2;
    r.readAfter += r.calibration.blockFrames / 2;
  }
  if (r.calibration.mode == CalMode::Fixed) {
    r.calFirst = p.NCFR1;
    r.calLast = p.NCFR2;
  }
  splitIntoParts(r);
  r.productPrefix = productPrefix(p.OUTF);
  if (!p.skpoOn()) r.products = {r.productPrefix + "c.fits", r.productPrefix + "s.fits"};
  r.dump = p.dmpcOn();
  r.rawFiles = rawFilesOf(r, r.firstCentre, r.lastCentre, r.images > 0, p, dir);
  for (SchedulePart& part : r.parts)
    part.rawFiles = rawFilesOf(r, part.firstCentre, part.lastCentre, part.images > 0, p, dir);
  r.threads = resolveThreads(threads);
  return r;
}

// The time is only a label, so an unreadable listing yields an empty string instead of ending the
// run. A packed 93005 becomes "09:30:05 JST".
std::string frameTime(const RunParams& p, const RunDir& dir, int32_t frame) {
  if (p.frameMode()) return "";
  try {
    const std::optional<int32_t> t = frameToJst(frame, dir.resolve(trimRight(p.INFOF)));
    if (!t) return "";
    return zeroFilled(*t / 10000, 2) + ":" + zeroFilled(*t / 100 % 100, 2) + ":" +
           zeroFilled(*t % 100, 2) + " JST";
  } catch (const InputError&) {
    return "";
  }
}

// The threshold rises by 10 per printed line, however far the percentage jumped, so a short run
// may print on successive calls.
void Progress::before(int k, std::ostream& out) {
  float pf = float(k) * 100.0f / float(n_) + 0.01f;
  int p = int(pf);
  if (p >= threshold_) {
    out << "==> " << p << "% of the requested " << "frames have been processed \n";
    threshold_ += 10;
  }
}

} // namespace lum
