#include "control/schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "common/format.h"
#include "common/text.h"
#include "rawdata/rawlayout.h"

namespace lum {

int buildSchedule(int32_t ndfr1, int32_t ndfr2, int32_t iminc,
                  std::array<int32_t, kMaxPlanes>& iimg, std::ostream& out) {
  const int64_t n = requestedImages(ndfr1, ndfr2, iminc);
  int count = 0;
  for (int64_t k = 1; k <= n; ++k) {
    iimg[count++] = int32_t(ndfr1 + (k - 1) * iminc);
    if (count == kMaxPlanes) {
      out << "Limiting number output frames to 600!\n";
      break;
    }
  }
  return count;
}

namespace {

// The raw files a plan reads: the event-data file when FILEHD names a regular
// file, else the series files of the frames read.
std::vector<std::string> rawFilesOf(const RunPlan& plan, const RunParams& p, const RunDir& dir) {
  const std::string event = trimRight(p.FILEHD);
  struct stat sb {};
  if (!event.empty() && ::stat(dir.resolve(event).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return {event};
  int64_t first = plan.images > 0 ? int64_t(plan.firstCentre) - plan.readBefore : std::numeric_limits<int64_t>::max();
  int64_t last = plan.images > 0 ? int64_t(plan.lastCentre) + plan.readAfter : 0;
  if (plan.calibration.mode == CalMode::Fixed) {
    first = std::min<int64_t>(first, plan.calFirst);
    last = std::max<int64_t>(last, plan.calLast);
  }
  first = std::max<int64_t>(first, 1);
  last = std::min<int64_t>(last, rawlayout::kLastSeriesFrame);
  std::vector<std::string> names;
  const std::string prefix = p.FILEHD.substr(0, p.FILEHD.find(' '));
  constexpr int64_t kPer = rawlayout::kFramesPerFile;
  for (int64_t k = (first - 1) / kPer + 1; first <= last && k <= (last - 1) / kPer + 1; ++k)
    names.push_back(prefix + zeroFilled(int32_t(k), 3));
  return names;
}

} // namespace

RunPlan planRun(const RunParams& p, const RunDir& dir, int threads) {
  RunPlan r;
  r.calibration = p.calibration();
  if (p.IMINC > 0 && p.NDFR2 >= p.NDFR1) {
    r.imagesRequested = requestedImages(p.NDFR1, p.NDFR2, p.IMINC);
    r.images = int(std::min<int64_t>(r.imagesRequested, kMaxPlanes));
  }
  r.firstCentre = p.NDFR1;
  r.increment = p.IMINC;
  r.lastCentre = int32_t(int64_t(p.NDFR1) + int64_t(std::max(r.images, 1) - 1) * p.IMINC);
  r.framesPerImage = 2 * (p.IMAVG / 2) + 1;
  r.readBefore = r.readAfter = p.IMAVG / 2;
  if (r.calibration.perFrame()) {
    r.readBefore += (r.calibration.blockFrames - 1) / 2;
    r.readAfter += r.calibration.blockFrames / 2;
  }
  if (r.calibration.mode == CalMode::Fixed) {
    r.calFirst = p.NCFR1;
    r.calLast = p.NCFR2;
  }
  if (!p.skpoOn()) {
    const std::string prefix = productPrefix(p.OUTF);
    r.products = {prefix + "c.fits", prefix + "s.fits"};
  }
  r.dump = p.dmpcOn();
  r.rawFiles = rawFilesOf(r, p, dir);
  r.threads = threads;
  return r;
}

void Progress::before(int k, std::ostream& out) {
  float pf = float(k) * 100.0f / float(n_) + 0.01f;
  int p = int(pf);
  if (p >= threshold_) {
    out << "==> " << p << "% of the requested " << "frames have been processed \n";
    threshold_ += 10;
  }
}

} // namespace lum
