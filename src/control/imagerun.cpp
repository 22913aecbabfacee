#include "control/imagerun.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "common/format.h"
#include "control/cli.h"
#include "control/imageloop.h"
#include "control/stages.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"

namespace lum {

ImageRun::ImageRun(const RunInputs& inputs, const RunPlan& plan, const RunOptions& opt, std::ostream& warn)
    : inputs_(inputs),
      plan_(plan),
      opt_(opt),
      warn_(warn),
      // Not cleared here: the synthesis clears a grid the first time it sees it, and
      // the image loop writes every plane of the run (zeros for a skipped image)
      // before the writer reads it; so only the memory a run uses is touched, by
      // the thread that uses it.
      gridA_(std::make_unique_for_overwrite<UvGrid>()),
      gridB_(std::make_unique_for_overwrite<UvGrid>()),
      store_(std::make_unique_for_overwrite<ProductStore>()) {}

ImageRun::~ImageRun() = default;

void ImageRun::startAfresh() {
  st_.reset();
  stored_ = silentImages_ = 0;
  healthLog_ = HealthLog{};
  junctionImages_ = 0;
  junctionFirst_.clear();
  junctionLast_.clear();
  lastFrame_ = FrameValues{};
  firstLast_ = FirstLastValues{};
}

void ImageRun::buildStages(std::ostream& out) {
  st_ = std::make_unique<Stages>(params(), dir(), inputs_.antennaStatus(), out, opt_.describe,
                                 plan_.threads);
  st_->synthesizer.leaveOutUnhealthy(opt_.autoFlag);
  st_->synthesizer.alignGradient(opt_.alignGradient);
}

// The antennas unhealthy in the calibration interval: bad in one of its frames, or
// (those its frames could not judge one by one) found in the interval as one block;
// with the single solution's fit, the residual test.
HealthResult ImageRun::judgeCalibrationFrames(FrameReader& reader, SpanHealth& frames) {
  HealthCheck check;
  check.start();
  for (int32_t f = params().NCFR1;; ++f) {
    if (reader.rdfrm34Raw(f).present()) check.addRaw(reader.words());
    if (f == params().NCFR2) break;
  }
  HealthTimeline timeline(reader, check, inputs_.antennaStatus());
  frames = timeline.span(params().NCFR1, params().NCFR2);
  BlockSolver::FitResidualFigures fit;
  st_->calibrator.fitFigures(fit);
  HealthResult h = check.judge(inputs_.antennaStatus(), {}, frames.noise);
  check.judgeResidual(inputs_.antennaStatus(), {std::span<const float>(fit[0]), std::span<const float>(fit[1])}, h);
  for (std::size_t a = 0; a < h.antenna.size(); ++a) {
    if (!frames.judged[a]) continue;
    const uint8_t residual = h.antenna[a].failed & kFailResidual;
    h.antenna[a].failed = static_cast<uint8_t>((frames.bad[a] ? frames.failed[a] : 0) | residual);
  }
  return h;
}

std::array<bool, kAnt> ImageRun::unhealthyInCalibration(CalSolution& sol, std::ostream& out) {
  // The frames of the interval read again, quietly (the run has reported them).
  std::ostream quiet(nullptr);
  FrameReader reader(params().FILEHD, quiet, dir());
  SpanHealth frames;
  const HealthResult h = judgeCalibrationFrames(reader, frames);
  std::array<bool, kAnt> left{};
  if (!h.anyUnhealthy()) return left;
  // Solved again with them out of use.
  AntennaStatus status = inputs_.antennaStatus();
  for (int a = 1; a <= kAnt; ++a) {
    if (!h.unhealthy(a)) continue;
    const auto i = static_cast<std::size_t>(a - 1);
    left[i] = true;
    status[i] = 1;
    const bool part = frames.bad[i] && (frames.firstBad[i] != params().NCFR1 || frames.lastBad[i] != params().NCFR2);
    warn_ << "lumcon34: warning: antenna " << antennaName(a) << " unhealthy in the calibration frames "
          << params().NCFR1 << " to " << params().NCFR2
          << (part ? " (in frames " + std::to_string(frames.firstBad[i]) + " to " + std::to_string(frames.lastBad[i]) + ")" : "")
          << " (" << failureNames(h.antenna[i].failed) << "): left out of the single calibration and of every image\n";
  }
  FrameIntegrator integrator(reader, status, quiet);
  BlockCalibrator calibrator(integrator, out);
  const int32_t n = int32_t(int64_t(params().NCFR2) - params().NCFR1 + 1);
  calibrator.rdcl34(int32_t(params().NCFR1 + (int64_t(n) - 1) / 2), n, !params().amcOn(), sol);
  if (opt_.describe) calibrator.quality(singleQuality_);
  return left;
}

bool ImageRun::singleCalibration(std::ostream& out) {
  if (params().calibration().mode != CalMode::Fixed) return true;
  const int32_t frames = int32_t(int64_t(params().NCFR2) - params().NCFR1 + 1);
  const int32_t centre = int32_t(params().NCFR1 + (int64_t(frames) - 1) / 2);
  CalSolution sol{};
  if (st_->calibrator.rdcl34(centre, frames, !params().amcOn(), sol) == 0) {
    // Without a valid frame the solution would be gain e for every antenna.
    out << " Single calibration failed: no valid frame in the calibration interval, frames"
        << fmtInt(params().NCFR1, 8) << " to" << fmtInt(params().NCFR2, 8) << '\n';
    return false;
  }
  if (!st_->calibrator.hadSignal()) {
    // Frames whose words carry nothing would give every antenna gain e, phase 0.
    out << " Single calibration failed: the frames of the calibration interval carry no signal,"
           " frames"
        << fmtInt(params().NCFR1, 8) << " to" << fmtInt(params().NCFR2, 8) << '\n';
    return false;
  }
  if (opt_.describe) st_->calibrator.quality(singleQuality_);
  // With --auto-flag, the antennas found unhealthy in the interval are left out of
  // the solution and of every image.
  if (opt_.autoFlag) st_->synthesizer.leaveOut(unhealthyInCalibration(sol, out));
  st_->synthesizer.setFixedSolution(sol);
  return true;
}

bool ImageRun::imageLoop(std::ostream& out, ProductLanding& landing, ProductDescription* describe) {
  ImageLoop loop(plan_, *store_);
  int firstStored = 0, lastStored = 0;
  int32_t firstMsjst = 0, firstNdjst = 0, lastMsjst = 0;
  const bool ok = loop.run(*st_, *gridA_, *gridB_, [&](int k, const ImageRecord& rec) {
    const ImageResult& r = rec.result;
    lastFrame_ = {r.natt, r.nfalt, r.nstat};
    if (describe != nullptr) describe->planes.push_back(planeInfo(k, r));
    if (!r.good()) return true;
    if (r.silentCalibration) {
      // The block's own result is kept (gain e, phase 0): the user is told where.
      ++silentImages_;
      const std::string t = frameTime(params(), dir(), plan_.centre(k));
      warn_ << "lumcon34: warning: the calibration block of image " << k << " (centre frame "
            << plan_.centre(k) << (t.empty() ? "" : ", " + t) << ") carried no signal\n";
    }
    const int32_t t = r.msjst / 1000; // hhmmss of the image's mid time
    const std::string when = "image " + std::to_string(k) + " (frame " + std::to_string(plan_.centre(k)) + ", " +
                             zeroFilled(t / 10000, 2) + ":" + zeroFilled(t / 100 % 100, 2) + ":" +
                             zeroFilled(t % 100, 2) + " JST)";
    if (r.health.anyUnhealthy()) healthLog_.image(when, r.health);
    noteJunction(k, r, when);
    if (landing.dumping() && !landing.dumpRecord(leavingOut(rec.solution, r.flagged), out)) return false;
    ++stored_;
    // The first- and last-plane values come from the first and the last image
    // actually stored, so that the products never carry values of a skipped image.
    if (firstStored == 0) {
      firstStored = k;
      firstMsjst = r.msjst;
      firstNdjst = r.ndjst;
    }
    lastStored = k;
    lastMsjst = r.msjst;
    return true;
  });
  if (!ok) return false;
  if (silentImages_ > 0)
    warn_ << "lumcon34: warning: " << silentImages_ << " image(s) calibrated from blocks without signal\n";
  healthLog_.write(warn_, "lumcon34: warning");
  if (junctionImages_ > 0)
    warn_ << "lumcon34: warning: antenna N01, the junction of the north-south arm and the east-west line, "
             "left out of "
          << junctionImages_ << (junctionImages_ == 1 ? " image" : " images") << ", from " << junctionFirst_
          << " to " << junctionLast_
          << ": the arm and the line are not tied together there, their relative phase is unknown"
          << (opt_.describe ? " (JUNCTION in PLANES)" : "") << '\n';
  if (firstStored != 0) setFirstLast(firstStored, firstNdjst, firstMsjst, lastStored, lastMsjst);
  return true;
}

void ImageRun::noteJunction(int, const ImageResult& r, const std::string& when) {
  if (!r.flagged[0]) return;  // N01 kept
  if (junctionImages_++ == 0) junctionFirst_ = when;
  junctionLast_ = when;
}

CalSolution ImageRun::leavingOut(const CalSolution& sol, const std::array<bool, kAnt>& left) {
  CalSolution rec = sol;
  for (int e = 0; e < kAnt; ++e)
    if (left[static_cast<std::size_t>(antennaOfElement(e) - 1)])
      rec[static_cast<std::size_t>(e)] = rec[static_cast<std::size_t>(kAnt + e)] = 0;
  return rec;
}

PlaneInfo ImageRun::planeInfo(int k, const ImageResult& r) const {
  PlaneInfo p;
  p.stored = r.good();
  p.centre = plan_.centre(k);
  p.firstFrame = p.centre - plan_.halfWindow;
  p.lastFrame = p.centre + plan_.halfWindow;
  p.frames = p.lastFrame - p.firstFrame + 1;
  if (p.stored && params().calibration().mode == CalMode::Fixed) p.quality = singleQuality_;
  if (p.stored && params().calibration().perFrame()) p.quality = r.quality;
  if (p.stored) p.gradientJumpDeg = r.gradientJumpDeg;
  if (p.stored) p.flagged = r.flagged;
  for (std::size_t a = 0; a < p.quality.outlier.size(); ++a)
    if (p.flagged[a]) p.quality.outlier[a] = true;  // found unhealthy (fixed: in the calibration)
  // OUTLIERS names the antennas the health check found besides those the fit's
  // residuals single out.
  for (std::size_t a = 0; a < p.quality.outlier.size(); ++a)
    if (p.stored && r.health.antenna[a].failed != 0) p.quality.outlier[a] = true;
  // The antennas the plane used: in use (status other than 1) and not left out.
  p.quality.antennasInUse = 0;
  for (std::size_t a = 0; a < inputs_.antennaStatus().size(); ++a)
    if (inputs_.antennaStatus()[a] != 1 && !(p.stored && p.flagged[a])) ++p.quality.antennasInUse;
  p.junction = p.stored && p.flagged[0];
  if (!p.stored) return p;
  p.date = r.ndjst;
  p.startJst = r.jsts;
  p.midJst = r.msjst;
  p.endJst = r.jste;
  p.sun = caleph(inputs_.ephemeris(), r.msjst);
  return p;
}

void ImageRun::setFirstLast(int firstStored, int32_t firstNdjst, int32_t firstMsjst,
                          int lastStored, int32_t lastMsjst) {
  firstLast_.setFirst(caleph(inputs_.ephemeris(), firstMsjst), firstNdjst, firstMsjst, plan_.centre(firstStored));
  firstLast_.setLast(caleph(inputs_.ephemeris(), lastMsjst), lastMsjst, plan_.centre(lastStored));
}

} // namespace lum
