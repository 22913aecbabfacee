// The dry run's report: as text for a reader, or as one JSON object for programs
// (the batch workflow asks it for the resolved frame range and image count).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "control/driver.h"

namespace lum {

// The lines the check wrote on standard error, without "lumcon34: " and "warning: ".
std::vector<std::string> checkWarnings(const std::string& stderrText);

void printCheck(const Driver& d, const CheckReport& r, std::ostream& out);
// The check as one JSON object, valid UTF-8 whatever bytes the names hold. The
// keys of the first version stay as they were; `warnings` are the lines the check
// wrote on standard error (without "lumcon34: " and "warning: "); the rest is the
// run's plan.
void printCheckJson(const Driver& d, const CheckReport& r, const std::vector<std::string>& warnings,
                    std::ostream& out);

} // namespace lum
