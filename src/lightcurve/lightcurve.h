// The light curve of a run: every frame of its raw data (a 600-frame series or an
// event-data file) read once, in order, and per frame
//
//  - the correlated flux: the mean over the antenna pairs in use whose spacing is
//    longer than kMinSpacing basic spacings (beyond the quiet disk's main lobes, where
//    its visibility is below 1 % of its flux) of the pair's amplitude |C + iS|,
//    normalised by the two antennas' level words, |C + iS| * L0 / sqrt(L_a L_b),
//    L0 = 20000 the level of a unit gain (the level words of the last frame in
//    which one of them moved by more than kLevelTolerance). A compact source of flux F (correlator
//    units) gives F; the quiet disk and the noise a slowly changing floor;
//  - the total power: the mean level word of the antennas in use;
//  - the antennas in use: those not out of use in the status file, with a level
//    word, and not found dead or unlocked by the health check over the block of
//    frames the frame lies in (kBlockSeries or kBlockEvent frames, of which the
//    check takes every kHealthStride-th). A frame is measured as it is read with
//    the antennas of the block before; a block whose check finds others is read
//    again and measured with its own.
//
// Frames absent, with a bad time stamp or with a wrong frame number are marked in
// the status and carry no values (NaN); their time is that of the frame rule (one
// frame per second in a series, 50 ms in event data) from the nearest good frame.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "calib/health.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/types.h"

namespace lum {

enum CurveStatus : uint8_t {
  kCurveGood = 0,
  kCurveAbsent = 1,
  kCurveBadStamp = 2,
  kCurveWrongFrame = 4,
  kCurveNoAntennas = 8,  // no long pair in use
};

struct CurveRow {
  int32_t frame = 0;
  uint8_t status = kCurveGood;
  double mjd = 0;                 // UTC, modified Julian date
  float corrFlux = 0, totalPower = 0;
  int16_t antennas = 0;
  int32_t pairs = 0;
};

struct CurveSettings {
  bool health = true;   // leave out the antennas the health check finds dead or unlocked
  int block = 0;        // frames per health block; 0: kBlockSeries or kBlockEvent
};

class LightCurveMaker {
 public:
  static constexpr double kMinSpacing = 8.0;  // basic spacings
  static constexpr int kBlockSeries = 60;     // 60 s of 1 s frames
  static constexpr int kBlockEvent = 60;      // 3 s of 50 ms frames
  static constexpr double kUnitLevel = 20000.0;
  static constexpr int kHealthStride = 6;     // the health check takes every sixth frame
  static constexpr float kLevelTolerance = 0.01f;  // the pair weights are made anew beyond it

  LightCurveMaker(FrameReader& reader, const AntennaStatus& nantst, bool event, CurveSettings s);
  // The weighted sum of a frame's pair amplitudes (the plain loop or AVX2).
  using PairSum = float (*)(const uint16_t* words, const float* weight);
  // Frames first..last, in order, appended to `rows`; the antennas the health check
  // left out are counted per antenna in leftOut().
  void read(int32_t first, int32_t last, std::vector<CurveRow>& rows);
  // Per antenna index - 1: the frames it was left out of by the health check.
  const std::array<int32_t, kAnt>& leftOut() const { return leftOut_; }
  double frameSeconds() const { return event_ ? 0.05 : 1.0; }

 private:
  // A run of pairs k0.. k0 + len - 1 of one column antenna c whose row antennas are
  // r0, r0 + 1, ...: the words' order holds 110 of them.
  struct Segment {
    int32_t k0, len;
    int16_t c, r0;
  };
  void take(int32_t frame);
  void finishBlock(std::vector<CurveRow>& rows);
  void measure(const uint16_t* words, const std::array<bool, kAnt + 1>& use, CurveRow& r);
  void timeAbsentFrames(std::vector<CurveRow>& rows, std::size_t from) const;
  void setWeights(const uint16_t* levels, const std::array<bool, kAnt + 1>& use);

  FrameReader& reader_;
  AntennaStatus nantst_;
  bool event_;
  CurveSettings settings_;
  PairSum pairSum_;
  std::vector<float> longMask_;       // per pair: 1 when longer than kMinSpacing, else 0
  std::vector<Segment> segments_;
  HealthCheck health_;
  std::vector<CurveRow> blockRows_;   // the block's rows, present or not
  std::array<bool, kAnt + 1> blockUse_{};  // the antennas its frames are measured with
  int32_t blockPresent_ = 0;
  std::array<int32_t, kAnt> leftOut_{};
  std::vector<float> weight_;                     // per pair, setWeights
  std::array<float, kAnt + 1> weightLevel_{};     // the level words they were made with
  std::array<bool, kAnt + 1> weightUse_{};        // and the antennas in use
  int32_t weightPairs_ = 0;                       // the pairs they count
};

// The sum over the 3486 pairs of a frame's raw words of |C + iS| times the pair's
// weight; the second form eight pairs at a time, for processors with AVX2 and FMA.
float weightedPairAmplitudes(const uint16_t* words, const float* weight);
#if defined(__x86_64__)
float weightedPairAmplitudesAvx2(const uint16_t* words, const float* weight);
#endif

// The modified Julian date (UTC) of a JST date yyyymmdd and time hhmmssmmm.
double jstToMjd(int32_t yyyymmdd, int32_t hhmmssmmm);
// ISO 8601 UTC with milliseconds of a modified Julian date.
std::string mjdToIso(double mjd);

// What the tables say about their making.
struct CurveDescription {
  std::string run;            // the run directory
  std::string rawData;        // the raw data read
  bool event = false;
  bool health = true;
  std::string version;
};

// The light curve as a FITS file (primary HDU, binary table LIGHTCURVE) and as
// ECSV, in memory: the bytes to land.
std::string lightCurveFits(const std::vector<CurveRow>& rows, const CurveDescription& d);
std::string lightCurveEcsv(const std::vector<CurveRow>& rows, const CurveDescription& d);

} // namespace lum
