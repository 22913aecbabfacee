// Antenna health: whether each antenna in use behaves like a working receiver in a
// block of frames, judged from the data alone (the status file only says which
// antennas to judge).
//
// The check looks at the rows of the redundant spacing classes of both groups (the
// north-south arm and the east-west line, N01 in both): every pair of a group whose
// distance is one of the classes' spacings. Frame by frame it sums each row's
// correlation, its amplitude and its squared amplitude. From these:
//
//  - noise: the per-frame noise sigma of a word, from the scatter of the rows'
//    correlations about their block mean (the median over the rows, so a few bad
//    rows do not raise it);
//  - amplitude: every class whose median block amplitude exceeds kStrongBlock
//    noise sigmas of the block mean (sigma / sqrt(frames)) predicts the amplitude of
//    its rows; an antenna's ratio is the median, over its rows of such classes, of
//    the row's block amplitude over the class median. A working antenna has about
//    its gain relative to the group's (near 1); a dead receiver (correlations of
//    noise alone) on average 1.25 / kStrongBlock or less, in practice below 0.1.
//    It fails below kMinRatio;
//  - coherence: over the rows whose mean frame amplitude exceeds kStrongFrame noise
//    sigmas, the median of (amplitude of the block mean) / (mean of the frames'
//    amplitudes). A receiver whose phase holds over the block has nearly 1; one whose
//    phase jumps from frame to frame about 1 / sqrt(frames). It fails below
//    kMinCoherence, judged in blocks of kMinCoherenceFrames frames or more (in
//    fewer, chance alone brings a jumping phase's mean too often near 1);
//  - residual (when the caller gives the figures of the block's redundant fits): an
//    antenna fails when its residual exceeds its group's median by kResidualMads
//    robust sigmas (1.4826 MAD) and kResidualRatio times that median.
//
// Every test needs kMinRows rows of the antenna and kMinFrames frames; an antenna
// without them is not judged on that test, and a block of fewer frames on none.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "rawdata/tables.h"
#include "rawdata/types.h"

namespace lum {

enum HealthFailure : uint8_t {
  kFailAmplitude = 1,
  kFailCoherence = 2,
  kFailResidual = 4,
};

struct AntennaHealth {
  static constexpr float kNotJudged = std::numeric_limits<float>::quiet_NaN();
  float ratio = kNotJudged;      // amplitude over the redundant prediction
  float coherence = kNotJudged;
  float residualZ = kNotJudged;  // (residual - group median) / (1.4826 MAD)
  uint8_t failed = 0;            // HealthFailure bits
};

struct HealthResult {
  int32_t frames = 0;   // frames in the block
  bool judged = false;  // enough frames to judge
  float noise = AntennaHealth::kNotJudged; // per-frame noise sigma of a word
  std::array<AntennaHealth, kAnt> antenna{}; // by antenna index - 1
  bool unhealthy(int a) const { return antenna[static_cast<std::size_t>(a - 1)].failed != 0; }
  bool anyUnhealthy() const;
  // The unhealthy antennas' names separated by blanks ("W10 E07"), or "".
  std::string names() const;
};

// The tests failed, in words: "amplitude, coherence, residual" (those of `bits`).
std::string failureNames(uint8_t bits);

// The figures of a block's redundant fits for the residual test: per group (0
// north-south, 1 east-west), each antenna's residual by antenna index 1..84
// ([0] unused; negative: no rows). Empty spans: no fit made.
using FitFigures = std::array<std::span<const float>, 2>;

// The antennas found unhealthy over a run, image by image: per antenna the first
// and the last image time it was found at and the number of images, written as
// one line per antenna (not one per image).
class HealthLog {
 public:
  // An image at `time` (as the lines are to show it) with the antennas found in it.
  void image(const std::string& time, const HealthResult& found);
  bool empty() const;
  // "PROGRAM: antenna W10 unhealthy in 57 images, from TIME to TIME (dead or unlocked:
  // amplitude/coherence/residual)", one line per antenna found, in antenna order.
  void write(std::ostream& out, const std::string& program) const;

