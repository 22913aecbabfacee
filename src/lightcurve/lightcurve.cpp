#include "lightcurve/lightcurve.h"

#include <fitsio.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/civiltime.h"
#include "rawdata/rawlayout.h"
#include "rawdata/tables.h"

namespace lum {

namespace {

constexpr int64_t kMjdOfEpoch = 40587;  // MJD of 1970-01-01
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

// The sum over the pairs of |C + iS| times the pair's weight, from a frame's words
// as read: the plain loop, and eight pairs at a time where the processor has AVX2
// (C^2 + S^2 exactly in 32 bits from the interleaved words: only two words of
// -32768 reach 2^31, which is then taken as such).
float weightedPairAmplitudes(const uint16_t* words, const float* weight) {
  const uint16_t* w = words + rawlayout::kLevelWords;
  float sum = 0;
  for (int k = 0; k < rawlayout::kPairs; ++k) {
    const auto c = static_cast<float>(static_cast<int16_t>(w[2 * k]));
    const auto s = static_cast<float>(static_cast<int16_t>(w[2 * k + 1]));
    sum += std::sqrt(c * c + s * s) * weight[k];
  }
  return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float weightedPairAmplitudesAvx2(const uint16_t* words, const float* weight) {
  const uint16_t* w = words + rawlayout::kLevelWords;
  __m256 acc = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(2147483648.0f);
  int k = 0;
  for (; k + 8 <= rawlayout::kPairs; k += 8) {
    const __m256i cs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * k));
    __m256 sq = _mm256_cvtepi32_ps(_mm256_madd_epi16(cs, cs));
    sq = _mm256_blendv_ps(sq, top, sq);  // the one sum that wraps to negative
    acc = _mm256_fmadd_ps(_mm256_sqrt_ps(sq), _mm256_loadu_ps(weight + k), acc);
  }
  alignas(32) std::array<float, 8> lane{};
  _mm256_store_ps(lane.data(), acc);
  float sum = 0;
  for (float x : lane) sum += x;
  for (; k < rawlayout::kPairs; ++k) {
    const auto c = static_cast<float>(static_cast<int16_t>(w[2 * k]));
    const auto s = static_cast<float>(static_cast<int16_t>(w[2 * k + 1]));
    sum += std::sqrt(c * c + s * s) * weight[k];
  }
  return sum;
}
#endif

double jstToMjd(int32_t yyyymmdd, int32_t hhmmssmmm) {
  const int64_t days = daysFromCivil(yyyymmdd / 10000, (yyyymmdd / 100) % 100, yyyymmdd % 100);
  const int32_t ms = hhmmssmmm / 10000000 * 3600000 + (hhmmssmmm / 100000) % 100 * 60000 + hhmmssmmm % 100000;
  return double(days + kMjdOfEpoch) + (double(ms) - 9.0 * 3600000.0) / 86400000.0;
}

std::string mjdToIso(double mjd) {
  return isoFromMs(std::llround((mjd - double(kMjdOfEpoch)) * 86400000.0));
}

namespace {

LightCurveMaker::PairSum pairSumForThisProcessor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return weightedPairAmplitudesAvx2;
#endif
  return weightedPairAmplitudes;
}

} // namespace

LightCurveMaker::LightCurveMaker(FrameReader& reader, const AntennaStatus& nantst, bool event, CurveSettings s)
    : reader_(reader), nantst_(nantst), event_(event), settings_(s), pairSum_(pairSumForThisProcessor()) {
  if (settings_.block <= 0) settings_.block = event ? kBlockEvent : kBlockSeries;
  longMask_.resize(rawlayout::kPairs);
  for (int k = 0; k < rawlayout::kPairs; ++k) {
    const int lower = rawlayout::kPairDest[static_cast<std::size_t>(k)].lower;
    const auto c = static_cast<int16_t>(lower / kAnt + 1), r = static_cast<int16_t>(lower % kAnt + 1);
    const double du = antennaX(r) - antennaX(c), dv = antennaY(r) - antennaY(c);
    longMask_[std::size_t(k)] = std::sqrt(du * du + dv * dv) > kMinSpacing ? 1.0f : 0.0f;
    Segment* last = segments_.empty() ? nullptr : &segments_.back();
    if (last != nullptr && last->c == c && last->r0 + last->len == r) ++last->len;
    else segments_.push_back({k, 1, c, r});
  }
  blockRows_.reserve(static_cast<std::size_t>(settings_.block));
  weight_.resize(rawlayout::kPairs);
  for (int a = 1; a <= kAnt; ++a) blockUse_[std::size_t(a)] = nantst_[std::size_t(a - 1)] != 1;
}

void LightCurveMaker::read(int32_t first, int32_t last, std::vector<CurveRow>& rows) {
  const std::size_t from = rows.size();
  rows.reserve(rows.size() + static_cast<std::size_t>(std::max(0, last - first + 1)));
  for (int32_t f = first; f <= last; ++f) {
    take(f);
    if (static_cast<int>(blockRows_.size()) == settings_.block) finishBlock(rows);
  }
  finishBlock(rows);
  timeAbsentFrames(rows, from);
}

