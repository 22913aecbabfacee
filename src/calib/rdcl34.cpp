#include "calib/rdcl34.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "calib/packing.h"
#include "calib/solvers.h"
#include "rawdata/tables.h"

namespace lum {

struct BlockCalibrator::Work {
  Work(std::ostream& out, const SolverOptions& o)
      : phns(NANTNS, IPOSNS, NCV, ICV, 1, out, o),
        phew(NANTEW, IPOSEW, NCV, ICV, 2, out, o),
        amns(NANTNS, IPOSNS, NCV, ICV, 1, out, o),
        amew(NANTEW, IPOSEW, NCV, ICV, 2, out, o) {}
  CorrMatrix corc{};
  CorrMatrix cors{};
  PhaseSolver phns;
  PhaseSolver phew;
  AmplitudeSolver amns;
  AmplitudeSolver amew;
  std::array<float, 200> phans{};
  std::array<float, 200> phaew{};
  std::array<float, 200> amans{};
  std::array<float, 200> amaew{};
};

BlockCalibrator::BlockCalibrator(FrameIntegrator& integrator, std::ostream& out, SolvePath path)
    : integrator_(integrator), out_(out), w_(std::make_unique<Work>(out, SolverOptions{path, 0})) {}

BlockCalibrator::~BlockCalibrator() = default;

int32_t BlockCalibrator::rdcl34(int32_t centre, int32_t frames, bool amplitude,
                                CalSolution& icald) {
  const int64_t n = frames;
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  const int32_t first = clamp32(static_cast<int64_t>(centre) - (n - 1) / 2);
  const int32_t last = clamp32(static_cast<int64_t>(centre) + n / 2);
  Work& w = *w_;
  const Integration got = integrator_.rddat34(first, last, w.corc, w.cors);
  calibrate(w.corc, w.cors, amplitude, integrator_.antennaStatus(), icald);
  return got.nframe;
}

void BlockCalibrator::calibrate(const CorrMatrix& corc, const CorrMatrix& cors, bool amplitude,
                                const AntennaStatus& nantst, CalSolution& icald) {
  Work& w = *w_;
  w.phns.phcal(corc, cors, w.phans);
  w.phew.phcal(corc, cors, w.phaew);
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
    w.amns.amcal(corc, cors, w.amans);
    w.amew.amcal(corc, cors, w.amaew);
  }

  icald[0] = 0;
  icald[84] = 10000;
  for (int e = 1; e < 84; ++e) {
    const float ph = e < 28 ? w.phans[e - 1] : w.phaew[e - 28];
    const float g = e < 28 ? w.amans[e - 1] : w.amaew[e - 28];
    if (!std::isfinite(ph) || (amplitude && !std::isfinite(g))) {
      out_ << "  rdcl34 : no finite solution for antenna " << antennaName(antennaOfElement(e))
           << ", packed with phase 0 and gain 1\n";
      icald[e] = 0;
      icald[84 + e] = 10000;
    } else {
      icald[e] = packPhase(ph);
      icald[84 + e] = amplitude ? packGain(g) : int16_t{10000};
    }
    if (nantst[antennaOfElement(e) - 1] == 1) icald[84 + e] = 0;
  }
}

} // namespace lum
