/*
 * Judges antennas from the correlations of redundant pairs: the constructor picks the pairs whose
 * spacing is a listed class and sorts them by class, and the frame methods add integer sums per
 * row. A block runs from start() through frames added by addFrame, addRaw or addElements to
 * judge(), which turns the sums into block amplitudes, settles the noise, then runs the amplitude,
 * coherence and residual tests. The noise comes before the tests because the first two scale their
 * thresholds by it. judgeResidual() can later add a fit's verdict to an earlier result, with a
 * memory that outlasts the block. HealthLog gathers verdicts over many images.
 */
#include "calib/health.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <ostream>

#include "rawdata/rawlayout.h"
#include "rawdata/tables.h"

namespace lum {

namespace {

// Below this the words' rounding dominates: the noise is never taken smaller.
constexpr double kNoiseFloor = 0.3;

// Median of the first n values (reordered); the upper one of an even count.
double median(std::vector<double>& v, std::size_t n) {
  // n must be at least 1, since v[n / 2] is read whatever n is; the callers check their counts
  // first. Four values give index 2, the third smallest.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.begin() + static_cast<std::ptrdiff_t>(n));
  return v[n / 2];
}

// Spacing class (0-based) of a distance, or -1.
int classOf(int32_t d) {
  for (int j = 0; j < NCV; ++j)
    if (ICV[static_cast<std::size_t>(j)] == d) return j;
  return -1;
}

// Antenna 1 belongs to both groups, so it can be judged twice and can be the worst of either.
bool inGroup(int group, int a) { return group == 0 ? a <= 28 : (a == 1 || a > 28); }

} // namespace

bool HealthResult::anyUnhealthy() const {
  return std::any_of(antenna.begin(), antenna.end(), [](const AntennaHealth& h) { return h.failed != 0; });
}

std::string HealthResult::names() const {
  std::string s;
  for (int a = 1; a <= kAnt; ++a)
    if (unhealthy(a)) s += (s.empty() ? "" : " ") + antennaName(a);
  return s;
}

void HealthLog::image(const std::string& time, const HealthResult& found) {
  for (std::size_t i = 0; i < ant_.size(); ++i) {
    const uint8_t bits = found.antenna[i].failed;
    if (bits == 0) continue;
    Entry& e = ant_[i];
    // The count before the increment tells the first finding, so the first time is set once, while
    // the last is overwritten at every finding; images must therefore arrive in time order.
    if (e.images++ == 0) e.first = time;
    e.last = time;
    e.failed |= bits;
  }
}

bool HealthLog::empty() const {
  return std::all_of(ant_.begin(), ant_.end(), [](const Entry& e) { return e.images == 0; });
}

std::string failureNames(uint8_t bits) {
  std::string why;
  if (bits & kFailAmplitude) why += "amplitude";
  if (bits & kFailCoherence) why += std::string(why.empty() ? "" : ", ") + "coherence";
  if (bits & kFailResidual) why += std::string(why.empty() ? "" : ", ") + "residual";
  return why;
}

void HealthLog::write(std::ostream& out, const std::string& program) const {
  for (std::size_t i = 0; i < ant_.size(); ++i) {
    const Entry& e = ant_[i];
    if (e.images == 0) continue;
    const std::string why = failureNames(e.failed);
    out << program << ": antenna " << antennaName(static_cast<int>(i) + 1) << " unhealthy in " << e.images
        << (e.images == 1 ? " image" : " images") << ", from " << e.first << " to " << e.last << " (" << why
        << ")\n";
  }
}

// Builds three parallel arrays (row, element place, raw word) that must stay in step, as the frame
// methods index them with the same k.
HealthCheck::HealthCheck(std::span<const int32_t> elements) {
  auto place = [&](int a, int b) -> int32_t { // a row's place among the elements, -1: none
    // With no elements given, place 0 serves as a dummy so that no pair is dropped.
    if (elements.empty()) return 0;
    // A pair may be stored in either orientation: for a = 5, b = 2 and 84 antennas the offsets
    // tried are 88, then 337. The binary search needs the elements in ascending order.
    for (const int32_t e : {(b - 1) * kAnt + (a - 1), (a - 1) * kAnt + (b - 1)}) {
      const auto it = std::lower_bound(elements.begin(), elements.end(), e);
      if (it != elements.end() && *it == e) return static_cast<int32_t>(it - elements.begin());
    }
    return -1;
  };
  auto addGroup = [&](int group, int size, auto pos, auto ant) {
    for (int p = 1; p <= size; ++p)
      for (int q = p + 1; q <= size; ++q) {
        const int j = classOf(std::abs(pos(p) - pos(q)));
        if (j < 0) continue;
        // The larger index becomes a in both groups, whatever the order of the antennas along the
        // arm.
        const int a = std::max(ant(p), ant(q)), b = std::min(ant(p), ant(q));
        const int32_t at = place(a, b);
        if (at < 0) continue;
        // Offsetting by group * NCV keeps equal spacings of the two groups in separate classes, so
        // each has its own median.
        rows_.push_back({static_cast<int16_t>(a), static_cast<int16_t>(b), static_cast<int16_t>(group * NCV + j)});
        rowElement_.push_back(at);
        rowWord_.push_back(rawlayout::kPairWord[static_cast<std::size_t>((b - 1) * kAnt + (a - 1))]);
      }
  };
  addGroup(0, NANTNS, [](int k) { return IPOSNS[static_cast<std::size_t>(k - 1)]; }, [](int k) { return k; });
  addGroup(1, NANTEW, [](int k) { return IPOSEW[static_cast<std::size_t>(k - 1)]; },
           [](int k) { return ewGroupToAntenna(k); });
  // The rows of each class together (a class's median is then one pass over them).
  std::vector<std::size_t> order(rows_.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return rows_[x].cls < rows_[y].cls; });
  auto permute = [&](auto& v) {
    auto copy = v;
    for (std::size_t k = 0; k < order.size(); ++k) v[k] = copy[order[k]];
  };
  permute(rows_);
  permute(rowElement_);
  permute(rowWord_);
  classStart_.fill(0);
  // Counts go one slot up so that the running sum below turns them into starts: classes of 3 and 2
  // rows give 0, 3, 5. An empty class gets equal start and end.
  for (const Row& r : rows_) ++classStart_[static_cast<std::size_t>(r.cls) + 1];
  for (std::size_t j = 1; j < classStart_.size(); ++j) classStart_[j] += classStart_[j - 1];
  sums_.resize(rows_.size());
  blockAmp_.resize(rows_.size());
  // The scratch serves medians over rows and over antennas, hence the larger of the two sizes.
  work_.resize(std::max<std::size_t>(rows_.size(), kAnt + 1));
  for (auto& v : perAntenna_) v.reserve(64);
}

