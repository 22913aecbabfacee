// The running integration of calibration blocks: the exact integer sums of the words
// of the elements the calibration reads, over the valid frames of a block. From one
// block to the next block of the same length, one frame later, the oldest frame
// leaves and the next one enters, so each frame is read once per run of neighbouring
// blocks (and its reader messages appear once for it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "calib/health.h"
#include "rawdata/rdfrm34.h"

namespace lum {

class BlockSums {
 public:
  // elems: the elements the calibration reads (offsets into the 84 x 85 storage).
  BlockSums(FrameReader& reader, std::span<const int32_t> elems);

  // The block of frames first..last (n of them) summed; returns the number of valid
  // frames in it. A read that throws leaves the sums to be made afresh.
  int32_t integrate(int32_t first, int32_t last, int32_t n);

  // The sums of the cosine and sine words, in the order of the elements.
  const std::vector<int32_t>& cosines() const { return sumc_; }
  const std::vector<int32_t>& sines() const { return sums_; }

  // The valid frames of the block last integrated into `check` (started by the caller).
  void addFrames(HealthCheck& check) const;

 private:
  std::size_t slotOf(int32_t f) const;
  // Adds (sign 1) or removes (sign -1) the words of frame f, held in its ring slot.
  void account(int32_t f, int sign);
  // Frame f's words of the elements read into its ring slot.
  void read(int32_t f);

  FrameReader& reader_;
  std::vector<int32_t> elemWord_;  // each element's cosine word in the frame (sine: the next), -1: 0
  std::vector<int32_t> sumc_, sums_;
  // The block's frames' words (frame f at slot f mod n, one word per element each).
  std::vector<int16_t> ringc_, rings_;
  std::vector<uint8_t> ringValid_;
  bool active_ = false;  // the sums are those of frames first_..last_
  int32_t n_ = 0, first_ = 0, last_ = 0, valid_ = 0;
};

} // namespace lum
