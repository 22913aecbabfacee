#include "lightcurve/lightcurve.h"

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "rawdata/rawlayout.h"
#include "rawdata/tables.h"

namespace lum {

namespace {

// Days since 1970-01-01 of a Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2);
}

constexpr int64_t kMjdOfEpoch = 40587;  // MJD of 1970-01-01
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

double jstToMjd(int32_t yyyymmdd, int32_t hhmmssmmm) {
  const int64_t days = daysFromCivil(yyyymmdd / 10000, (yyyymmdd / 100) % 100, yyyymmdd % 100);
  const int32_t ms = hhmmssmmm / 10000000 * 3600000 + (hhmmssmmm / 100000) % 100 * 60000 + hhmmssmmm % 100000;
  return double(days + kMjdOfEpoch) + (double(ms) - 9.0 * 3600000.0) / 86400000.0;
}

std::string mjdToIso(double mjd) {
  const int64_t ms = std::llround(mjd * 86400000.0);
  const int64_t day = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  const int64_t inDay = ms - day * 86400000;
  int64_t y = 0, m = 0, d = 0;
  civilFromDays(day - kMjdOfEpoch, y, m, d);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld", (long long)y, (long long)m,
                (long long)d, (long long)(inDay / 3600000), (long long)(inDay / 60000 % 60),
                (long long)(inDay / 1000 % 60), (long long)(inDay % 1000));
  return buf;
}

LightCurveMaker::LightCurveMaker(FrameReader& reader, const AntennaStatus& nantst, bool event, CurveSettings s)
    : reader_(reader), nantst_(nantst), event_(event), settings_(s) {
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
  const auto b = static_cast<std::size_t>(settings_.block);
  blockAmp_.resize(b * rawlayout::kPairs);
  blockLevel_.resize(b * kAnt);
  blockRows_.reserve(b);
  weight_.resize(rawlayout::kPairs);
  blockSlot_.reserve(b);
}

namespace {

// |C + iS| of every pair of a frame's words, times the pair's mask (AVX2 where the
// processor has it).
__attribute__((target_clones("avx2", "default")))
void pairAmplitudes(const uint16_t* __restrict words, const float* __restrict mask, float* __restrict amp) {
  const uint16_t* w = words + rawlayout::kLevelWords;
  for (int k = 0; k < rawlayout::kPairs; ++k) {
    const auto c = static_cast<float>(static_cast<int16_t>(w[2 * k]));
    const auto s = static_cast<float>(static_cast<int16_t>(w[2 * k + 1]));
    amp[k] = std::sqrt(c * c + s * s) * mask[k];
  }
}

// In eight lanes, so that the sum is a vector loop.
__attribute__((target_clones("avx2", "default")))
float dot(const float* __restrict a, const float* __restrict b, int n) {
  std::array<float, 8> lane{};
  int j = 0;
  for (; j + 8 <= n; j += 8)
    for (int l = 0; l < 8; ++l) lane[std::size_t(l)] += a[j + l] * b[j + l];
  float s = 0;
  for (; j < n; ++j) s += a[j] * b[j];
  for (float x : lane) s += x;
  return s;
}

} // namespace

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

// One frame read into the block: its words kept when it is good.
void LightCurveMaker::take(int32_t frame) {
  if (blockRows_.empty()) {
    health_.start();
    blockPresent_ = 0;
    blockSlot_.clear();
  }
  CurveRow r;
  r.frame = frame;
  const FrameStamp& st = reader_.rdfrm34Raw(frame);
  if (!st.present()) r.status = kCurveAbsent;
  else {
    if (decodeTimeStamp(st.frmhd).bad) r.status |= kCurveBadStamp;
    if (reader_.recordedFrame() != frame) r.status |= kCurveWrongFrame;
  }
  int32_t slot = -1;
  if (r.status == kCurveGood) {
    r.mjd = jstToMjd(st.ndjst, st.msjst);
    slot = blockPresent_++;
    pairAmplitudes(reader_.words(), longMask_.data(), blockAmp_.data() + std::size_t(slot) * rawlayout::kPairs);
    std::memcpy(blockLevel_.data() + std::size_t(slot) * kAnt, reader_.words(), kAnt * sizeof(uint16_t));
    // The check needs no more than every kHealthStride-th good frame of a block.
    if (settings_.health && slot % kHealthStride == 0) health_.addRaw(reader_.words(), 1);
  }
  blockRows_.push_back(r);
  blockSlot_.push_back(slot);
}

// The block judged, and each good frame measured with the antennas found healthy.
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
  for (std::size_t k = 0; k < blockRows_.size(); ++k) {
    CurveRow& r = blockRows_[k];
    if (blockSlot_[k] >= 0) measure(std::size_t(blockSlot_[k]), use, r);
    else r.corrFlux = r.totalPower = kNaN;
    rows.push_back(r);
  }
  blockRows_.clear();
}

void LightCurveMaker::measure(std::size_t slot, const std::array<bool, kAnt + 1>& use, CurveRow& r) {
  const uint16_t* levels = blockLevel_.data() + slot * kAnt;
  double power = 0;
  bool stale = use != weightUse_;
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
  r.corrFlux = r.pairs > 0 ? dot(blockAmp_.data() + slot * rawlayout::kPairs, weight_.data(), rawlayout::kPairs) /
                                 static_cast<float>(r.pairs)
                           : kNaN;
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
