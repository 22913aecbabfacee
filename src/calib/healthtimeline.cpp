#include "calib/healthtimeline.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>

namespace lum {

namespace {

constexpr float kNoiseFloor = 0.3f;  // the words' rounding: the noise is never taken smaller

// Median of the first n values (reordered); the upper one of an even count.
float median(std::vector<float>& v, std::size_t n) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.begin() + static_cast<std::ptrdiff_t>(n));
  return v[n / 2];
}

// The worst antenna failing (lowest mean below `limit`) among those not out, with
// every antenna's verdict in `verdict` (0 not judged, 1 passes, 2 fails); 0: none fails.
int worstFailing(const std::array<float, kAnt>& sum, const std::array<int32_t, kAnt>& count,
                 const std::array<bool, kAnt>& out, double limit, std::array<uint8_t, kAnt>& verdict) {
  int worst = 0;
  float lowest = 0.0f;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    if (out[i]) continue;
    if (count[i] < HealthTimeline::kMinRows) {
      verdict[i] = 0;
      continue;
    }
    const float m = sum[i] / static_cast<float>(count[i]);
    verdict[i] = m < limit ? 2 : 1;
    if (m < limit && (worst == 0 || m < lowest)) {
      worst = static_cast<int>(i) + 1;
      lowest = m;
    }
  }
  return worst;
}

} // namespace

bool SpanHealth::any() const { return std::find(bad.begin(), bad.end(), true) != bad.end(); }

HealthTimeline::HealthTimeline(FrameReader& reader, const HealthCheck& check, const AntennaStatus& nantst)
    : reader_(reader), nantst_(nantst) {
  chooseRows(check);
  const std::size_t rows = rows_.size();
  work_.resize(rows);
  unitRe_.resize(rows);
  unitIm_.resize(rows);
  unitSize_.resize(rows);
  live_.resize(rows);
  for (const HealthCheck::Row& r : rows_) {
    rowA_.push_back(static_cast<uint8_t>(r.a - 1));
    rowB_.push_back(static_cast<uint8_t>(r.b - 1));
    rowInUse_.push_back(nantst_[static_cast<std::size_t>(r.a - 1)] != 1 && nantst_[static_cast<std::size_t>(r.b - 1)] != 1);
  }
}

// The rows of the check judged frame by frame: each antenna's kRowsPerAntenna of
// the shortest spacings (the strongest visibilities), in the check's class order.
void HealthTimeline::chooseRows(const HealthCheck& check) {
  const std::vector<HealthCheck::Row>& all = check.rows();
  std::vector<bool> keep(all.size(), false);
  std::vector<std::size_t> mine;
  for (int a = 1; a <= kAnt; ++a) {
    mine.clear();
    for (std::size_t k = 0; k < all.size(); ++k)
      if (all[k].a == a || all[k].b == a) mine.push_back(k);
    std::stable_sort(mine.begin(), mine.end(), [&](std::size_t x, std::size_t y) { return all[x].cls % NCV < all[y].cls % NCV; });
    for (std::size_t i = 0; i < mine.size() && i < kRowsPerAntenna; ++i) keep[mine[i]] = true;
  }
  classStart_.fill(0);
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (!keep[k]) continue;
    rows_.push_back(all[k]);
    rowWord_.push_back(check.rowWords()[k]);
    ++classStart_[static_cast<std::size_t>(all[k].cls) + 1];
  }
  for (std::size_t j = 1; j < classStart_.size(); ++j) classStart_[j] += classStart_[j - 1];
}

void HealthTimeline::reserveFor(int32_t frames) {
  if (frames <= cap_) return;
  // Grown (once for a run's windows): what was judged is judged again.
  cap_ = frames;
  frames_.assign(static_cast<std::size_t>(cap_), Frame{});
  values_.assign(static_cast<std::size_t>(cap_) * 3 * rows_.size(), 0.0f);
  judgedTo_ = INT32_MIN;
}

