/*
 * Lays out integers in fields of fixed width, where a number that does not fit becomes asterisks
 * instead of widening the field.
 */
#include "common/format.h"

#include <algorithm>
#include <charconv>

namespace lum {

char* putInt(char* out, int64_t v, int width) {
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, v);
  static_cast<void>(ec); // 24 characters hold every 64-bit value
  const int len = int(end - num);
  if (len > width) return std::fill_n(out, width, '*');
  out = std::fill_n(out, width - len, ' ');
  return std::copy(num, end, out);
}

std::string fmtInt(int64_t v, int width) {
  std::string s(static_cast<std::size_t>(std::max(width, 0)), ' ');
  // A negative width leaves the string empty, and putInt() then writes nothing.
  putInt(s.data(), v, width);
  return s;
}

std::string zeroFilled(int64_t v, int width) {
  const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
  std::string s = std::to_string(v);
  // In 3 columns, 7 gives 007, while 1234 and -7 give three asterisks.
  if (v < 0 || s.size() > w) return std::string(w, '*');
  return std::string(w - s.size(), '0') + s;
}

} // namespace lum
