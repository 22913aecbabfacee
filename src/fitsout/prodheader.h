// The primary header of a product, as the writer has the FITS library make it.
#pragma once

#include <fitsio.h>

#include <cstdint>
#include <ostream>
#include <string_view>

#include "fitsout/products.h"

namespace lum {

// The header of a product with n planes: the common header and the two ephemeris
// keyword groups; a failed group is reported on `out` with its status. Returns the
// number of keyword groups that failed and of date and time keywords left out for
// values that are no date or time (each named on `warn`).
int putProductHeader(fitsfile* fptr, std::string_view dataType, int32_t n,
                     const FirstLastValues& v, const FrameValues& fv, std::ostream& out,
                     std::ostream& warn);

} // namespace lum
