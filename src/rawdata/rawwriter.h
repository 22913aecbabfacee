// Writer of raw correlator frame files: the exact inverse of the frame reader.
// Builds event-data files and series of 600-frame files (header record with the
// frame flags DFLAG) from correlation words by antenna pair, level words and
// time stamps. Used to make test fixtures and simulated raw data.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

#include "rawdata/types.h"

namespace lum {

// Inverse of arrng: the 7056 raw words from pair matrices. Uses, for every pair r > c,
// element (r, c) of icorc (cosine) and icors (sine), and icorc(i, 85) as level word of antenna i.
void unarrng(const WordMatrix& icorc, const WordMatrix& icors, RawWords& iraw);

// The 8-byte packed-decimal time stamp TCHAR (yyyymmdd date, hhmmssmmm packed time) with the
// flag nibble (bit 0: 34 GHz, bit 1: NFALT), as header bytes 1..8 of FRMHD; EXT1/EXT2 zero.
FrameHeader encodeTimeStamp(int32_t ndjst, int32_t msjst, uint8_t flagNibble);

// The 14136 bytes of one frame record: NFRM, FRMHD, IRAW (little-endian), 4 zero bytes.
void encodeFrameRecord(int32_t nfrm, const FrameHeader& frmhd, const RawWords& iraw,
                       uint8_t* record);

// Series of 600-frame files named prefix + "001", "002", ...: put() writes the frame record of
// frame f (recorded frame number nfrm, usually f) with the DFLAG character `flag` ('0' absent:
// no record data needed; '1' calib, '2' obs, '3' event...). finish() (also called by the
// destructor) writes the header record of every file touched; positions never put get flag '0'.
// One file is open at a time; coming back to a file already written keeps what it holds.
class SeriesWriter {
 public:
  explicit SeriesWriter(std::string prefix);
  ~SeriesWriter();
  SeriesWriter(const SeriesWriter&) = delete;
  SeriesWriter& operator=(const SeriesWriter&) = delete;

  void put(int32_t frame, char flag, const FrameHeader& frmhd, const RawWords& iraw, int32_t nfrm);
  void putAbsent(int32_t frame); // flag '0'
  void finish();

 private:
  void select(int32_t frame, int& pos);
  void flushHeader();
  std::string prefix_;
  std::string path_;     // file now open
  int fd_ = -1;
  int fileNo_ = 0;       // number of the file now open, 0 = none
  std::array<char, 600> dflag_{};
  std::bitset<1000> touched_;
};

// One event-data file: record n holds frame n.
class EventWriter {
 public:
  explicit EventWriter(std::string path);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  void put(int32_t frame, const FrameHeader& frmhd, const RawWords& iraw, int32_t nfrm);
  void finish();

 private:
  std::string path_;
  int fd_ = -1;
};

} // namespace lum
