// Block calibration: one calibrate() of both groups (phases and amplitudes) on
// realistic correlations, with the fast solve and with the reference form, and each
// solver alone. The counters give the calls of the
// residual routine made by the minimiser (an exact-Jacobian call counts as one).
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>

#include "../tests/calib/synth.h"
#include "calib/rdcl34.h"
#include "calib/solvers.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/tables.h"

namespace {

using namespace lum;

// Random gains and phases, a sky of three sources, and correlator noise of about
// 2 % of the strongest correlation on each word.
struct Data {
  CorrMatrix corc{}, cors{};
  AntennaStatus st{};
  Data() {
    calibtest::Antennas a = calibtest::randomAntennas(2024, 0.7, 1.4);
    std::vector<calibtest::Source> sky{{1000.0, 0.0, 0.0}, {250.0, 0.011, -0.017}, {120.0, -0.03, 0.006}};
    st.fill(0);
    st[6] = 1;  // N07 out of use
    calibtest::buildCorr(a, sky, corc, cors, &st);
    std::mt19937 rng(7);
    std::normal_distribution<double> nz(0.0, 20.0);
    for (int r = 2; r <= 84; ++r)
      for (int c = 1; c < r; ++c) {
        if (corc(r, c) == 0.0f && cors(r, c) == 0.0f) continue;
        corc(r, c) = corc(c, r) = static_cast<float>(corc(r, c) + nz(rng));
        cors(r, c) = cors(c, r) = static_cast<float>(cors(r, c) + nz(rng));
      }
  }
};

const Data& data() {
  static Data d;
  return d;
}

// Arg 0: the fast solve; arg 1: the reference form (dnolf1 on the residual routines).
void BM_CalibrateBothGroups(benchmark::State& state) {
  std::ostringstream out;
  FrameReader reader("", out);
  FrameIntegrator integ(reader, AntennaStatus{}, out);
  BlockCalibrator cal(integ, out, state.range(0) == 0 ? SolvePath::Fast : SolvePath::Reference);
  CalSolution icald{};
  const Data& d = data();
  for (auto _ : state) {
    cal.calibrate(d.corc, d.cors, true, d.st, icald);
    benchmark::DoNotOptimize(icald.data());
  }
  if (!out.str().empty()) state.SkipWithError(out.str().c_str());
}
BENCHMARK(BM_CalibrateBothGroups)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

template <class Solver, bool Phase>
void BM_Solver(benchmark::State& state) {
  std::ostringstream out;
  const bool ns = state.range(0) == 1;
  Solver s(ns ? NANTNS : NANTEW, ns ? std::span<const int32_t>(IPOSNS) : std::span<const int32_t>(IPOSEW),
           NCV, ICV, ns ? 1 : 2, out);
  std::array<float, 200> res{};
  GroupSolution sol;
  const Data& d = data();
  for (auto _ : state) {
    if constexpr (Phase) sol = s.phcal(d.corc, d.cors, res);
    else sol = s.amcal(d.corc, d.cors, res);
    benchmark::DoNotOptimize(res.data());
  }
  state.counters["calls"] = sol.calls;
  state.counters["icon"] = sol.icon;
  state.SetLabel(ns ? "north-south" : "east-west");
}
BENCHMARK_TEMPLATE(BM_Solver, PhaseSolver, true)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Name("BM_phcal");
BENCHMARK_TEMPLATE(BM_Solver, AmplitudeSolver, false)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Name("BM_amcal");

} // namespace

BENCHMARK_MAIN();
