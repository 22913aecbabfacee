// The command line of lumcon34. Without arguments the program converts the run in
// the working directory, exactly as it always has; every option is an addition.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "control/runoptions.h"

namespace lum {

struct Options {
  bool help = false;
  bool version = false;
  bool check = false;      // --check: read and resolve everything, process nothing, write nothing
  bool json = false;       // --json: the check as one JSON object
  RunOptions run;          // --describe, --overwrite, --auto-flag, --threads N
  std::string dir = ".";   // -C DIR: run in DIR as if started there
};

// The options, or an error text for a usage error (an unknown option, a missing
// or bad value).
struct ParsedOptions {
  std::optional<Options> options;
  std::string error;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text (--help on standard output, after a usage error on standard error).
void printUsage(std::ostream& out);

// The software version, as the build recorded it.
const char* versionText();

} // namespace lum