const HealthTimeline::Frame* HealthTimeline::find(int32_t f) const {
  const Frame& fr = frames_[static_cast<std::size_t>(((f % cap_) + cap_) % cap_)];
  return fr.number == f ? &fr : nullptr;
}

const float* HealthTimeline::values(const Frame& fr) const {
  return values_.data() + static_cast<std::size_t>(&fr - frames_.data()) * 3 * rows_.size();
}

void HealthTimeline::load(int32_t f) {
  Frame& fr = slot(f);
  if (fr.number == f) return;
  fr = Frame{};
  fr.number = f;
  try {
    fr.valid = reader_.rdfrm34Raw(f).present();
  } catch (const std::exception&) {
    fr.valid = false;  // beyond the data, or unreadable: the run itself says so where it reads it
  }
  if (!fr.valid) return;
  const uint16_t* iraw = reader_.words();
  const std::vector<int32_t>& rw = rowWord_;
  // Per row: the cosine and sine words, and their amplitude.
  float* out = const_cast<float*>(values(fr));
  const std::size_t n = rw.size();
  for (std::size_t k = 0; k < n; ++k) {
    const float c = static_cast<int16_t>(iraw[rw[k]]), si = static_cast<int16_t>(iraw[rw[k] + 1]);
    out[k] = c;
    out[n + k] = si;
    out[2 * n + k] = std::sqrt(c * c + si * si);
  }
}

void HealthTimeline::measureNoise(int32_t f) {
  Frame& fr = slot(f);
  const Frame* before = find(f - 1);
  const Frame* after = find(f + 1);
  fr.sigma = 0.0f;
  if (!fr.valid || before == nullptr || after == nullptr || !before->valid || !after->valid) return;
  const std::size_t n = rowInUse_.size();
  const float *z = values(fr), *zb = values(*before), *za = values(*after);
  // Every few rows are enough for a median's few percent (and cost a fraction of all).
  const std::size_t stride = std::max<std::size_t>(1, n / kNoiseRows);
  std::size_t m = 0;
  for (std::size_t k = 0; k < n; k += stride) {
    if (!rowInUse_[k]) continue;
    const float dc = za[k] - 2.0f * z[k] + zb[k], ds = za[n + k] - 2.0f * z[n + k] + zb[n + k];
    work_[m++] = dc * dc + ds * ds;
  }
  if (m == 0) return;
  // |second difference|^2 of noise alone: exponential of mean 12 sigma^2, median 12 ln 2 sigma^2.
  fr.sigma = std::max(kNoiseFloor, std::sqrt(median(work_, m) / (12.0f * std::log(2.0f))));
}

void HealthTimeline::judgeAmplitude(Frame& fr) {
  const std::vector<HealthCheck::Row>& rows = rows_;
  const float strong = static_cast<float>(kStrongFrame) * fr.sigma;
  const float* amp = values(fr) + 2 * rows.size();
  out_.fill(false);
  int worst = 0;
  for (;;) {
    markLive();
    stepSum_.fill(0.0f);
    stepRows_.fill(0);
    for (int cls = 0; cls < 2 * NCV; ++cls) {
      const std::size_t from = classStart_[static_cast<std::size_t>(cls)], to = classStart_[static_cast<std::size_t>(cls) + 1];
      // A class's prediction: made once, and again when the antenna taken out had a row in it.
      float& pred = classPred_[static_cast<std::size_t>(cls)];
      if (worst == 0 || classHas(cls, worst)) {
        // (from at most about kClassRows of its rows, evenly spread: as good a prediction)
        const std::size_t stride = std::max<std::size_t>(1, (to - from) / kClassRows);
        std::size_t m = 0;
        for (std::size_t k = from; k < to; k += stride)
          if (usable(k)) work_[m++] = amp[k];
        pred = m >= 3 ? median(work_, m) : 0.0f;
      }
      if (pred < strong || pred <= 0.0f) continue;
      for (std::size_t k = from; k < to; ++k) {
        if (!usable(k)) continue;
        const float ratio = amp[k] / pred;
        stepSum_[rowA_[k]] += ratio;
        ++stepRows_[rowA_[k]];
        stepSum_[rowB_[k]] += ratio;
        ++stepRows_[rowB_[k]];
      }
    }
    worst = worstFailing(stepSum_, stepRows_, out_, kMinRatio, fr.amp);
    if (worst == 0) break;
    out_[static_cast<std::size_t>(worst - 1)] = true;  // judged no more: the rest without it
  }
  for (std::size_t i = 0; i < out_.size(); ++i)
    if (out_[i]) fr.amp[i] = 2;
}

