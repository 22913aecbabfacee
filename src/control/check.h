// The dry run's report: as text for a reader, or as one JSON object for programs
// (the batch workflow asks it for the resolved frame range and image count).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "control/driver.h"

namespace lum {

// The time of day of a frame in time mode, as "hh:mm:ss JST"; empty when the
// tracking listing does not hold it (or in frame mode).
std::string frameTime(const Driver& d, int32_t frame);

// The lines the check wrote on standard error, without "lumcon34: " and "warning: ".
std::vector<std::string> checkWarnings(const std::string& stderrText);

void printCheck(const Driver& d, const CheckReport& r, std::ostream& out);
// The check as one JSON object, valid UTF-8 whatever bytes the names hold. The
// keys of the first version stay as they were; `warnings` are the lines the check
// wrote on standard error (without "lumcon34: " and "warning: "), `threads` the
// threads the run would use.
void printCheckJson(const Driver& d, const CheckReport& r, const std::vector<std::string>& warnings,
                    int threads, std::ostream& out);

} // namespace lum
