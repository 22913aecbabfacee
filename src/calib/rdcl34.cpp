/*
 * Solves a block's phases, and on request its amplitudes, for the north-south and east-west groups
 * and packs them into one array of phases and gains. A calibrator can first integrate the frames
 * around a centre into its own correlation matrices, then takes the same solving path. Solving
 * leaves condition codes and fit state in the object, and the quality figures are worked out from
 * these afterwards, so they describe the latest block solved. The solvers and buffers are made
 * once and reused.
 */
#include "calib/rdcl34.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <vector>

#include "calib/packing.h"
#include "calib/solvers.h"
#include "rawdata/tables.h"

namespace lum {

struct BlockSolver::Work {
  Work(std::ostream& out, const SolverOptions& o)
      : phns(NANTNS, IPOSNS, NCV, ICV, 1, out, o),
        phew(NANTEW, IPOSEW, NCV, ICV, 2, out, o),
        amns(NANTNS, IPOSNS, NCV, ICV, 1, out, o),
        amew(NANTEW, IPOSEW, NCV, ICV, 2, out, o) {}
  PhaseSolver phns;
  PhaseSolver phew;
  AmplitudeSolver amns;
  AmplitudeSolver amew;
  std::array<float, 200> phans{};
  std::array<float, 200> phaew{};
  std::array<float, 200> amans{};
  std::array<float, 200> amaew{};
  FitResiduals fit;  // the residuals of one fit, for the quality
  std::vector<int32_t> elements;  // read by calibrate
};

BlockSolver::BlockSolver(std::ostream& out, SolverOptions options)
    : out_(out), options_(options), w_(std::make_unique<Work>(out, options)) {
  // Offsets run with the first antenna fastest, so antennas (3, 5) give 4 * kAnt + 2.
  std::vector<int32_t>& e = w_->elements;
  const GroupSolver* solvers[] = {&w_->phns, &w_->phew, &w_->amns, &w_->amew};
  for (const GroupSolver* g : solvers) {
    const ObsSet& s = g->observations();
    for (int r = 0; r < s.nrow; ++r) e.push_back((s.ant2[r] - 1) * kAnt + (s.ant1[r] - 1));
  }
  // Sorting comes first because unique drops only neighbouring repeats; solvers of one group are
  // built from the same tables and can name the same element.
  std::sort(e.begin(), e.end());
  e.erase(std::unique(e.begin(), e.end()), e.end());
}

std::span<const int32_t> BlockSolver::elementsRead() const { return w_->elements; }

// Defined here, where Work is complete, as unique_ptr needs to delete it.
BlockSolver::~BlockSolver() = default;

BlockCalibrator::BlockCalibrator(FrameIntegrator& integrator, std::ostream& out,
                                 SolverOptions options)
    : BlockSolver(out, options), integrator_(integrator) {}

int32_t BlockCalibrator::rdcl34(int32_t centre, int32_t frames, bool amplitude,
                                CalSolution& icald) {
  const int64_t n = frames;
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  // For centre 10, 4 frames give 9..12 and 5 give 8..12: an even count has its extra frame after
  // the centre. The 64-bit sums are clamped, so a centre near the int32 limits cannot overflow.
  const int32_t first = clamp32(static_cast<int64_t>(centre) - (n - 1) / 2);
  const int32_t last = clamp32(static_cast<int64_t>(centre) + n / 2);
  const Integration got = integrator_.rddat34(first, last, corc_, cors_);
  calibrate(corc_, cors_, amplitude, integrator_.antennaStatus(), icald);
  return got.nframe;
}

void BlockSolver::calibrate(const CorrMatrix& corc, const CorrMatrix& cors, bool amplitude,
                                const AntennaStatus& nantst, CalSolution& icald) {
  Work& w = *w_;
  phaseIcon_ = {w.phns.phcal(corc, cors, w.phans).icon, w.phew.phcal(corc, cors, w.phaew).icon};
  amplitudeSolved_ = amplitude;
  ampIcon_ = {-1, -1};
  // A block carries signal when a row of either group's observation set is above
  // the weak-row threshold; without any, the solution says nothing about the sky.
  auto anyStrong = [](const ObsSet& s) {
    const double weak = static_cast<double>(1.0E-4f);
    for (int r = 0; r < s.nrow; ++r)
      if (s.amp[static_cast<std::size_t>(r)] >= weak) return true;
    return false;
  };
  hadSignal_ = anyStrong(w.phns.observations()) || anyStrong(w.phew.observations());
  if (amplitude) {
    ampIcon_ = {w.amns.amcal(corc, cors, w.amans).icon, w.amew.amcal(corc, cors, w.amaew).icon};
  }

  // Element 0 has no solved parameter: it is the reference, at phase 0 and gain 1.
  icald[0] = 0;
  icald[84] = 10000;
  for (int e = 1; e < 84; ++e) {
    // Elements 1..27 read phans[0..26] and 28..83 read phaew[0..55].
    const float ph = e < 28 ? w.phans[e - 1] : w.phaew[e - 28];
    const float g = e < 28 ? w.amans[e - 1] : w.amaew[e - 28];
    // The packers need finite values. The gain is tested only when amplitudes were solved, since
    // otherwise amans and amaew may still hold an earlier block's result.
    if (!std::isfinite(ph) || (amplitude && !std::isfinite(g))) {
      out_ << "  rdcl34 : no finite solution for antenna " << antennaName(antennaOfElement(e))
           << ", packed with phase 0 and gain 1\n";
      icald[e] = 0;
      icald[84 + e] = 10000;
    } else {
      icald[e] = packPhase(ph);
      icald[84 + e] = amplitude ? packGain(g) : int16_t{10000};
    }
    // Comes last so that a status of 1 overrides both a solved gain and the fallback of 1; the
    // phase stays.
    if (nantst[antennaOfElement(e) - 1] == 1) icald[84 + e] = 0;
  }
}

namespace {

float rmsOf(const FitResiduals& r) {
  return r.rows > 0 ? static_cast<float>(std::sqrt(r.sumSq / r.rows)) : CalQuality::kNoFit;
}

// Marks the antennas of one group's fit whose median weighted residual exceeds six
// times the median over the group's antennas and `floor` at the median amplitude.
void markOutliers(const FitResiduals& r, float floor, CalQuality& q) {
  // Antennas without rows have a negative median and must not pull the group's median down.
  std::array<float, kAnt> sorted{};
  int n = 0;
  for (int a = 1; a <= kAnt; ++a)
    if (r.antMedian[a] >= 0.0f) sorted[n++] = r.antMedian[a];
  if (n == 0) return;
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
  // With an even count this is the upper middle value. For a median of 0.2, a floor of 0.5 and an
  // amplitude median of 1, the limit is max(1.2, 0.5) = 1.2; the floor keeps a very close fit from
  // marking tiny residuals.
  const float limit = std::max(6.0f * sorted[n / 2], floor * r.ampMedian);
  for (int a = 1; a <= kAnt; ++a)
    if (r.antMedian[a] > limit) q.outlier[static_cast<std::size_t>(a - 1)] = true;
}

} // namespace

void BlockSolver::fitFigures(FitResidualFigures& out) {
  Work& w = *w_;
  const GroupSolver* phase[2] = {&w.phns, &w.phew};
  for (std::size_t g = 0; g < 2; ++g) {
    phase[g]->residuals(w.fit);
    out[g] = w.fit.antMedian;
  }
}

void BlockSolver::quality(CalQuality& q, FitResidualFigures* figures) {
  Work& w = *w_;
  const GroupSolver* phase[2] = {&w.phns, &w.phew};
  const GroupSolver* amp[2] = {&w.amns, &w.amew};
  q.outlier.fill(false);
  for (int g = 0; g < 2; ++g) {
    phase[g]->residuals(w.fit);
    // Copied before the amplitude fit below reuses w.fit.
    if (figures != nullptr) (*figures)[static_cast<std::size_t>(g)] = w.fit.antMedian;
    q.phaseRms[g] = rmsOf(w.fit);
    q.phaseIcon[g] = phaseIcon_[g];
    markOutliers(w.fit, 0.5f, q);
    q.ampRms[g] = CalQuality::kNoFit;
    q.ampIcon[g] = ampIcon_[g];
    if (!amplitudeSolved_) continue;
    amp[g]->residuals(w.fit);
    q.ampRms[g] = rmsOf(w.fit);
    // Marks are only ever added, so an antenna standing out in either fit stays marked.
    markOutliers(w.fit, 0.005f, q);
  }
}

} // namespace lum
