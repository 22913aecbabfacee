// The dry run's report: as text for a reader, or as one JSON object for programs
// (the batch workflow asks it for the resolved frame range and image count).
#pragma once

#include <iosfwd>

#include "control/driver.h"

namespace lum {

void printCheck(const Driver& d, const CheckReport& r, std::ostream& out);
void printCheckJson(const Driver& d, const CheckReport& r, std::ostream& out);

} // namespace lum