void HealthTimeline::markLive() {
  // Mostly none is out: the rows in use are the rows live.
  if (std::find(out_.begin(), out_.end(), true) == out_.end()) {
    usable_ = rowInUse_.data();
    return;
  }
  for (std::size_t k = 0; k < live_.size(); ++k) live_[k] = rowInUse_[k] & !out_[rowA_[k]] & !out_[rowB_[k]];
  usable_ = live_.data();
}

bool HealthTimeline::classHas(int cls, int antenna) const {
  for (std::size_t k = classStart_[static_cast<std::size_t>(cls)]; k < classStart_[static_cast<std::size_t>(cls) + 1]; ++k)
    if (rowA_[k] == antenna - 1 || rowB_[k] == antenna - 1) return true;
  return false;
}

void HealthTimeline::judgeStep(const Frame& before, Frame& fr, std::array<uint8_t, kAnt>& verdict) {
  const std::vector<HealthCheck::Row>& rows = rows_;
  const std::size_t n = rows.size();
  const float strong = static_cast<float>(kStrongStep) * fr.sigma;
  const float *z = values(fr), *z0 = values(before);
  // (the real and imaginary parts in arrays of their own)
  const float *zc = z, *zs = z + n, *za = z + 2 * n, *wc = z0, *ws = z0 + n, *wa = z0 + 2 * n;
  float *re = unitRe_.data(), *im = unitIm_.data(), *sz = unitSize_.data();
  for (std::size_t k = 0; k < n; ++k) {
    // The row's step z conj z0 over its size |z| |z0| (0: the row too weak to take part).
    const bool use = (za[k] >= strong) & (wa[k] >= strong);
    const float size = use ? za[k] * wa[k] : 0.0f;
    const float r = zc[k] * wc[k] + zs[k] * ws[k], i = zs[k] * wc[k] - zc[k] * ws[k];
    sz[k] = size;
    re[k] = use ? r / size : 0.0f;
    im[k] = use ? i / size : 0.0f;
  }
  // Antennas failing in amplitude are not judged here, nor are they part of a class's phase step.
  for (std::size_t i = 0; i < out_.size(); ++i) out_[i] = fr.amp[i] == 2;
  const std::array<bool, kAnt> dead = out_;
  const float minWeight = static_cast<float>(kStepSnr * kStepSnr) * fr.sigma * fr.sigma;
  for (;;) {
    markLive();
    stepSum_.fill({});
    stepWeight_.fill(0.0f);
    stepRows_.fill(0);
    for (int cls = 0; cls < 2 * NCV; ++cls)
      addClassSteps(classStart_[static_cast<std::size_t>(cls)], classStart_[static_cast<std::size_t>(cls) + 1]);
    // Judged only where its rows together measure the step to a few degrees.
    for (std::size_t i = 0; i < out_.size(); ++i)
      if (stepWeight_[i] < minWeight) stepRows_[i] = 0;
      else stepSum_[i] *= static_cast<float>(stepRows_[i]) / stepWeight_[i];  // the sum over the weights
    const int worst = worstFailing(stepSum_, stepRows_, out_, kMinStep, verdict);
    if (worst == 0) break;
    out_[static_cast<std::size_t>(worst - 1)] = true;
  }
  for (std::size_t i = 0; i < out_.size(); ++i)
    if (out_[i]) verdict[i] = dead[i] ? 0 : 2;
}

