// The dry run's report: as text for a reader, or as one JSON object for programs
// (the batch workflow asks it for the resolved frame range and image count).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "control/driver.h"

namespace lum {

// The time of day of a frame in time mode, as "hh:mm:ss JST"; empty when the
// tracking listing does not hold it (or in frame mode).
std::string frameTime(const Driver& d, int32_t frame);

void printCheck(const Driver& d, const CheckReport& r, std::ostream& out);
void printCheckJson(const Driver& d, const CheckReport& r, std::ostream& out);

} // namespace lum
