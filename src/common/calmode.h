// How a run corrects the antenna gains: the one calibration-mode type. The run
// parameters give it (RunParams::calibration); every stage takes it from there.
#pragma once

#include <cstdint>
#include <string_view>

namespace lum {

enum class CalMode {
  None,            // no gain correction
  Fixed,           // one solution over the calibration interval, applied to every frame
  PerFrame,        // a solution per frame over a block around it, phases and amplitudes
  PerFramePhases,  // the same, phases only (gains 1)
};

struct Calibration {
  CalMode mode = CalMode::None;
  int32_t blockFrames = 0;  // per-frame modes: frames of a block around each frame

  bool perFrame() const { return mode == CalMode::PerFrame || mode == CalMode::PerFramePhases; }
  bool appliesGains() const { return mode != CalMode::None; }
  bool operator==(const Calibration&) const = default;
};

// The mode in words, as the run report, the product tables and the tools show it.
constexpr std::string_view calModeName(CalMode m) {
  switch (m) {
    case CalMode::None: return "none";
    case CalMode::Fixed: return "fixed";
    case CalMode::PerFrame: return "per-frame";
    case CalMode::PerFramePhases: return "per-frame phases only";
  }
  return "unknown";
}

} // namespace lum