void HealthCheck::start() {
  // The residual memory of judgeResidual() is left alone here, because it has to span blocks.
  std::fill(sums_.begin(), sums_.end(), Sums{});
  frames_ = 0;
}

template <class Words>
void HealthCheck::accountWith(const Words& words) {
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const auto [c, s] = words(k);
    // 64 bits are needed: two words of -32768 give 2147483648, one more than a signed 32-bit
    // integer holds.
    const int64_t sq = c * c + s * s;
    Sums& m = sums_[k];
    m.c += c;
    m.s += s;
    m.sq += sq;
    // Rounded to the nearest 1/256 word before summing, so the total does not depend on the order
    // of the frames. Words 3 and 4 add 1280, that is 5.
    m.amp += static_cast<int64_t>(256.0 * std::sqrt(static_cast<double>(sq)) + 0.5);
  }
  ++frames_;
}

void HealthCheck::addFrame(const WordMatrix& icorc, const WordMatrix& icors) {
  accountWith([&](std::size_t k) {
    return std::pair<int64_t, int64_t>{icorc(rows_[k].a, rows_[k].b), icors(rows_[k].a, rows_[k].b)};
  });
}

void HealthCheck::addRaw(const uint16_t* iraw) {
  accountWith([&](std::size_t k) {
    const auto w = static_cast<std::size_t>(rowWord_[k]);
    // The cast to a signed type restores the sign of the raw word: 65535 becomes -1.
    return std::pair<int64_t, int64_t>{static_cast<int16_t>(iraw[w]), static_cast<int16_t>(iraw[w + 1])};
  });
}

void HealthCheck::addElements(const int16_t* c, const int16_t* s) {
  accountWith([&](std::size_t k) {
    const auto q = static_cast<std::size_t>(rowElement_[k]);
    return std::pair<int64_t, int64_t>{c[q], s[q]};
  });
}

bool HealthCheck::inUse(const AntennaStatus& nantst, const Row& r) const {
  return nantst[static_cast<std::size_t>(r.a - 1)] != 1 && nantst[static_cast<std::size_t>(r.b - 1)] != 1;
}

const HealthResult& HealthCheck::judge(const AntennaStatus& nantst, const FitFigures& fit, float noise) {
  result_ = HealthResult{};
  result_.frames = frames_;
  if (frames_ < kMinFrames) return result_;
  result_.judged = true;
  const double n = frames_;
  for (std::size_t k = 0; k < rows_.size(); ++k)
    blockAmp_[k] = std::sqrt(static_cast<double>(sums_[k].c * sums_[k].c + sums_[k].s * sums_[k].s)) / n;
  // Only NaN differs from itself, so this takes a supplied noise, raised to the floor if smaller,
  // and otherwise measures it from the block.
  if (noise == noise) result_.noise = std::max(static_cast<float>(kNoiseFloor), noise);
  else estimateNoise(nantst);
  testAmplitude(nantst);
  testCoherence(nantst);
  testResidual(nantst, fit);
  return result_;
}

