// The block calibrations of a run, kept by the frame each block is centred on (slot =
// frame mod kSlots): its solution, whether it carried signal, and, when antennas are
// left out, which. A block handed to the solve pool is pending until its solution is
// put in; a later window may count on it meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "calib/rdcl34.h"
#include "rawdata/types.h"

namespace lum {

class CalibrationCache {
 public:
  static constexpr uint32_t kSlots = 2048;
  using LeftOut = std::array<bool, kAnt>;

  static uint32_t slotOf(int32_t f) { return static_cast<uint32_t>(f) % kSlots; }

  // Antennas are left out of some blocks: each slot remembers which.
  void trackLeftOut() { left_.assign(kSlots, LeftOut{}); }

  // Whether the block of frame f is kept or pending (solved without `left`, when given).
  bool holds(int32_t f, const LeftOut* left) const {
    const uint32_t s = slotOf(f);
    return (valid_[s] || pending_[s]) && frame_[s] == f && (left == nullptr || left_[s] == *left);
  }
  // The slot of f given to its block, to be solved without `left` (when given).
  uint32_t claim(int32_t f, const LeftOut* left) {
    const uint32_t s = slotOf(f);
    if (left != nullptr) left_[s] = *left;
    valid_[s] = pending_[s] = false;
    frame_[s] = f;
    return s;
  }
  void markPending(uint32_t s) { pending_[s] = true; }
  // Where a block solved in line writes its solution; put() then keeps it.
  CalSolution& solutionSlot(uint32_t s) { return solution_[s]; }
  void put(uint32_t s, const CalSolution& sol, bool silent) {
    solution_[s] = sol;
    keep(s, silent);
  }
  void keep(uint32_t s, bool silent) {
    valid_[s] = true;
    pending_[s] = false;
    silent_[s] = silent;
  }
  // The slot holds nothing (a block claimed by a window that was dropped).
  void forget(uint32_t s) { valid_[s] = pending_[s] = false; }
  const CalSolution& solution(uint32_t s) const { return solution_[s]; }
  bool silent(uint32_t s) const { return silent_[s]; }  // the block carried no signal

 private:
  std::array<CalSolution, kSlots> solution_{};
  std::array<int32_t, kSlots> frame_{};
  std::array<bool, kSlots> valid_{}, pending_{}, silent_{};
  std::vector<LeftOut> left_;
};

} // namespace lum
