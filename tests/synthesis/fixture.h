// Raw-frame fixtures for the synthesis tests and benchmark: a known sky seen through
// known antenna gains, written by the raw-frame writer, and the chain of stages
// (reader, integration, calibration, synthesis) reading it.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "calib/rdcl34.h"
#include "rawdata/rawwriter.h"
#include "rawdata/rdfrm34.h"
#include "sim/sky.h"
#include "synthesis/suv34.h"

namespace reftest {

inline int32_t packedToMs(int32_t t) {
  return (t / 10000000) * 3600000 + ((t % 10000000) / 100000) * 60000 + t % 100000;
}
inline int32_t msToPacked(int32_t m) {
  return (m / 3600000) * 10000000 + ((m % 3600000) / 60000) * 100000 + m % 60000;
}

// A sky with the quiet-Sun disk and one off-centre compact source.
inline lum::Sky diskAndSource() {
  lum::Sky sky;
  sky.sources.push_back({4.0, -2.5, 3000.0, 0.0});
  return sky;
}

struct SeriesLayout {
  std::string prefix;            // file-name head of the 600-frame files
  int32_t frames = 10;           // frames 1..frames
  int32_t date = 20240517;
  int32_t start = 120000000;     // packed time of frame 1
  int32_t stepMs = 1000;         // time between frame stamps
  std::vector<int32_t> absent;   // frames flagged absent
  lum::Sky sky = diskAndSource();
  lum::AntennaGains gains = lum::AntennaGains::unit();
  double noise = 3.0;            // gaussian sigma on every word
  uint64_t seed = 1;
  bool event = false;            // one event-data file named `prefix` instead
};

// Writes the frames of `s`; the words of each frame are returned through `words`
// when it is given (cosine and sine matrices of frame f at [f - 1]).
inline void writeFrames(const SeriesLayout& s,
                        std::vector<std::pair<lum::WordMatrix, lum::WordMatrix>>* words = nullptr) {
  lum::FrameSynth synth(s.sky);
  lum::Gaussian noise(s.seed);
  auto series = s.event ? nullptr : std::make_unique<lum::SeriesWriter>(s.prefix);
  auto event = s.event ? std::make_unique<lum::EventWriter>(s.prefix) : nullptr;
  auto c = std::make_unique<lum::WordMatrix>();
  auto sn = std::make_unique<lum::WordMatrix>();
  lum::RawWords iraw{};
  if (words) words->assign(s.frames, {});
  for (int32_t f = 1; f <= s.frames; ++f) {
    synth.fill(s.gains, f - 1.0, s.noise, noise, *c, *sn);
    if (words) (*words)[f - 1] = {*c, *sn};
    bool gone = false;
    for (int32_t a : s.absent) gone |= a == f;
    if (gone && series) {
      series->putAbsent(f);
      continue;
    }
    lum::unarrng(*c, *sn, iraw);
    const int32_t t = msToPacked(packedToMs(s.start) + (f - 1) * s.stepMs);
    const lum::FrameHeader h = lum::encodeTimeStamp(s.date, t, 1);
    if (series) series->put(f, '2', h, iraw, f);
    else event->put(f, h, iraw, f);
  }
}

// The calibration mode of the integer form: 999 none, 0 fixed, n per-frame over |n|
// frames (phases only when n < 0).
inline lum::Calibration calibrationOf(int32_t ical) {
  if (ical == 999) return {lum::CalMode::None, 0};
  if (ical == 0) return {lum::CalMode::Fixed, 0};
  return {ical < 0 ? lum::CalMode::PerFramePhases : lum::CalMode::PerFrame, ical < 0 ? -ical : ical};
}

// The stages reading one raw data set with one antenna status and calibration mode;
// messages collected in `log` (through the stages' sink and stream `out`). use()
// makes them afresh when the file, the status or the mode changes. The block solves
// run on `threads` threads, taken up in `order`.
struct Chain {
  std::ostringstream log;
  lum::MessageSink sink{log};
  std::ostream out{&sink};
  int threads = 1;
  lum::JobOrder order = lum::JobOrder::AsFilled;
  lum::SolverOptions options;  // the solvers' minimiser and call limit
  std::unique_ptr<lum::FrameReader> reader;
  std::unique_ptr<lum::FrameIntegrator> integ;
  std::unique_ptr<lum::BlockCalibrator> cal;
  std::unique_ptr<lum::Synthesizer> syn;
  std::string file;
  lum::AntennaStatus status{};
  int32_t ical = 0;

  Chain& use(std::string_view filehd, const lum::AntennaStatus& st, int32_t mode) {
    if (syn && file == filehd && status == st && ical == mode) return *this;
    syn.reset();
    cal.reset();
    integ.reset();
    reader = std::make_unique<lum::FrameReader>(filehd, out);
    integ = std::make_unique<lum::FrameIntegrator>(*reader, st, out);
    cal = std::make_unique<lum::BlockCalibrator>(*integ, out, options);
    syn = std::make_unique<lum::Synthesizer>(*integ, *cal, calibrationOf(mode), sink, threads, order);
    file = filehd;
    status = st;
    ical = mode;
    return *this;
  }
};

} // namespace reftest
