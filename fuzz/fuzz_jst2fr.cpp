// The tracking listing and the time-to-frame lookup. Input: three signed bytes
// hour, minute, second of the time looked up, then the listing.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "control/jst2fr.h"
#include "fuzz_common.h"
#include "rawdata/types.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int32_t h = int8_t(data[0]), m = int8_t(data[1]), s = int8_t(data[2]);
  const std::string path = lumfuzz::putText("track.lst", data + 3, size - 3);
  try {
    // A time that is no time of day is covered by no period.
    const std::optional<int32_t> nfr = lum::jst2fr(h, m, s, lum::padField(path, 80));
    if (nfr && (h < 0 || m < 0 || m > 59 || s < 0 || s > 59)) __builtin_trap();
    // The listing is opened always, read only for a time of day.
    const bool clock = h >= 0 && m >= 0 && m <= 59 && s >= 0 && s <= 59;
    if (lumfuzz::special(data + 3, size - 3) || (clock && lumfuzz::overlongFirstLine(data + 3, size - 3)))
      __builtin_trap();
  } catch (const lum::InputError&) {
  }
  return 0;
}
