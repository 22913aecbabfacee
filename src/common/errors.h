// Exit statuses of the programs and the exception types that carry a failure to
// `main`. Every failure ends in one message naming the file (and line, record or
// frame) and one of these statuses, never in a signal.
#pragma once

#include <stdexcept>
#include <string>

namespace lum {

inline constexpr int kExitOk = 0;          // the run did what was asked
inline constexpr int kExitHandled = 1;     // stopped on a handled failure (message on stdout)
inline constexpr int kExitInputError = 2;  // fatal input error (message on stderr)
inline constexpr int kExitInternal = 3;    // internal error: an exception no stage expected

// A fatal input error: an input file cannot be opened or read as its format says.
class InputError : public std::runtime_error {
 public:
  // what: the whole message, naming the file and the line, record or field.
  explicit InputError(const std::string& what) : std::runtime_error(what) {}
};

// A file the program writes (raw frames of the writer, a product) cannot be
// written: the message names the file and the reason.
class OutputError : public std::runtime_error {
 public:
  explicit OutputError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace lum
