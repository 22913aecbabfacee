// The one path for fatal input errors: thrown wherever an input file cannot be
// opened or read as its format says; the program's main catches it, prints the
// message on standard error and ends with exit status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace lum {

inline constexpr int kExitOk = 0;          // the run did what was asked
inline constexpr int kExitHandled = 1;     // stopped on a handled failure (message on stdout)
inline constexpr int kExitInputError = 2;  // fatal input error (message on stderr)

class InputError : public std::runtime_error {
 public:
  // what: the whole message, naming the file and the line, record or field.
  explicit InputError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace lum
