#include "synthesis/windowsums.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lum {

namespace {

// sum[j] += x[j], j < n (vectorised).
void addSums(float* __restrict sum, const float* __restrict x, int n) {
  for (int j = 0; j < n; ++j) sum[j] += x[j];
}

} // namespace

void WindowSums::start() {
  suma_.fill(0.0f);
  sumb_.fill(0.0f);
  std::fill_n(pairSum_.begin(), 2 * live_.size(), 0.0f);
  planSumC_.fill(0.0f);
  planSumS_.fill(0.0f);
}

void WindowSums::addCorrected(const kernels::GainWork& g) {
  addSums(planSumC_.data(), g.re.data(), kernels::kVisited);
  addSums(planSumS_.data(), g.im.data(), kernels::kVisited);
}

// pairSum[2j], pairSum[2j + 1] += the cosine and sine word of live pair j, as floats;
// two pairs at a time (the two words of a pair are neighbours in the frame).
void WindowSums::addPairWords(const uint16_t* iraw) {
  float* __restrict sums = pairSum_.data();
  const uvcells::RawPlacement* live = live_.data();
  const int n = static_cast<int>(live_.size());
  int j = 0;
#if defined(__SSE2__)
  for (; j + 2 <= n; j += 2) {
    int32_t w0, w1;
    std::memcpy(&w0, iraw + live[j].word, sizeof w0);
    std::memcpy(&w1, iraw + live[j + 1].word, sizeof w1);
    // c0 s0 c1 s1 as 16-bit words, each doubled into a 32-bit lane and sign-extended.
    const __m128i words = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w0), _mm_cvtsi32_si128(w1));
    const __m128i wide = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
    float* s = sums + 2 * j;
    _mm_storeu_ps(s, _mm_add_ps(_mm_loadu_ps(s), _mm_cvtepi32_ps(wide)));
  }
#endif
  for (; j < n; ++j) {
    sums[2 * j] += static_cast<float>(static_cast<int16_t>(iraw[live[j].word]));
    sums[2 * j + 1] += static_cast<float>(static_cast<int16_t>(iraw[live[j].word + 1]));
  }
}

void WindowSums::clear(std::span<const uint16_t> places, std::span<const uint16_t> pairs) {
  for (const uint16_t j : places) planSumC_[j] = planSumS_[j] = 0.0f;
  for (const uint16_t q : pairs) pairSum_[2 * q] = pairSum_[2 * q + 1] = 0.0f;
}

void WindowSums::deliver(bool corrected, float n, UvGrid& a, UvGrid& b) {
  if (corrected) spreadPlanSums();
  else spreadPairSums();
  const auto& cells = uvcells::cells();
  float* ma = a.v.data();
  float* mb = b.v.data();
  for (int j = 0; j < uvcells::kCells; ++j) {
    ma[cells[j]] = suma_[j] / n;
    mb[cells[j]] = sumb_[j] / n;
  }
}

// The pairs' sums onto the compact grid: the cell receives the cosine and sine sums,
// the opposite cell the cosine sum and the negated sine sum (0 - s: summing the
// negated words gives +0, never -0, where they cancel or are all 0). The cells of
// pairs out of use, and the origin, keep the 0 they start the window with.
void WindowSums::spreadPairSums() {
  for (std::size_t j = 0; j < live_.size(); ++j) {
    const uvcells::RawPlacement& p = live_[j];
    suma_[p.cell] = suma_[p.opp] = pairSum_[2 * j];
    sumb_[p.cell] = pairSum_[2 * j + 1];
    sumb_[p.opp] = 0.0f - pairSum_[2 * j + 1];
  }
}

// The corrected sums in the plan's order onto the compact grid: a cell receives its
// sums, its opposite the cosine sum and the negated sine sum (0 - s, as for the pairs;
// where cell and opposite are one, the origin, the conjugate wins).
void WindowSums::spreadPlanSums() {
  for (int j = 0; j < kernels::kVisited; ++j) {
    suma_[plan_.cell[j]] = planSumC_[j];
    sumb_[plan_.cell[j]] = planSumS_[j];
    suma_[plan_.opp[j]] = planSumC_[j];
    sumb_[plan_.opp[j]] = 0.0f - planSumS_[j];
  }
}

} // namespace lum
