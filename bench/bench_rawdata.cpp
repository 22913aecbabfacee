// Speed of the frame reader and the frame integration over a long interval of
// page-cached 600-frame files, next to the floor: plain positioned reads of the
// same records, one file open at a time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "rawdata/rawwriter.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "tempdir.h"

namespace {

// Times reading a series of frames filled with fixed-seed random words: by plain pread, frame by
// frame through FrameReader, and as one interval through FrameIntegrator. These three share the
// files made by series() and go through kFrames frames per iteration, which setRate turns into
// frames per second, so their rates compare directly. The word arrangement is timed apart, on a
// single frame held in memory.
constexpr int kFrames = 6000; // ten 600-frame files, about 85 MB

struct Series {
  // Must stay declared before prefix: members are initialised in this order, and prefix is built
  // from dir.
  lumtest::TempDir dir;
  std::string prefix;
  Series() : prefix(dir.file("bench")) {
    std::mt19937 g(42);
    lum::RawWords w{};
    lum::SeriesWriter sw(prefix);
    for (int f = 1; f <= kFrames; ++f) {
      for (auto& x : w) x = static_cast<uint16_t>(g());
      const int32_t ms = 100000000 + (f / 60) * 100000 + (f % 60) * 1000;
      sw.put(f, '2', lum::encodeTimeStamp(20240517, ms, 1), w, f);
    }
    sw.finish();
  }
};

// Writes the files on the first call only; each caller asks for them before its timed loop, so
// that cost stays out of the measurement.
const Series& series() {
  static Series s;
  return s;
}

void setRate(benchmark::State& state) {
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The floor: the same records (NFRM, FRMHD, IRAW) with one pread each.
void BM_PlainPread(benchmark::State& state) {
  const Series& s = series();
  alignas(64) static std::array<uint8_t, lum::kRecordBytes> buf;
  for (auto _ : state) {
    int fd = -1;
    for (int f = 1; f <= kFrames; ++f) {
      // Frames count from 1 and record 0 holds the header, so frame 600 is record 600 of file 001
      // and frame 601 gives p = 1, which opens file 002.
      const int p = (f - 1) % 600 + 1;
      if (p == 1) {
        if (fd >= 0) ::close(fd);
        char num[4];
        std::snprintf(num, sizeof num, "%03d", (f - 1) / 600 + 1);
        fd = ::open((s.prefix + num).c_str(), O_RDONLY);
        if (::pread(fd, buf.data(), 628, 0) != 628) state.SkipWithError("header");
      }
      // Leaves out the last 4 bytes of each record, while the offset still steps by whole records.
      if (::pread(fd, buf.data(), lum::kRecordBytes - 4, static_cast<off_t>(p) * lum::kRecordBytes) !=
          lum::kRecordBytes - 4)
        state.SkipWithError("short read");
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
  }
  setRate(state);
}
BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond);

void BM_Rdfrm34(benchmark::State& state) {
  const Series& s = series();
  std::ostringstream msg;
  lum::FrameReader rd(s.prefix, msg);
  auto icorc = std::make_unique<lum::WordMatrix>();
  auto icors = std::make_unique<lum::WordMatrix>();
  for (auto _ : state) {
    for (int f = 1; f <= kFrames; ++f) {
      rd.rdfrm34(f, *icorc, *icors);
      benchmark::DoNotOptimize(icorc->v.data());
    }
    // Drops the text collected in this pass, so the stream does not grow from one iteration to the
    // next.
    msg.str("");
  }
  setRate(state);
}
BENCHMARK(BM_Rdfrm34)->Unit(benchmark::kMillisecond);

void BM_Rddat34(benchmark::State& state) {
  const Series& s = series();
  std::ostringstream msg;
  lum::AntennaStatus st{};
  st[4] = 1;
  lum::FrameReader rd(s.prefix, msg);
  lum::FrameIntegrator integ(rd, st, msg);
  auto corc = std::make_unique<lum::CorrMatrix>();
  auto cors = std::make_unique<lum::CorrMatrix>();
  for (auto _ : state) {
    // One call covers the whole interval, matching the kFrames per iteration that setRate counts.
    integ.rddat34(1, kFrames, *corc, *cors);
    benchmark::DoNotOptimize(corc->v.data());
    msg.str("");
  }
  setRate(state);
}
BENCHMARK(BM_Rddat34)->Unit(benchmark::kMillisecond);

// The word arrangement alone, per frame.
void BM_Arrng(benchmark::State& state) {
  auto iraw = std::make_unique<lum::RawWords>();
  std::mt19937 g(1);
  for (auto& x : *iraw) x = static_cast<uint16_t>(g());
  auto icorc = std::make_unique<lum::WordMatrix>();
  auto icors = std::make_unique<lum::WordMatrix>();
  for (auto _ : state) {
    lum::arrng(*iraw, *icorc, *icors);
    benchmark::DoNotOptimize(icorc->v.data());
    benchmark::DoNotOptimize(icors->v.data());
  }
  // One iteration is one frame here, so setRate with its factor kFrames would not fit.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Arrng);

} // namespace

BENCHMARK_MAIN();
