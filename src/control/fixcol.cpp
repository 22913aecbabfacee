/*
 * Splits regular files into lines and decodes blank-padded columns into integers and reals.
 * LineSource::next hands out lines from a buffer that fill tops up, leaving a CR in place for the
 * FixedLine constructor to take off. integer and real take their characters through cols and
 * report bad input through fail, which throws, so neither returns a partly decoded value.
 */
#include "control/fixcol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>

#include "common/errors.h"

namespace lum {

namespace {

// The field as shown in a message: outer blanks dropped, unprintable characters
// written as escapes so that a tab or a control character is visible.
std::string shown(std::string_view f) {
  std::size_t b = f.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  std::size_t e = f.find_last_not_of(' ');
  f = f.substr(b, e - b + 1);
  std::string r;
  // Unsigned, because a signed char would make a byte such as 0xe9 negative and c >> 4 an index
  // outside hex.
  for (unsigned char c : f) {
    if (c == '\t') {
      r += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      r += "\\x";
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::string displayName(std::string_view path) {
  if (path.empty()) return "(blank file name)";
  return std::string(path);
}

FixedLine::FixedLine(std::string_view file, int lineNo, std::string_view raw, std::size_t width)
    : file_(file), lineNo_(lineNo) {
  // The CR goes before the cut to width, so it does not take up a column; line_ ends up exactly
  // width characters long.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  line_.assign(raw.substr(0, width));
  line_.resize(width, ' ');
}

// Needs 1 <= first <= last <= width: columns 33 to 38 give offset 32 and length 6. The view points
// into line_ and must not outlive this object.
std::string_view FixedLine::cols(int first, int last) const {
  std::string_view v(line_);
  return v.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
}

void FixedLine::fail(int first, int last, std::string_view reason) const {
  std::string m = file_ + ": line " + std::to_string(lineNo_) + ", ";
  if (first == last) {
    m += "column " + std::to_string(first);
  } else {
    m += "columns " + std::to_string(first) + "-" + std::to_string(last);
  }
  m += ": ";
  m += reason;
  throw InputError(m);
}

int32_t FixedLine::integer(int first, int last) const {
  std::string_view f = cols(first, last);
  bool neg = false, sign = false, digits = false;
  int64_t v = 0;
  for (char c : f) {
    if (c == ' ') continue;
    if ((c == '+' || c == '-') && !sign && !digits) {
      sign = true;
      neg = c == '-';
    } else if (isDigit(c)) {
      digits = true;
      v = v * 10 + (c - '0');
      // Tested at each digit so that a long field cannot overflow v. 2147483648 passes here
      // because with a minus sign it fits; without one the test after the loop rejects it.
      if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
        fail(first, last, "integer out of range: '" + shown(f) + "'");
      }
    } else {
      fail(first, last, "not an integer: '" + shown(f) + "'");
    }
  }
  if (sign && !digits) fail(first, last, "not an integer: '" + shown(f) + "'");
  if (neg) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) {
    fail(first, last, "integer out of range: '" + shown(f) + "'");
  }
  return static_cast<int32_t>(v);
}

float FixedLine::real(int first, int last, int implied) const {
  std::string_view f = cols(first, last);
  // Collect the field without its blanks, checking its form on the way.
  std::string mant;       // sign and mantissa digits, with the point when written
  bool point = false, mdigits = false, expo = false, esign = false, edigits = false;
  bool eneg = false;
  int64_t e = 0;
  bool any = false;
  for (char c : f) {
    if (c == ' ') continue;
    bool ok = true;
    if (!expo) {
      if ((c == '+' || c == '-') && !any) {
        mant += c;
      } else if (isDigit(c)) {
        mant += c;
        mdigits = true;
      } else if (c == '.' && !point) {
        mant += c;
        point = true;
      } else if ((c == 'E' || c == 'e' || c == 'D' || c == 'd') && mdigits) {
        expo = true;
      } else {
        ok = false;
      }
    } else {
      if ((c == '+' || c == '-') && !esign && !edigits) {
        esign = true;
        eneg = c == '-';
      } else if (isDigit(c)) {
        edigits = true;
        // Later digits are checked but no longer added, so e stays below 1000000 and cannot
        // overflow.
        if (e < 100000) e = e * 10 + (c - '0');
      } else {
        ok = false;
      }
    }
    if (!ok) fail(first, last, "not a number: '" + shown(f) + "'");
    any = true;
  }
  if (!any) return 0.0f;
  if (!mdigits || (expo && !edigits)) fail(first, last, "not a number: '" + shown(f) + "'");
  if (eneg) e = -e;
  // With implied 2, 12345 becomes 12345e-2, or 123.45, and 123E2 becomes 123e0: an exponent does
  // not cancel the implied places, a written point does.
  if (!point) e -= implied;
  std::string s = mant + "e" + std::to_string(e);
  errno = 0;
  double d = std::strtod(s.c_str(), nullptr);
  float r = static_cast<float>(d);
  // Testing d as well rejects a value just above the largest float that the cast could round down
  // to it.
  if (!std::isfinite(d) || !std::isfinite(r) || std::fabs(d) > std::numeric_limits<float>::max()) {
    fail(first, last, "not a finite number: '" + shown(f) + "'");
  }
  return r;
}

LineSource::LineSource(const std::string& path) : name_(displayName(path)) {
  // c_str() ends at the first NUL, so a path with one inside would open a different, shorter name.
  if (path.empty() || path.find('\0') != std::string::npos)
    throw InputError(name_ + ": cannot open: not a usable file name");
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw InputError(name_ + ": cannot open: " + std::strerror(errno));
  struct stat sb {};
  if (::fstat(fd_, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here.
    const bool dir = S_ISDIR(sb.st_mode);
    ::close(fd_);
    fd_ = -1;
    throw InputError(name_ + ": cannot open: " + (dir ? "is a directory" : "not a regular file"));
  }
}

LineSource::~LineSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineSource::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw InputError(name_ + ": read error after line " + std::to_string(lineNo_) + ": " +
                       std::strerror(errno));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool LineSource::next(std::string& line) {
  std::size_t nl;
  while ((nl = buf_.find('\n', pos_)) == std::string::npos) {
    // Tested before reading more, so a file without newlines cannot grow the buffer without end;
    // the test after the loop catches a long line whose newline came with the last chunk.
    if (buf_.size() - pos_ > kMaxLine)
      throw InputError(name_ + ": line " + std::to_string(lineNo_ + 1) + " is longer than " +
                       std::to_string(kMaxLine) + " characters");
    if (!fill()) break;
  }
  if (nl == std::string::npos) {
    if (pos_ >= buf_.size()) return false;  // the end of the file
    nl = buf_.size();                       // a last line without its '\n'
  }
  if (nl - pos_ > kMaxLine)
    throw InputError(name_ + ": line " + std::to_string(lineNo_ + 1) + " is longer than " +
                     std::to_string(kMaxLine) + " characters");
  line.assign(buf_, pos_, nl - pos_);
  // For a last line without a newline nl is the buffer size; nl + 1 would put pos_ past the end
  // and make buf_.size() - pos_ wrap around at the next call.
  pos_ = std::min(nl + 1, buf_.size());
  ++lineNo_;
  return true;
}

} // namespace lum