// The steps of a class's rows from..to (its rows together), each turned by the step
// of the class's other rows, added to their antennas' sums.
void HealthTimeline::addClassSteps(std::size_t from, std::size_t to) {
  const float *re = unitRe_.data(), *im = unitIm_.data(), *sz = unitSize_.data();
  float sumRe = 0.0f, sumIm = 0.0f;
  for (std::size_t k = from; k < to; ++k)
    if (sz[k] > 0.0f && usable(k)) sumRe += re[k], sumIm += im[k];
  for (std::size_t k = from; k < to; ++k) {
    const float size = sz[k];
    if (size <= 0.0f || !usable(k)) continue;
    const float restRe = sumRe - re[k], restIm = sumIm - im[k];
    const float rest2 = restRe * restRe + restIm * restIm;
    if (rest2 < 1.0f) continue;  // no other row of the class to compare with
    const float q = size * (re[k] * restRe + im[k] * restIm) / std::sqrt(rest2);
    const uint8_t a = rowA_[k], b = rowB_[k];
    stepSum_[a] += q;
    stepWeight_[a] += size;
    ++stepRows_[a];
    stepSum_[b] += q;
    stepWeight_[b] += size;
    ++stepRows_[b];
  }
}

// The phase from two frames before: judged only near a step that failed (f - 1 to f
// or f - 2 to f - 1); elsewhere it holds where both steps between held.
void HealthTimeline::judgeStepOverTwo(const Frame* b1, const Frame* b2, Frame& fr) {
  if (b2 == nullptr || !b2->valid) return;
  const bool near = b1 != nullptr && (std::find(fr.step.begin(), fr.step.end(), uint8_t{2}) != fr.step.end() ||
                                      std::find(b1->step.begin(), b1->step.end(), uint8_t{2}) != b1->step.end());
  if (near) {
    judgeStep(*b2, fr, fr.step2);
    return;
  }
  for (std::size_t i = 0; i < fr.step2.size(); ++i)
    fr.step2[i] = b1 != nullptr && fr.step[i] == 1 && b1->step[i] == 1 ? 1 : 0;
}

// Frame f's failures: its amplitude test, and its phase, which holds when it agrees
// with the two frames before it or with the two after it.
void HealthTimeline::combine(int32_t f) {
  Frame& fr = slot(f);
  if (fr.combined) return;
  const Frame* a1 = find(f + 1);
  const Frame* a2 = find(f + 2);
  // (the frames after it are judged once: with both there, the verdict is final)
  fr.combined = a1 != nullptr && a1->judged && a2 != nullptr && a2->judged;
  for (std::size_t i = 0; i < fr.fail.size(); ++i) {
    const uint8_t b1 = fr.step[i], b2 = fr.step2[i];
    const uint8_t n1 = a1 != nullptr ? a1->step[i] : uint8_t{0}, n2 = a2 != nullptr ? a2->step2[i] : uint8_t{0};
    const bool judged = (b1 != 0 && b2 != 0) || (n1 != 0 && n2 != 0);
    const bool holds = (b1 == 1 && b2 == 1) || (n1 == 1 && n2 == 1);
    fr.fail[i] = static_cast<uint8_t>((fr.amp[i] == 2 ? kFailAmplitude : 0) | (judged && !holds ? kFailCoherence : 0));
  }
  fr.anyFail = std::find_if(fr.fail.begin(), fr.fail.end(), [](uint8_t b) { return b != 0; }) != fr.fail.end();
}

uint8_t HealthTimeline::failsAt(int32_t g, std::size_t a) const {
  const Frame* fr = find(g);
  return fr != nullptr && g <= judgedTo_ ? fr->fail[a] : uint8_t{0};
}

// Failing frames with gaps of up to kMaxGap frames between them closed (an unlocked
// phase agrees with its neighbours now and then by chance).
bool HealthTimeline::closedAt(int32_t f, std::size_t a) const {
  if (failsAt(f, a) != 0) return true;
  bool before = false, after = false;
  for (int32_t d = 1; d <= kMaxGap; ++d) {
    before = before || failsAt(f - d, a) != 0;
    after = after || failsAt(f + d, a) != 0;
  }
  return before && after;
}

