// Speed of the snapshot synthesis per frame, over page-cached 600-frame files of a
// known sky: without gains (999), with a fixed solution (0), and with per-frame
// calibration over 5 and over 30 frames. Images of 11 frames (an averaging of 10)
// follow each other without overlap, so every frame is read and, in per-frame
// calibration, calibrated once; the overlap benchmark moves the window by one frame
// per image, where each image needs one new block calibration.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../tests/synthesis/fixture.h"
#include "sim/simulate.h"
#include "tempdir.h"

namespace {

constexpr int32_t kFrames = 600;
constexpr int32_t kWindow = 11;
constexpr int32_t kMargin = 16; // room for the calibration blocks at both ends

struct Data {
  lumtest::TempDir dir;
  std::string filehd;
  Data() {
    reftest::SeriesLayout s;
    s.prefix = dir.file("bench");
    s.frames = kFrames;
    s.gains = lum::GainModel(5, 0.1, 30.0, false).at(0.0);
    reftest::writeFrames(s);
    filehd = lum::padField(s.prefix);
  }
};

const Data& data() {
  static Data d;
  return d;
}

struct Run {
  std::unique_ptr<reftest::Chain> chain = std::make_unique<reftest::Chain>();
  std::unique_ptr<lum::UvGrid> a = std::make_unique<lum::UvGrid>();
  std::unique_ptr<lum::UvGrid> b = std::make_unique<lum::UvGrid>();
  lum::CalSolution icald{};
  lum::AntennaStatus status{};
  void image(int32_t ifr1, int32_t ifr2, int32_t ical, benchmark::State& st) {
    lum::Synthesizer& syn = *chain->use(data().filehd, status, ical).syn;
    if (ical == 0) syn.setFixedSolution(icald);
    if (!syn.suv34(ifr1, ifr2, *a, *b).good()) st.SkipWithError("image failed");
    chain->log.str(std::string());
  }
};

// ical: the calibration mode; step: frames between image centres.
void suv34Bench(benchmark::State& state, int32_t ical, int32_t step) {
  Run run;
  run.icald.fill(0);
  for (int i = 84; i < 168; ++i) run.icald[i] = 10000;
  for (int i = 1; i < 84; ++i) run.icald[i] = static_cast<int16_t>(i * 157 % 9000 - 4500);
  const bool perFrame = ical != 999 && ical != 0;
  int32_t first = kMargin;
  int64_t frames = 0;
  run.image(first, first + kWindow - 1, ical, state); // files opened, cache warm
  for (auto _ : state) {
    if (first + kWindow - 1 > kFrames - kMargin) {
      first = kMargin;
      if (perFrame) { // start a new run, so no calibration is reused from the last pass
        state.PauseTiming();
        run.chain = std::make_unique<reftest::Chain>();
        state.ResumeTiming();
      }
    }
    run.image(first, first + kWindow - 1, ical, state);
    frames += kWindow;
    first += step;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_Suv34_NoGains(benchmark::State& s) { suv34Bench(s, 999, kWindow); }
void BM_Suv34_Fixed(benchmark::State& s) { suv34Bench(s, 0, kWindow); }
void BM_Suv34_PerFrame5(benchmark::State& s) { suv34Bench(s, 5, kWindow); }
void BM_Suv34_PerFrame30(benchmark::State& s) { suv34Bench(s, 30, kWindow); }
void BM_Suv34_PerFrame5_Overlap(benchmark::State& s) { suv34Bench(s, 5, 1); }

BENCHMARK(BM_Suv34_NoGains)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Suv34_Fixed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Suv34_PerFrame5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Suv34_PerFrame30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Suv34_PerFrame5_Overlap)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
