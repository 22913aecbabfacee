// The frame reader rdfrm34 and the word arrangement arrng.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "common/rundir.h"
#include "rawdata/types.h"

namespace lum {

// arrng: the 7056 raw words of a frame into the lower triangle of ICORC/ICORS,
// zero diagonal, mirrored; level words to ICORC column 85; ICORS column 85 untouched.
void arrng(const RawWords& iraw, WordMatrix& icorc, WordMatrix& icors);

// What the frame reader gives with a frame besides its words: the date (yyyymmdd),
// the time (hhmmssmmm, JST), attenuation, altitude flag, frequency (GHz) and the
// frame status (0 absent, 1 or 2 from a 600-frame file's flags, 3 event data).
// An absent frame sets only the status: the other fields keep the values of the
// last frame read.
struct FrameStamp {
  FrameHeader frmhd{};
  int32_t ndjst = 0, msjst = 0;
  int32_t natt = 0, nfalt = 0, nfreq = 0;
  int32_t nstat = 0;
  bool present() const { return nstat != 0; }
};

// The sixteen packed-decimal nibbles of a frame header decoded: date, time, altitude
// flag and frequency; `bad` when one of the first fifteen nibbles is above 9 (each
// such digit is then read as 9) or the date or time is no calendar date or time
// of day.
struct DecodedStamp {
  int32_t ndjst = 0, msjst = 0, nfalt = 0, nfreq = 0;
  bool bad = false;
  std::array<int, 16> nibbles{};
  std::array<int, 7> fields{};  // yy, mo, dd, hh, mi, ss (tens digit not clamped), ms
};
DecodedStamp decodeTimeStamp(const FrameHeader& frmhd);

// rdfrm34: reads the frames of the raw data named by the 80-character field FILEHD
// given at construction. Owns the open raw file and the header record of the open
// 600-frame file; the type of the raw data (event-data file or 600-frame series) is
// decided on the first read and kept for the whole run. Messages go to `out`
// (standard output in the program). A file that cannot be opened or a record that
// cannot be read in full throws InputError naming the file, the frame and the record.
class FrameReader {
 public:
  // Raw file names are taken relative to `dir`.
  FrameReader(std::string_view filehd, std::ostream& out, RunDir dir = RunDir());
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Frame `frame` into the word matrices (untouched when the frame is absent).
  const FrameStamp& rdfrm34(int32_t frame, WordMatrix& icorc, WordMatrix& icors);

  // The same reads, checks and messages without the arrangement: the frame's 7056
  // IRAW words (native byte order) are left in `words()`, valid until the next read.
  const FrameStamp& rdfrm34Raw(int32_t frame);
  const uint16_t* words() const { return words_; }
  // The frame number the last frame read was recorded with (NFRM).
  int32_t recordedFrame() const;
  // Whether the raw data are one event-data file (the type decided now when no
  // frame was read yet); for one, the number of whole frame records it holds.
  bool eventData();
  int64_t eventFrames();


 private:
  // The file holding `frame` opened and the frame's record located; false when the
  // frame is absent.
  bool locate(int32_t frame, off_t& offset, int64_t& record);
  void decideType();
  void openSeriesFile(int32_t frame, int32_t k, int32_t p);
  void reportStamp(int32_t frame, const DecodedStamp& d);

  struct State;
  std::string filehd_;
  RunDir dir_;
  FrameStamp stamp_;
  const uint16_t* words_ = nullptr;
  std::unique_ptr<State> s_; // open file, ICURF, NFSTAT, DFLAG, the record; allocated once
};

} // namespace lum