void HealthCheck::estimateNoise(const AntennaStatus& nantst) {
  const double n = frames_;
  std::size_t m = 0;
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    if (!inUse(nantst, rows_[k])) continue;
    // Example: cosines 1, 2, 3 with zero sines give a square sum of 14 and a scatter of (14 - 36 /
    // 3) / 2 = 1, hence a sigma of sqrt(1 / 2), about 0.71. Rounding can take the difference just
    // below zero, hence the clamp.
    const Sums& s = sums_[k];
    const double c = static_cast<double>(s.c), sn = static_cast<double>(s.s);
    // Scatter of the complex correlation about its block mean: 2 sigma^2 when noise alone.
    work_[m++] = std::max(0.0, (static_cast<double>(s.sq) - (c * c + sn * sn) / n) / (n - 1.0));
  }
  const double var = m > 0 ? median(work_, m) / 2.0 : 0.0;
  result_.noise = static_cast<float>(std::max(kNoiseFloor, std::sqrt(var)));
}

void HealthCheck::testAmplitude(const AntennaStatus& nantst) {
  // Worst first: an antenna failing is taken out of the classes' predictions and the
  // rest judged again without it, so that several dead do not drag healthy ones down.
  AntennaStatus status = nantst;
  // Each pass fails at most one antenna and marks it out of use in the local copy, so the loop
  // ends. A failed antenna keeps the ratio it had when taken out, and the later tests still see
  // the caller's status.
  for (;;) {
    predictAmplitudes(status);
    int worst = 0;
    for (std::size_t i = 0; i < perAntenna_.size(); ++i) {
      std::vector<double>& v = perAntenna_[i];
      if (status[i] == 1 || static_cast<int>(v.size()) < kMinRows) continue;
      AntennaHealth& h = result_.antenna[i];
      h.ratio = static_cast<float>(median(v, v.size()));
      if (h.ratio < kMinRatio && (worst == 0 || h.ratio < result_.antenna[static_cast<std::size_t>(worst - 1)].ratio))
        worst = static_cast<int>(i) + 1;
    }
    if (worst == 0) return;
    result_.antenna[static_cast<std::size_t>(worst - 1)].failed |= kFailAmplitude;
    status[static_cast<std::size_t>(worst - 1)] = 1;
  }
}

// Each antenna's ratios over its rows of the strong classes, the antennas of
// `status` 1 left out of the classes.
void HealthCheck::predictAmplitudes(const AntennaStatus& status) {
  std::array<double, 2 * NCV> classMedian{};
  for (int cls = 0; cls < 2 * NCV; ++cls) {
    std::size_t m = 0;
    for (std::size_t k = classStart_[static_cast<std::size_t>(cls)]; k < classStart_[static_cast<std::size_t>(cls) + 1]; ++k)
      if (inUse(status, rows_[k])) work_[m++] = blockAmp_[k];
    // Fewer than three rows make no prediction; the 0 makes the loop below skip the class.
    classMedian[static_cast<std::size_t>(cls)] = m >= 3 ? median(work_, m) : 0.0;
  }
  // With noise 2 and 16 frames the limit is 8 x 2 / 4 = 4. A class median of 6 then counts, and a
  // row of 1.2 in it gives a ratio of 0.2, below kMinRatio.
  const double strong = kStrongBlock * result_.noise / std::sqrt(static_cast<double>(frames_));
  for (auto& v : perAntenna_) v.clear();
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const Row& r = rows_[k];
    const double pred = classMedian[static_cast<std::size_t>(r.cls)];
    if (!inUse(status, r) || pred < strong || pred <= 0.0) continue;
    // The ratio goes to both antennas of the row; a bad partner spoils only one of a healthy
    // antenna's values, which the median tolerates.
    perAntenna_[static_cast<std::size_t>(r.a - 1)].push_back(blockAmp_[k] / pred);
    perAntenna_[static_cast<std::size_t>(r.b - 1)].push_back(blockAmp_[k] / pred);
  }
}

