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

namespace lum {

// A byte no name the program opens or makes may hold: NUL (the system would end
// the name there) and the other control characters (a name read from a text
// file never means them). Bytes from 0x80 on are kept: a name is bytes, in any
// encoding.
inline bool unusableInName(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The position of the first such byte of `name`, or npos.
inline std::size_t firstUnusableByte(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (unusableInName(static_cast<unsigned char>(name[i]))) return i;
  return std::string_view::npos;
}

// `s` with its control characters written as escapes (\t, \xNN), whole: a NUL
// neither ends it nor reaches a terminal. Other bytes stay as they are.
inline std::string escapedText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  r.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      r += "\\t";
    } else if (unusableInName(c)) {
      r += "\\x";
      r += kHex[c >> 4];
      r += kHex[c & 15];
    } else {
      r += ch;
    }
  }
  return r;
}

} // namespace lum
