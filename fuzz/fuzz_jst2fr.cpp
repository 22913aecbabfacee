// The tracking listing and the time-to-frame lookup. Input: three signed bytes
// hour, minute, second of the time looked up, then the listing.
#include <cstddef>
#include <cstdint>

#include "control/jst2fr.h"
#include "fuzz_common.h"
#include "rawdata/types.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int32_t h = int8_t(data[0]), m = int8_t(data[1]), s = int8_t(data[2]);
  const std::string path = lumfuzz::put("track.lst", data + 3, size - 3);
  int32_t nfr = -7, istat = 0;
  try {
    lum::jst2fr(h, m, s, lum::padField(path, 80), nfr, istat);
    if (istat != 0 && istat != 1) __builtin_trap();
    if (istat == 1 && nfr != -7) __builtin_trap(); // not touched when not covered
  } catch (const lum::InputError&) {
  }
  return 0;
}
