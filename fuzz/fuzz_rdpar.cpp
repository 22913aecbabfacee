// The ephemeris parameter file: fifteen real fields and 84 antenna flags.
#include <cstddef>
#include <cstdint>

#include "control/rdpar.h"
#include "fuzz_common.h"
#include "rawdata/types.h"
#include "common/errors.h"

// Runs one input through rdpar by way of a scratch file; an InputError is an accepted outcome, a
// broken check traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = lumfuzz::putText("ephem.par", data, size);
  try {
    for (int32_t f : lum::rdpar(lum::padField(path, 80)).nantst)
      if (f < 0 || f > 9) __builtin_trap();
    // Reached only when rdpar did not throw, that is, when it accepted the input.
    if (lumfuzz::mustRefuse(data, size)) __builtin_trap();
  } catch (const lum::InputError&) {
  }
  return 0;
}
