// The frame integration rddat34: averages the valid frames of an interval into
// the correlation matrices CORC / CORS.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "common/packedtime.h"
#include "rawdata/rdfrm34.h"
#include "rawdata/types.h"

namespace lum {

// The result of one integration: the date and the mid time of the valid frames
// (their start and end), the stamp fields of the last valid frame (0 without one),
// the status of the last frame read and the number of valid frames.
struct Integration {
  int32_t ndjst = 0, msjst = 0;  // date; mid time of the valid frames (hhmmssmmm)
  int32_t jsts = 0, jste = 0;    // start of the first, end of the last valid frame
  int32_t natt = 0, nfalt = 0, nfreq = 0, nstat = 0;
  int32_t nframe = 0;            // valid frames integrated
};

// rddat34: averages the valid frames of an interval into the correlation matrices
// CORC / CORS, with the antennas out of use blanked.
class FrameIntegrator {
 public:
  FrameIntegrator(FrameReader& reader, const AntennaStatus& nantst, std::ostream& out);

  Integration rddat34(int32_t ifr1, int32_t ifr2, CorrMatrix& corc, CorrMatrix& cors);

  FrameReader& reader() { return reader_; }
  const AntennaStatus& antennaStatus() const { return nantst_; }
  std::ostream& out() { return out_; }

 private:
  FrameReader& reader_;
  AntennaStatus nantst_;
  std::ostream& out_;
  WordMatrix icorc_{};
  WordMatrix icors_{};
};

// Sets every correlation of an antenna out of use to zero (its row and column).
void blankAntennasOutOfUse(const AntennaStatus& nantst, CorrMatrix& corc, CorrMatrix& cors);

} // namespace lum
