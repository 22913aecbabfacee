// What the options of the command line change in a run; every default is what a
// run without options does.
#pragma once

namespace lum {

struct RunOptions {
  bool describe = false;   // the products carry their PLANES and UVPOS tables
  bool overwrite = false;  // existing products are replaced once the new ones are complete
  int threads = 0;         // threads that solve the calibration blocks (0: every core)
  bool autoFlag = false;   // --auto-flag: antennas found unhealthy are left out where found
  bool alignGradient = false;  // --align-gradient: a window's blocks take its first block's gradient
};

} // namespace lum
