// The observation of the calibrated runs' validation: a disk and an off-centre
// source, noise 2, 150 frames, five images of 11 frames 30 frames apart, blocks of
// 10 frames, a single calibration over 60 frames, calib.dat written.
#pragma once

#include <string>

#include "common/calmode.h"
#include "sim/simulate.h"

namespace lumtest {

inline lum::SimOptions validationDay(const std::string& outDir, lum::CalMode mode) {
  lum::SimOptions o;
  o.outDir = outDir;
  o.seed = 11;
  o.frames = 150;
  o.mode = mode;
  o.iminc = 30;
  o.imavg = 10;
  o.ibox = 10;
  o.calFrames = 60;
  o.dmpc = true;
  o.noise = 2;
  o.sky.sources.push_back({4.0, -3.0, 3000.0, 0.0});
  return o;
}

} // namespace lumtest
