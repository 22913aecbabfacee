// The frame reader rdfrm34 and the word arrangement arrng.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "rawdata/types.h"

namespace lum {

// arrng: the 7056 raw words of a frame into the lower triangle of ICORC/ICORS,
// zero diagonal, mirrored; level words to ICORC column 85; ICORS column 85 untouched.
void arrng(const RawWords& iraw, WordMatrix& icorc, WordMatrix& icors);

// rdfrm34: reads one frame of the raw data named by the 80-character field FILEHD.
// Owns the open raw file and the header record of the open 600-frame file; the
// type of the raw data (event-data file or 600-frame series) is decided on the
// first call and kept for the whole run. Messages go to `out` (standard output
// in the program). A file that cannot be opened or a record that cannot be read
// in full throws InputError naming the file, the frame and the record.
class FrameReader {
 public:
  explicit FrameReader(std::ostream& out);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  void rdfrm34(std::string_view filehd, int32_t frame, FrameHeader& frmhd, int32_t& ndjst,
               int32_t& msjst, int32_t& natt, int32_t& nfalt, int32_t& nfreq, int32_t& nstat,
               WordMatrix& icorc, WordMatrix& icors);

  // rdfrm34 without the arrangement: the same reads, checks, messages and outputs, but
  // the frame's 7056 IRAW words (native byte order) are returned in place of the word
  // matrices. nullptr when the frame is absent (nstat 0); otherwise valid until the
  // next call.
  const uint16_t* rdfrm34Raw(std::string_view filehd, int32_t frame, FrameHeader& frmhd,
                             int32_t& ndjst, int32_t& msjst, int32_t& natt, int32_t& nfalt,
                             int32_t& nfreq, int32_t& nstat);

 private:
  struct State;
  State* s_; // reader state (open file, ICURF, NFSTAT, DFLAG, ...), allocated once
};

} // namespace lum
