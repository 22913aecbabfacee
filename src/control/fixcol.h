// Fixed-column text input: every text file the program reads (run parameters,
// ephemeris parameter file, tracking listing) is read through these helpers.
//
// A line is seen through a FixedLine: padded with blanks to its width, characters
// past the width ignored, and the CR of a CRLF line end not a character of the
// line. Fields are addressed by 1-based inclusive columns. Every error throws
// InputError naming the file, the line and the columns, e.g.
//   "lumcon34.inp: line 8, columns 33-38: not an integer: '1x2'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace lum {

class FixedLine {
 public:
  // file: the name shown in messages; lineNo: 1-based line number.
  FixedLine(std::string_view file, int lineNo, std::string_view raw, std::size_t width);

  // The characters of columns first..last, blank-filled.
  std::string_view cols(int first, int last) const;
  // Text field: the characters as they stand, blank-filled to the field width.
  std::string text(int first, int last) const { return std::string(cols(first, last)); }

  // Integer field: an optional sign before the digits, blanks anywhere ignored,
  // an all-blank field reads 0. Anything else (a lone sign, a sign after a digit,
  // a tab, any other character) is an input error, as is a value beyond 32 bits.
  int32_t integer(int first, int last) const;

  // Real field: optional sign, digits with an optional decimal point, an optional
  // exponent (E or D, either case, optionally signed); blanks anywhere ignored, an
  // all-blank field reads 0. Written without a point, the field has `implied`
  // decimal places. A value that is not a finite single-precision number is an
  // input error.
  float real(int first, int last, int implied) const;

  // Throws InputError for columns first..last with the given reason.
  [[noreturn]] void fail(int first, int last, std::string_view reason) const;

  const std::string& file() const { return file_; }
  int lineNo() const { return lineNo_; }
  std::string_view str() const { return line_; }

 private:
  std::string file_;
  int lineNo_;
  std::string line_;
};

// A text file read line by line from its beginning. The constructor throws
// InputError naming the file when it cannot be opened.
class LineSource {
 public:
  explicit LineSource(const std::string& path);
  // Reads the next line into `line` (without its '\n'); false at the end of the file.
  bool next(std::string& line);
  // Number of the line last read (0 before the first).
  int lineNo() const { return lineNo_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::ifstream in_;
  int lineNo_ = 0;
};

// The name of a file as shown in messages.
std::string displayName(std::string_view path);

} // namespace lum