// Whether any antenna fails in a frame a verdict on frame f looks at.
bool HealthTimeline::failsNear(int32_t f) const {
  for (int32_t g = f - kMinRun + 1 - kMaxGap; g <= f + kMinRun - 1 + kMaxGap; ++g) {
    const Frame* fr = find(g);
    if (fr != nullptr && g <= judgedTo_ && fr->anyFail) return true;
  }
  return false;
}

bool HealthTimeline::badAt(int32_t f, std::size_t a) const {
  if (!closedAt(f, a)) return false;
  int run = 1;
  for (int32_t g = f - 1; g > f - kMinRun && closedAt(g, a); --g) ++run;
  for (int32_t g = f + 1; g < f + kMinRun && closedAt(g, a); ++g) ++run;
  return run >= kMinRun;
}

// The tests of the frame a span's verdict needs, each frame's once.
void HealthTimeline::judgeFrames(int32_t lo, int32_t hi) {
  for (int32_t f = lo; f <= hi; ++f) load(f);
  for (int32_t f = lo + 2; f <= hi - 1; ++f) {
    Frame& fr = slot(f);
    if (fr.judged) continue;
    fr.judged = true;
    measureNoise(f);
    if (fr.sigma <= 0.0f) continue;
    judgeAmplitude(fr);
    const Frame* b1 = find(f - 1);
    const Frame* b2 = find(f - 2);
    if (b1 != nullptr && b1->valid) judgeStep(*b1, fr, fr.step);
    judgeStepOverTwo(b1, b2, fr);
  }
  for (int32_t f = lo + 2; f <= hi - 3; ++f) combine(f);
  judgedTo_ = std::max(judgedTo_, hi - 3);
}

// Per antenna the failures of frames lo..hi together.
std::array<uint8_t, kAnt> HealthTimeline::failingWithin(int32_t lo, int32_t hi) const {
  std::array<uint8_t, kAnt> any{};
  for (int32_t g = lo; g <= hi; ++g) {
    const Frame* fr = find(g);
    if (fr == nullptr || g > judgedTo_ || !fr->anyFail) continue;
    for (std::size_t a = 0; a < any.size(); ++a) any[a] |= fr->fail[a];
  }
  return any;
}

const SpanHealth& HealthTimeline::span(int32_t first, int32_t last) {
  reserveFor(last - first + 1 + 2 * kMargin + 1);
  judgeFrames(first - kMargin, last + kMargin);
  result_ = SpanHealth{};
  const std::array<uint8_t, kAnt> failing = failingWithin(first - kMaxGap, last + kMaxGap);
  double noise = 0;
  int counted = 0;
  for (int32_t f = first; f <= last; ++f) {
    const Frame& fr = slot(f);
    if (fr.sigma > 0.0f) noise += fr.sigma, ++counted;
    const bool quiet = !failsNear(f);
    for (std::size_t a = 0; a < fr.fail.size(); ++a) {
      if (fr.amp[a] != 0 || fr.step[a] != 0) result_.judged[a] = true;
      // (bad in frame f needs a failure within kMaxGap of it)
      if (quiet || failing[a] == 0 || !badAt(f, a)) continue;
      if (!result_.bad[a]) result_.firstBad[a] = f;
      result_.bad[a] = true;
      result_.lastBad[a] = f;
      result_.failed[a] |= fr.fail[a];
    }
  }
  if (counted > 0) result_.noise = static_cast<float>(noise / counted);
  return result_;
}

bool HealthTimeline::badBesides(int32_t f, const std::array<bool, kAnt>& left) const {
  if (cap_ == 0 || find(f) == nullptr || !failsNear(f)) return false;
  for (std::size_t a = 0; a < left.size(); ++a)
    if (!left[a] && badAt(f, a)) return true;
  return false;
}

} // namespace lum