void HealthCheck::testCoherence(const AntennaStatus& nantst) {
  if (frames_ < kMinCoherenceFrames) return;
  const double n = frames_;
  const double strong = kStrongFrame * result_.noise;
  for (auto& v : perAntenna_) v.clear();
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    const Row& r = rows_[k];
    const double meanAmp = static_cast<double>(sums_[k].amp) / 256.0 / n;
    // The noise is at least the floor, so the limit is above zero and the division below never
    // meets a zero mean.
    if (!inUse(nantst, r) || meanAmp < strong) continue;
    // Three frames of (10, 0) and three of (0, 10) have a block mean of 7.07 against a mean
    // amplitude of 10: coherence 0.71, a failure.
    const double coh = blockAmp_[k] / meanAmp;
    perAntenna_[static_cast<std::size_t>(r.a - 1)].push_back(coh);
    perAntenna_[static_cast<std::size_t>(r.b - 1)].push_back(coh);
  }
  for (std::size_t i = 0; i < perAntenna_.size(); ++i) {
    std::vector<double>& v = perAntenna_[i];
    if (nantst[i] == 1 || static_cast<int>(v.size()) < kMinRows) continue;
    AntennaHealth& h = result_.antenna[i];
    h.coherence = static_cast<float>(median(v, v.size()));
    if (h.coherence < kMinCoherence) h.failed |= kFailCoherence;
  }
}

void HealthCheck::judgeResidual(const AntennaStatus& nantst, const FitFigures& fit, HealthResult& into, bool twice) {
  // A verdict skipped here leaves the residual memory as it was, so the next fit judged is
  // compared with the last one judged.
  if (!into.judged || into.anyUnhealthy()) return;
  // The swap lets testResidual(), which writes to result_, add to the caller's verdict; the second
  // swap puts the block's own result back.
  std::swap(result_, into);
  testResidual(nantst, fit);
  std::swap(result_, into);
  for (std::size_t i = 0; i < into.antenna.size(); ++i) {
    AntennaHealth& h = into.antenna[i];
    if (h.residualZ != h.residualZ) continue;  // not judged on this fit: its last verdict stands
    // Taken before the bit may be cleared, so the memory holds the test's raw outcome. With twice
    // set, a first failure is cleared but remembered, and a failure on the next fit judged stands.
    const bool failed = (h.failed & kFailResidual) != 0;
    if (twice && !residualBefore_[i]) h.failed &= ~kFailResidual;
    residualBefore_[i] = failed;
  }
  std::array<int, 2> worst{};  // per group, the failing antenna with the largest z
  auto z = [&](int a) { return into.antenna[static_cast<std::size_t>(a - 1)].residualZ; };
  for (int g = 0; g < 2; ++g)
    for (int a = 1; a <= kAnt; ++a)
      if (inGroup(g, a) && (into.antenna[static_cast<std::size_t>(a - 1)].failed & kFailResidual) &&
          (worst[static_cast<std::size_t>(g)] == 0 || z(a) > z(worst[static_cast<std::size_t>(g)])))
        worst[static_cast<std::size_t>(g)] = a;
  // Runs after the memory is updated, so an antenna cleared here for not being its group's worst
  // still counts as having failed.
  for (int a = 1; a <= kAnt; ++a)
    if (a != worst[0] && a != worst[1]) into.antenna[static_cast<std::size_t>(a - 1)].failed &= ~kFailResidual;
}

void HealthCheck::testResidual(const AntennaStatus& nantst, const FitFigures& fit) {
  for (int g = 0; g < 2; ++g) {
    const std::span<const float> f = fit[static_cast<std::size_t>(g)];
    if (f.size() < static_cast<std::size_t>(kAnt + 1)) continue;
    auto judged = [&](int a) { return inGroup(g, a) && nantst[static_cast<std::size_t>(a - 1)] != 1 && f[static_cast<std::size_t>(a)] >= 0.0f; };
    std::size_t m = 0;
    for (int a = 1; a <= kAnt; ++a)
      if (judged(a)) work_[m++] = f[static_cast<std::size_t>(a)];
    // A median and its spread from fewer than three antennas would say little, so the group is
    // passed over.
    if (m < 3) continue;
    const double med = median(work_, m);
    for (std::size_t k = 0; k < m; ++k) work_[k] = std::abs(work_[k] - med);
    // The small floor keeps sigma above zero when half or more of the residuals equal the median.
    const double sigma = std::max(1.4826 * median(work_, m), 1e-6 * med + 1e-12);
    for (int a = 1; a <= kAnt; ++a) {
      if (!judged(a)) continue;
      const double x = f[static_cast<std::size_t>(a)];
      AntennaHealth& h = result_.antenna[static_cast<std::size_t>(a - 1)];
      const auto z = static_cast<float>((x - med) / sigma);
      // Written as a negation so that a NaN is replaced by the first z; antenna 1, judged in both
      // groups, keeps the larger.
      if (!(h.residualZ >= z)) h.residualZ = z;
      // With median 1 and MAD 0.1, a residual of 5 has z near 27 but is under 6 times the median
      // and passes; 7 has z near 40 and fails.
      if (z > kResidualMads && x > kResidualRatio * med) h.failed |= kFailResidual;
    }
  }
}

} // namespace lum