// One frame read and, when good, measured with the antennas in use of the block
// before (the check of this block may still leave one out: finishBlock).
void LightCurveMaker::take(int32_t frame) {
  if (blockRows_.empty()) {
    health_.start();
    blockPresent_ = 0;
  }
  CurveRow r;
  r.frame = frame;
  const FrameStamp& st = reader_.rdfrm34Raw(frame);
  if (!st.present()) r.status = kCurveAbsent;
  else {
    if (decodeTimeStamp(st.frmhd).bad) r.status |= kCurveBadStamp;
    if (reader_.recordedFrame() != frame) r.status |= kCurveWrongFrame;
  }
  if (r.status == kCurveGood) {
    r.mjd = jstToMjd(st.ndjst, st.msjst);
    measure(reader_.words(), blockUse_, r);
    // The check needs no more than every kHealthStride-th good frame of a block.
    if (settings_.health && blockPresent_ % kHealthStride == 0) health_.addRaw(reader_.words());
    ++blockPresent_;
  } else {
    r.corrFlux = r.totalPower = kNaN;
  }
  blockRows_.push_back(r);
}

// The block judged; when the antennas found healthy are not those its frames were
// measured with, its good frames are read again and measured with them.
void LightCurveMaker::finishBlock(std::vector<CurveRow>& rows) {
  if (blockRows_.empty()) return;
  std::array<bool, kAnt + 1> use{};
  const HealthResult* verdict = settings_.health && blockPresent_ > 0 ? &health_.judge(nantst_) : nullptr;
  for (int a = 1; a <= kAnt; ++a) {
    use[std::size_t(a)] = nantst_[std::size_t(a - 1)] != 1;
    if (verdict != nullptr && use[std::size_t(a)] && verdict->unhealthy(a)) {
      use[std::size_t(a)] = false;
      leftOut_[std::size_t(a - 1)] += blockPresent_;
    }
  }
  if (use != blockUse_) {
    for (CurveRow& r : blockRows_)
      if (r.status == kCurveGood) {
        reader_.rdfrm34Raw(r.frame);
        measure(reader_.words(), use, r);
      }
    blockUse_ = use;
  }
  rows.insert(rows.end(), blockRows_.begin(), blockRows_.end());
  blockRows_.clear();
}

void LightCurveMaker::measure(const uint16_t* words, const std::array<bool, kAnt + 1>& use, CurveRow& r) {
  const uint16_t* levels = words;  // words 1..84
  double power = 0;
  bool stale = use != weightUse_;
  r.antennas = 0;
  r.status &= static_cast<uint8_t>(~kCurveNoAntennas);
  for (int a = 1; a <= kAnt; ++a) {
    const auto level = static_cast<float>(levels[a - 1]);
    if (!use[std::size_t(a)] || !(level > 0)) {
      stale = stale || weightLevel_[std::size_t(a)] != 0;
      continue;
    }
    power += level;
    ++r.antennas;
    const float ref = weightLevel_[std::size_t(a)];
    stale = stale || !(std::fabs(level - ref) <= kLevelTolerance * ref);
  }
  if (stale) setWeights(levels, use);
  r.pairs = weightPairs_;
  r.totalPower = r.antennas > 0 ? static_cast<float>(power / r.antennas) : kNaN;
  r.corrFlux = r.pairs > 0 ? pairSum_(words, weight_.data()) / static_cast<float>(r.pairs) : kNaN;
  if (r.pairs == 0) r.status |= kCurveNoAntennas;
}

// The pairs' weights L0 / sqrt(L_a L_b) for the antennas in use with a level word
// (0 for the others and the short pairs), from the level words of one frame; they
// hold while no level moves by more than kLevelTolerance.
void LightCurveMaker::setWeights(const uint16_t* levels, const std::array<bool, kAnt + 1>& use) {
  std::array<float, kAnt + 1> norm{};
  weightLevel_.fill(0.0f);
  for (int a = 1; a <= kAnt; ++a) {
    const auto level = static_cast<float>(levels[a - 1]);
    if (!use[std::size_t(a)] || !(level > 0)) continue;
    norm[std::size_t(a)] = std::sqrt(static_cast<float>(kUnitLevel) / level);
    weightLevel_[std::size_t(a)] = level;
  }
  int32_t n = 0;
  for (const Segment& g : segments_)
    for (int j = 0; j < g.len; ++j) {
      const std::size_t k = std::size_t(g.k0 + j);
      weight_[k] = longMask_[k] * norm[std::size_t(g.c)] * norm[std::size_t(g.r0 + j)];
      n += weight_[k] > 0 ? 1 : 0;
    }
  weightUse_ = use;
  weightPairs_ = n;
}

// The frames without a time of their own get the frame rule's time from the
// nearest good frame (before them, else after them).
void LightCurveMaker::timeAbsentFrames(std::vector<CurveRow>& rows, std::size_t from) const {
  const double dtDays = frameSeconds() / 86400.0;
  const CurveRow* good = nullptr;
  for (std::size_t k = from; k < rows.size(); ++k) {
    const bool own = (rows[k].status & ~kCurveNoAntennas) == 0;
    if (own) good = &rows[k];
    else if (good != nullptr) rows[k].mjd = good->mjd + (rows[k].frame - good->frame) * dtDays;
  }
  good = nullptr;
  for (std::size_t k = rows.size(); k-- > from;) {
    const bool own = (rows[k].status & ~kCurveNoAntennas) == 0;
    if (own) good = &rows[k];
    else if (rows[k].mjd == 0 && good != nullptr) rows[k].mjd = good->mjd + (rows[k].frame - good->frame) * dtDays;
  }
}

} // namespace lum
