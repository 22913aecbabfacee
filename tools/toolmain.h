// What the tools share: the error of a wrong command line, the walk over the
// command-line words, the readers of option values, and the main that runs a
// tool and turns every error into one line on standard error and exit status 2.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rawdata/tables.h"

namespace lumtool {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole word as a decimal integer in lo..hi.
inline long long integerArg(const std::string& opt, const std::string& s, long long lo, long long hi) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') throw UsageError(opt + ": not a whole number: '" + s + "'");
  if (errno == ERANGE || v < lo || v > hi)
    throw UsageError(opt + ": " + s + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

// The whole word as a real number (strtod's forms; out of range refused).
inline double realArg(const std::string& opt, const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno == ERANGE) throw UsageError(opt + ": not a number: '" + s + "'");
  return v;
}

// The comma-separated items of a word; "a,,b" and "a," keep their empty items.
inline std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> r;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');) r.push_back(item);
  if (!s.empty() && s.back() == ',') r.push_back("");
  return r;
}

// The antenna index 1..84 of an antenna name (N01..N28, E01..E28, W01..W28).
inline int antennaArg(const std::string& opt, const std::string& name) {
  for (int i = 1; i <= lum::kAnt; ++i)
    if (lum::antennaName(i) == name) return i;
  throw UsageError(opt + ": unknown antenna '" + name + "' (N01..N28, E01..E28, W01..W28)");
}

// The words of a command line, one at a time:
//   CommandLine cl(argc, argv);
//   while (cl.next()) { if (cl.word() == "--out") out = cl.value(); ... }
// value() takes the word after the current one as the current option's value.
class CommandLine {
 public:
  CommandLine(int argc, char** argv) : words_(argv + 1, argv + argc) {}

  // Moves to the next word; false after the last one.
  bool next() {
    if (next_ >= words_.size()) return false;
    k_ = next_++;
    return true;
  }
  const std::string& word() const { return words_[k_]; }
  bool isHelp() const { return word() == "--help" || word() == "-h"; }
  // An option word: "-" followed by something ("-" alone is a plain argument).
  bool isOption() const { return word().size() > 1 && word()[0] == '-'; }

  // The word after the current option, taken as its value; word() stays the option.
  std::string value() {
    if (next_ >= words_.size()) throw UsageError(word() + ": missing value");
    return words_[next_++];
  }
  long long integerValue(long long lo, long long hi) {
    const std::string v = value();
    return integerArg(word(), v, lo, hi);
  }
  double realValue() {
    const std::string v = value();
    return realArg(word(), v);
  }
  // The value of an option that names a file: it must not be empty.
  std::string fileValue() {
    const std::string v = value();
    if (v.empty()) throw UsageError(word() + ": empty file name");
    return v;
  }

 private:
  std::vector<std::string> words_;
  std::size_t k_ = 0;    // the current word
  std::size_t next_ = 0; // the word next() or value() takes
};

// Runs run(argc, argv); a UsageError adds a pointer to --help.
template <class Run>
int toolMain(const char* name, Run run, int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << name << ": " << e.what() << "\n(" << name << " --help lists the options)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 2;
  }
}

} // namespace lumtool
