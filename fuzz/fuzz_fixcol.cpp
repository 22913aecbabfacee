// The fixed-column field reader: random lines, widths, columns and implied
// decimals; every field kind on every line of the input read as a text file.
// Input: byte 0 the line width (1 + b % 240), bytes 1-6 three column pairs,
// byte 7 the implied decimals (b % 10), then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/fixcol.h"
#include "fuzz_common.h"
#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::size_t width = 1 + data[0] % 240;
  const int implied = data[7] % 10;
  const std::string path = lumfuzz::putText("fixcol.txt", data + 8, size - 8);
  try {
    lum::LineSource src(path);
    if (lumfuzz::special(data + 8, size - 8)) __builtin_trap();
    std::string raw;
    while (src.next(raw)) {
      lum::FixedLine ln("fixcol.txt", src.lineNo(), raw, width);
      if (ln.str().size() != width) __builtin_trap();
      for (int k = 0; k < 3; ++k) {
        int a = 1 + data[1 + 2 * k] % int(width), b = 1 + data[2 + 2 * k] % int(width);
        if (a > b) std::swap(a, b);
        if (ln.cols(a, b).size() != std::size_t(b - a + 1)) __builtin_trap();
        (void)ln.text(a, b);
        try {
          (void)ln.integer(a, b);
        } catch (const lum::InputError&) {
        }
        try {
          (void)ln.real(a, b, implied);
        } catch (const lum::InputError&) {
        }
      }
    }
    if (lumfuzz::overlongFirstLine(data + 8, size - 8)) __builtin_trap();
  } catch (const lum::InputError&) {
  }
  return 0;
}
