// Fixed-width number formatting of the run report, the messages and calib.dat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lum {

// Right-aligns v in `width` columns; a number too wide shows as `width` asterisks.
std::string fmtInt(int64_t v, int width);

// The same in place: writes exactly `width` characters at `out` and returns the
// position after them.
char* putInt(char* out, int64_t v, int width);

// v >= 0 in `width` digits with leading zeros; a negative or too wide value shows
// as `width` asterisks.
std::string zeroFilled(int64_t v, int width);

} // namespace lum
