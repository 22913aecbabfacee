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

// A text file read line by line from its beginning. The file must be a regular
// file: it is opened without blocking (a FIFO or a device never stalls the run)
// and checked before it is read. A line longer than kMaxLine characters is an
// input error naming the file and the line. The constructor throws InputError
// naming the file when it cannot be opened or is not a regular file.
class LineSource {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  explicit LineSource(const std::string& path);
  ~LineSource();
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Reads the next line into `line` (without its '\n'); false at the end of the file.
  bool next(std::string& line);
  // Number of the line last read (0 before the first).
  int lineNo() const { return lineNo_; }
  const std::string& name() const { return name_; }

 private:
  bool fill();  // more bytes into the buffer; false at the end of the file

  std::string name_;
  int fd_ = -1;
  std::string buf_;        // bytes read and not yet handed out, from pos_
  std::size_t pos_ = 0;
  bool eof_ = false;
  int lineNo_ = 0;
};

// The name of a file as shown in messages.
std::string displayName(std::string_view path);

} // namespace lum
