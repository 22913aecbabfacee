// Antenna health frame by frame: which frames of a span an antenna is unhealthy in,
// so that an antenna is left out of exactly the images whose windows hold one of its
// bad frames, however short the calibration blocks, and wherever in a window a fault
// starts or ends.
//
// Each frame is judged once, on rows of the redundant spacing classes the block check
// uses (HealthCheck: each antenna's kRowsPerAntenna rows of the shortest spacings,
// whose visibilities are the strongest), against the other rows of the same class
// (which see the same sky, so a flare or any change of the sky moves them all alike):
//
//  - noise: sigma of a word in one frame, from the second differences of the rows'
//    correlations over three consecutive frames (the median over the rows of
//    |z(f+1) - 2 z(f) + z(f-1)|^2 / 12): a sky changing steadily, however fast,
//    leaves nothing in it;
//  - amplitude: an antenna's ratio is the mean, over its rows of the classes whose
//    median amplitude exceeds kStrongFrame sigmas, of the row's amplitude over that
//    median; it fails below kMinRatio (a dead receiver: 1.25 / kStrongFrame or less);
//  - phase step: over its rows whose amplitude exceeds kStrongStep sigmas in both
//    frames, the sum of the rows' steps z(f) conj z(f-1), each turned by its class's
//    step (the other rows'), over the sum of their amplitudes: near 1 when the
//    phase holds, about 0 for an unlocked oscillator, below kMinStep a change; judged
//    where the rows' amplitudes give sum |z(f)| |z(f-1)| of kStepSnr^2 sigma^2 or more
//    (the step then known to a few degrees), and its phase holds when both
//    frames before it, or both after it, judged, agree with it. A
//    phase new in every frame fails there 4 times in 5;
//  - several at once: the worst antenna failing is taken out and the rest judged
//    again against the classes without it, until none fails, so that a third of an
//    arm dead leaves its healthy neighbours' predictions healthy.
//
// A frame is bad for an antenna when it fails there, or lies in a gap of at most
// kMaxGap frames between failing ones, in a run of at least kMinRun such frames (a
// single frame's chance failure is no fault).
#pragma once

#include <array>
#include <climits>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "calib/health.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/types.h"

namespace lum {

// The verdict of a span of frames: per antenna whether it is bad in one of them, the
// tests it failed (HealthFailure bits), its first and last bad frame, and whether it
// was judged in any frame.
struct SpanHealth {
  std::array<bool, kAnt> bad{};
  std::array<uint8_t, kAnt> failed{};
  std::array<int32_t, kAnt> firstBad{}, lastBad{};
  std::array<bool, kAnt> judged{};
  float noise = AntennaHealth::kNotJudged;  // the mean noise sigma over the span's frames
  bool any() const;
};

class HealthTimeline {
 public:
  static constexpr double kStrongFrame = 8.0;
  static constexpr double kStrongStep = 4.0;
  static constexpr double kStepSnr = 20.0;
  static constexpr double kMinRatio = HealthCheck::kMinRatio;  // one rule for a block and a frame
  static constexpr double kMinStep = 0.8;
  static constexpr int kMinRun = 3;
  static constexpr int kMaxGap = 2;
  static constexpr int kMinRows = HealthCheck::kMinRows;

  // reader: a reader of the run's raw file for this timeline alone (its messages are
  // not the run's); rows: the rows of `check`; nantst: the antennas in use.
  HealthTimeline(FrameReader& reader, const HealthCheck& check, const AntennaStatus& nantst);

  // The verdict on frames first..last (read as needed, with the frames around them
  // that the tests look at; a frame that cannot be read counts as absent). The
  // result lives until the next call.
  const SpanHealth& span(int32_t first, int32_t last);
  // Whether frame f is bad for an antenna not in `left` (within the span last judged
  // or its margins; others: false).
  bool badBesides(int32_t f, const std::array<bool, kAnt>& left) const;

