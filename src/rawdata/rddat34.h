// The frame integration rddat34: averages the valid frames of an interval into
// the correlation matrices CORC / CORS.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "rawdata/rdfrm34.h"
#include "rawdata/types.h"

namespace lum {

// The span of one frame stamped t (packed JST time) with frame status nstat: its
// start and end in milliseconds of the day and its packed end time. An event-data
// frame (status 3) lasts 50 ms, any other one second; the hour is not wrapped
// (23:59:59.500 ends at 24:00:00.500).
struct FrameSpan {
  int32_t startMs, endMs, endPacked;
};
inline FrameSpan frameSpan(int32_t t, int32_t nstat) {
  int32_t h = t / 10000000;
  int32_t m = (t % 10000000) / 100000;
  const int32_t sec = t % 100000;
  const int32_t startMs = h * 3600000 + m * 60000 + sec;
  int32_t e = sec + (nstat == 3 ? 50 : 1000);
  if (e >= 60000) {
    e -= 60000;
    m += 1;
    if (m == 60) {
      m = 0;
      h += 1;
    }
  }
  return {startMs, h * 3600000 + m * 60000 + e, h * 10000000 + m * 100000 + e};
}

// The packed time (hhmmssmmm) of a millisecond of the day.
inline int32_t packedTime(int32_t ms) {
  return (ms / 3600000) * 10000000 + ((ms % 3600000) / 60000) * 100000 + ms % 60000;
}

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
