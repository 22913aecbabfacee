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

class FrameIntegrator {
 public:
  FrameIntegrator(FrameReader& reader, std::ostream& out);

  void rddat34(std::string_view filehd, int32_t ifr1, int32_t ifr2, const AntennaStatus& nantst,
               int32_t& ndjst, int32_t& msjst, int32_t& jsts, int32_t& jste, int32_t& natt,
               int32_t& nfalt, int32_t& nfreq, int32_t& nstat, CorrMatrix& corc, CorrMatrix& cors,
               int32_t& nframe);

  FrameReader& reader() { return reader_; }
  std::ostream& out() { return out_; }

 private:
  FrameReader& reader_;
  std::ostream& out_;
  FrameHeader frmhd_{};
  WordMatrix icorc_{};
  WordMatrix icors_{};
};

} // namespace lum