 private:
  // Frames read beyond a span on each side: a frame's verdict looks at the failures of
  // the frames kMinRun - 1 + kMaxGap either side, and each failure at two frames either side.
  static constexpr std::size_t kNoiseRows = 48;   // rows the noise is measured on, about
  static constexpr std::size_t kClassRows = 12;   // rows a class's prediction is made from, about
  static constexpr std::size_t kRowsPerAntenna = 6;  // each antenna's rows of the shortest spacings
  static constexpr int32_t kMargin = kMinRun - 1 + kMaxGap + 3;
  struct Frame {
    int32_t number = INT32_MIN;
    bool valid = false;
    bool judged = false;       // the per-frame tests made
    float sigma = 0.0f;
    std::array<uint8_t, kAnt> amp{};   // 0 not judged, 1 passes, 2 fails
    std::array<uint8_t, kAnt> step{};  // the phase from the frame before held, alike
    std::array<uint8_t, kAnt> step2{}; // and from the frame two before
    std::array<uint8_t, kAnt> fail{};  // HealthFailure bits of the frame
    bool anyFail = false;
    bool combined = false;     // fail made, with the frames after it judged: final
  };
  Frame& slot(int32_t f) { return frames_[static_cast<std::size_t>(((f % cap_) + cap_) % cap_)]; }
  const Frame* find(int32_t f) const;
  void chooseRows(const HealthCheck& check);
  const float* values(const Frame& fr) const;
  void reserveFor(int32_t frames);
  void load(int32_t f);
  void measureNoise(int32_t f);
  void judgeAmplitude(Frame& fr);
  void judgeStep(const Frame& before, Frame& fr, std::array<uint8_t, kAnt>& verdict);
  void addClassSteps(std::size_t from, std::size_t to);
  void judgeStepOverTwo(const Frame* b1, const Frame* b2, Frame& fr);
  void judgeFrames(int32_t lo, int32_t hi);
  void combine(int32_t f);
  uint8_t failsAt(int32_t g, std::size_t a) const;
  bool closedAt(int32_t f, std::size_t a) const;
  bool failsNear(int32_t f) const;
  std::array<uint8_t, kAnt> failingWithin(int32_t lo, int32_t hi) const;
  bool badAt(int32_t f, std::size_t a) const;
  // Whether row k takes part: both antennas in use and not taken out (live_, made by
  // markLive for the antennas out_).
  bool usable(std::size_t k) const { return usable_[k] != 0; }
  void markLive();
  bool classHas(int cls, int antenna) const;

  FrameReader& reader_;
  // The rows judged (a choice of the check's, by class), their cosine words in a raw
  // frame, and where each class's rows start.
  std::vector<HealthCheck::Row> rows_;
  std::vector<int32_t> rowWord_;
  std::array<std::size_t, 2 * NCV + 1> classStart_{};
  AntennaStatus nantst_;
  int32_t cap_ = 0;
  std::vector<Frame> frames_;
  std::vector<float> values_;       // per slot: the rows' cosine words, sine words, amplitudes
  std::vector<uint8_t> rowA_, rowB_;  // per row: its antennas' indices - 1
  std::vector<uint8_t> rowInUse_;   // both in use
  std::vector<uint8_t> live_;       // and neither taken out
  const uint8_t* usable_ = nullptr; // rowInUse_ while none is taken out, else live_
  std::vector<float> work_, unitSize_;
  std::vector<float> unitRe_, unitIm_;  // per row: its step over its size (judgeStep)
  std::array<float, 2 * NCV> classPred_{};
  std::array<float, kAnt> stepSum_{}, stepWeight_{};  // an antenna's sums over its rows
  std::array<int32_t, kAnt> stepRows_{};
  std::array<bool, kAnt> out_{};    // taken out in the current judgement
  float lastSigma_ = 0.0f;
  int32_t judgedTo_ = INT32_MIN;    // frames up to it have had their tests combined
  SpanHealth result_;
};

} // namespace lum
