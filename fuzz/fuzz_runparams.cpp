// The run parameter file: read, times interpreted, run report printed.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "control/runparams.h"
#include "fuzz_common.h"
#include "common/errors.h"

// Takes one input through reading, time interpretation and report, all on the same RunParams; an
// InputError from any step ends it normally.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = lumfuzz::putText("lumcon34.inp", data, size);
  try {
    lum::RunParams p = lum::readRunParams(path);
    lum::interpretTimes(p);
    std::ostringstream out;
    lum::printRunReport(p, out);
    // Stands after all three calls, so it traps only if none of them refused.
    if (lumfuzz::mustRefuse(data, size)) __builtin_trap();
  } catch (const lum::InputError&) {
  }
  return 0;
}
