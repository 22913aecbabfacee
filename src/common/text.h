// Fixed-width text fields (file names of the run parameters): the text as read,
// blank-filled to its width, and the forms the stages use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lum {

inline constexpr int kNameWidth = 80; // width of a file-name field

inline std::string padField(std::string_view s, std::size_t width = kNameWidth) {
  std::string r(s.substr(0, width));
  r.resize(width, ' ');
  return r;
}

// The text without its trailing blanks.
inline std::string trimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

} // namespace lum
