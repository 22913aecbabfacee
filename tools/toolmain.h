// What the tools share: the error of a wrong command line, and the main that runs a
// tool and turns every error into one line on standard error and exit status 2.
#pragma once

#include <exception>
#include <iostream>
#include <stdexcept>

namespace lumtool {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
