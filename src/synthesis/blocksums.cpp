/*
 * Keeps running sums of selected correlator words over a sliding window of frames. When
 * integrate() is asked for a window that continues the last one, it subtracts the frames that
 * leave and reads only those that enter; otherwise it sums afresh. A ring with one slot per frame
 * of the window keeps the words, so account() takes out exactly what it once added, and
 * addFrames() hands the same slots to a health check.
 */
#include "synthesis/blocksums.h"

#include <algorithm>

#include "rawdata/rawlayout.h"

namespace lum {

namespace {

// sum[q] += words[q] and sum[q] -= words[q], q < n (vectorised).
void addWords(int32_t* __restrict sum, const int16_t* __restrict words, std::size_t n) {
  for (std::size_t q = 0; q < n; ++q) sum[q] += words[q];
}
void subtractWords(int32_t* __restrict sum, const int16_t* __restrict words, std::size_t n) {
  for (std::size_t q = 0; q < n; ++q) sum[q] -= words[q];
}

} // namespace

BlockSums::BlockSums(FrameReader& reader, std::span<const int32_t> elems)
    : reader_(reader), sumc_(elems.size(), 0), sums_(elems.size(), 0) {
  // The frame's words of those elements (none for the diagonal, which holds 0).
  for (const int32_t e : elems) elemWord_.push_back(rawlayout::kPairWord[e]);
}

std::size_t BlockSums::slotOf(int32_t f) const {
  // In C++ -1 % 10 is -1; adding n_ turns it into slot 9, so negative frame numbers index the ring
  // too.
  return static_cast<std::size_t>(((f % n_) + n_) % n_);
}

void BlockSums::account(int32_t f, int sign) {
  const std::size_t k = slotOf(f);
  if (!ringValid_[k]) return;
  const std::size_t ne = elemWord_.size();
  const int16_t* c = ringc_.data() + k * ne;
  const int16_t* s = rings_.data() + k * ne;
  if (sign > 0) {
    addWords(sumc_.data(), c, ne);
    addWords(sums_.data(), s, ne);
  } else {
    subtractWords(sumc_.data(), c, ne);
    subtractWords(sums_.data(), s, ne);
  }
  valid_ += sign;
}

void BlockSums::read(int32_t f) {
  const std::size_t k = slotOf(f);
  // An absent frame leaves old words in its slot; the cleared flag keeps account() and addFrames()
  // off them.
  ringValid_[k] = reader_.rdfrm34Raw(f).present();
  if (!ringValid_[k]) return;
  const uint16_t* iraw = reader_.words();
  const std::size_t ne = elemWord_.size();
  for (std::size_t q = 0; q < ne; ++q) {
    const int32_t word = elemWord_[q];
    ringc_[k * ne + q] = word < 0 ? int16_t{0} : static_cast<int16_t>(iraw[word]);
    rings_[k * ne + q] = word < 0 ? int16_t{0} : static_cast<int16_t>(iraw[word + 1]);
  }
}

int32_t BlockSums::integrate(int32_t first, int32_t last, int32_t n) {
  const bool continues = active_ && n_ == n && first > first_ && first <= last_ && last - first == n - 1;
  active_ = false;  // until the sums are complete again (a read may throw)
  if (continues) {
    while (last_ < last) {  // the oldest frame leaves, the next one enters
      // Frame f + n_ shares the slot of frame f, so the old words must be subtracted before read()
      // overwrites them. Going from 1..10 to 3..12 reads just frames 11 and 12.
      account(first_++, -1);
      read(++last_);
      account(last_, 1);
    }
  } else {
    if (n_ != n) {
      const std::size_t ne = elemWord_.size();
      ringc_.assign(static_cast<std::size_t>(n) * ne, 0);
      rings_.assign(static_cast<std::size_t>(n) * ne, 0);
      ringValid_.assign(static_cast<std::size_t>(n), 0);
      n_ = n;
    }
    std::fill(sumc_.begin(), sumc_.end(), 0);
    std::fill(sums_.begin(), sums_.end(), 0);
    valid_ = 0;
    for (int32_t f = first;; ++f) {
      read(f);
      account(f, 1);
      if (f == last) break;
    }
    first_ = first;
    last_ = last;
  }
  active_ = true;
  return valid_;
}

void BlockSums::addFrames(HealthCheck& check) const {
  const std::size_t ne = elemWord_.size();
  for (std::size_t k = 0; k < ringValid_.size(); ++k)
    if (ringValid_[k]) check.addElements(ringc_.data() + k * ne, rings_.data() + k * ne);
}

} // namespace lum