 private:
  struct Entry {
    int32_t images = 0;
    std::string first, last;
    uint8_t failed = 0;  // HealthFailure bits of every image
  };
  std::array<Entry, kAnt> ant_{};
};

class HealthCheck {
 public:
  static constexpr int kMinFrames = 3;
  static constexpr int kMinRows = 2;
  static constexpr double kStrongBlock = 8.0;
  static constexpr double kStrongFrame = 6.0;
  static constexpr int kMinCoherenceFrames = 6;
  static constexpr double kMinRatio = 0.3;
  static constexpr double kMinCoherence = 0.85;
  static constexpr double kResidualMads = 10.0;
  static constexpr double kResidualRatio = 6.0;

  // elements: the element offsets (into the 84 x 85 storage, as
  // BlockSolver::elementsRead gives them) whose words addElements() is handed, in
  // that order; the rows that are not among them take no part. Empty: every row,
  // for addFrame and addRaw only.
  explicit HealthCheck(std::span<const int32_t> elements = {});

  // A new block.
  void start();
  // One valid frame of the block (its words as the reader delivers them). The sums
  // are exact (integers, the amplitudes in 1/256 word), so a block's verdict does
  // not depend on the form its frames came in.
  void addFrame(const WordMatrix& icorc, const WordMatrix& icors);
  // The same for a frame's words as the reader holds them, and for the words of
  // the elements given at construction, in their order.
  void addRaw(const uint16_t* iraw);
  void addElements(const int16_t* c, const int16_t* s);
  // The verdict on the antennas in use (status other than 1) from the frames added
  // since start(). The result lives until the next call.
  // noise: the per-frame noise sigma measured elsewhere (HealthTimeline, from what a
  // flare cannot change); NaN: from the scatter of the block's frames.
  const HealthResult& judge(const AntennaStatus& nantst, const FitFigures& fit = {},
                            float noise = AntennaHealth::kNotJudged);
  // The residual test alone, added to a verdict `into` made before the fit, for
  // leaving antennas out: only on a fit that no antenna found by the other tests
  // disturbed (into names none), and only the antenna standing out most in each
  // group (the fit pulls its neighbours' residuals up with it).
  // twice: the antenna must also have failed the test on the fit it was last judged
  // on here before (the images of a run, one after the other). The disk's structure
  // at long spacings lifts an antenna's residual in one short block's fit now and
  // then; a receiver gone bad stays up image after image.
  void judgeResidual(const AntennaStatus& nantst, const FitFigures& fit, HealthResult& into, bool twice = false);

  struct Row {
    int16_t a, b;     // antenna indices, a > b (the element the words are read at)
    int16_t cls;      // class: group x NCV + spacing class
  };
  // The rows judged, the rows of each class together, and each row's cosine word in
  // a raw frame (the sine word follows it).
  const std::vector<Row>& rows() const { return rows_; }
  const std::vector<int32_t>& rowWords() const { return rowWord_; }
  std::size_t classStart(int cls) const { return classStart_[static_cast<std::size_t>(cls)]; }

 private:
  struct Sums {
    int64_t c = 0, s = 0, amp = 0, sq = 0; // amp in 1/256 word
  };
  template <class Words>
  void accountWith(const Words& words);
  void estimateNoise(const AntennaStatus& nantst);
  void testAmplitude(const AntennaStatus& nantst);
  void predictAmplitudes(const AntennaStatus& status);
  void testCoherence(const AntennaStatus& nantst);
  void testResidual(const AntennaStatus& nantst, const FitFigures& fit);
  bool inUse(const AntennaStatus& nantst, const Row& r) const;

  std::vector<Row> rows_;
  std::vector<int32_t> rowWord_;    // per row: its cosine word in a raw frame
  std::vector<int32_t> rowElement_; // per row: its place among the elements given
  std::array<std::size_t, 2 * NCV + 1> classStart_{}; // rows of class j: [start j, start j + 1)
  std::vector<Sums> sums_;          // per row
  std::vector<double> blockAmp_;    // per row, |block mean|
  std::vector<double> work_;        // medians
  std::array<std::vector<double>, kAnt> perAntenna_; // values of an antenna's rows
  int32_t frames_ = 0;
  HealthResult result_;
  std::array<bool, kAnt> residualBefore_{}; // failed the residual test on its last fit judged
};

} // namespace lum
