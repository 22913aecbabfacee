/*
 * Turns word matrices and time stamps into fixed-length binary frame records and writes them at
 * offsets computed from the frame number, so frames may come in any order. unarrng and
 * encodeTimeStamp prepare the words and header that encodeFrameRecord lays out in bytes. The
 * series writer keeps one numbered file open at a time and holds its flags in memory until it
 * leaves that file, while the event writer has a single file of bare records. Call finish
 * explicitly to see errors from the last steps, because the destructors swallow them.
 */
#include "rawdata/rawwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/errors.h"
#include "rawdata/rawlayout.h"

namespace lum {

namespace {

using rawlayout::kFramesPerFile;
using rawlayout::kInfoBytes;
using rawlayout::kLastSeriesFrame;

std::string sysError() { return std::strerror(errno); }

// pwrite may take fewer bytes than asked, so the loop advances until all are out; a signal
// interruption just retries.
void writeAll(int fd, const uint8_t* p, std::size_t n, off_t off, const std::string& path,
              const char* what) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OutputError("cannot write " + std::string(what) + " of raw data file " + path + ": " +
                       sysError());
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
}

// Opened for reading too, because select reads the flags back from a file it returns to.
int openForWrite(const std::string& path, bool truncate) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
  if (fd < 0) throw OutputError("cannot create raw data file " + path + ": " + sysError());
  return fd;
}

void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The double modulo brings any int into 0..99, negatives included; 56 gives 0x56.
uint8_t bcd(int v) { // two decimal digits, tens in the high nibble
  v = ((v % 100) + 100) % 100;
  return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

std::string recordName(int32_t frame, int64_t record) {
  return "frame " + std::to_string(frame) + ", record " + std::to_string(record);
}

} // namespace

// Only the element below the diagonal is read, its mirror being ignored. Pair 0 is (29, 1), so its
// cosine and sine become iraw[84] and iraw[85].
void unarrng(const WordMatrix& icorc, const WordMatrix& icors, RawWords& iraw) {
  for (int i = 1; i <= kAnt; ++i) iraw[i - 1] = static_cast<uint16_t>(icorc(i, kCols));
  for (int k = 0; k < rawlayout::kPairs; ++k) {
    const auto d = rawlayout::kPairDest[k].lower;
    iraw[rawlayout::kLevelWords + 2 * k] = static_cast<uint16_t>(icorc.v[d]);
    iraw[rawlayout::kLevelWords + 2 * k + 1] = static_cast<uint16_t>(icors.v[d]);
  }
}

// Both numbers are split by decimal digits: msjst reads hhmmssmmm, not a millisecond count.
// 123456789 is 12:34:56.789 and gives bytes 12 34 56 78 in BCD, then 9 in the high nibble of h[7]
// above the flag. The bytes after h[7] stay zero.
FrameHeader encodeTimeStamp(int32_t ndjst, int32_t msjst, uint8_t flagNibble) {
  FrameHeader h{};
  const int yy = (ndjst / 10000) % 100;
  const int mo = (ndjst / 100) % 100;
  const int dd = ndjst % 100;
  const int hh = msjst / 10000000;
  const int mi = (msjst / 100000) % 100;
  const int ss = (msjst / 1000) % 100;
  const int ms = msjst % 1000;
  h[0] = bcd(yy);
  h[1] = bcd(mo);
  h[2] = bcd(dd);
  h[3] = bcd(hh);
  h[4] = bcd(mi);
  h[5] = bcd(ss);
  h[6] = bcd(ms / 10);
  h[7] = static_cast<uint8_t>(((ms % 10) << 4) | (flagNibble & 0x0F));
  return h;
}

void encodeFrameRecord(int32_t nfrm, const FrameHeader& frmhd, const RawWords& iraw,
                       uint8_t* record) {
  const auto u = static_cast<uint32_t>(nfrm);
  for (int b = 0; b < 4; ++b) record[b] = static_cast<uint8_t>(u >> (8 * b));
  std::memcpy(record + 4, frmhd.data(), frmhd.size());
  for (int w = 0; w < kRawWords; ++w) putLE16(record + 20 + 2 * w, iraw[w]);
  // Callers pass an uninitialised buffer, so the unused tail must be cleared here.
  std::memset(record + 20 + 2 * kRawWords, 0, kRecordBytes - 20 - 2 * kRawWords);
}

// ---------------------------------------------------------------- SeriesWriter

SeriesWriter::SeriesWriter(std::string prefix) : prefix_(std::move(prefix)) {}

// If the header write throws, fd_ is still set and is closed here.
SeriesWriter::~SeriesWriter() {
  try {
    finish();
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
  }
}

// Frame 600 is file 1, position 600; frame 601 is file 2, position 1. Leaving a file writes its
// header first.
void SeriesWriter::select(int32_t frame, int& pos) {
  if (frame < 1 || frame > kLastSeriesFrame)
    throw OutputError("raw data series " + prefix_ + ": frame " + std::to_string(frame) +
                     " lies outside files 001 to 999");
  const int k = (frame - 1) / kFramesPerFile + 1;
  pos = (frame - 1) % kFramesPerFile + 1;
  if (k == fileNo_) return;
  flushHeader();
  char num[4];
  std::snprintf(num, sizeof num, "%03d", k);
  path_ = prefix_ + num;
  // Truncate only on this writer's first visit; later visits must keep the records already
  // written.
  const bool fresh = !touched_[k];
  fd_ = openForWrite(path_, fresh);
  fileNo_ = k;
  touched_[k] = true;
  dflag_.fill('0');
  if (!fresh) { // keep the flags already written to this file
    std::array<char, 600> old{};
    ssize_t n = ::pread(fd_, old.data(), old.size(), kInfoBytes);
    // After a short read the flags stay at '0'.
    if (n == static_cast<ssize_t>(old.size())) dflag_ = old;
  }
}

void SeriesWriter::flushHeader() {
  if (fd_ < 0) return;
  std::array<uint8_t, kRecordBytes> rec{};
  std::memcpy(rec.data() + kInfoBytes, dflag_.data(), dflag_.size());
  writeAll(fd_, rec.data(), rec.size(), 0, path_, "the header record");
  // fd_ is cleared before close, so a failed close is not tried again by the destructor.
  const int fd = std::exchange(fd_, -1);
  fileNo_ = 0;
  if (::close(fd) != 0) throw OutputError("cannot close raw data file " + path_ + ": " + sysError());
}

void SeriesWriter::put(int32_t frame, char flag, const FrameHeader& frmhd, const RawWords& iraw,
                       int32_t nfrm) {
  int pos = 0;
  select(frame, pos);
  std::array<uint8_t, kRecordBytes> rec;
  encodeFrameRecord(nfrm, frmhd, iraw, rec.data());
  // Position 1 lands one record into the file, since the header fills record 0.
  writeAll(fd_, rec.data(), rec.size(), static_cast<off_t>(pos) * kRecordBytes, path_,
           recordName(frame, pos + 1).c_str());
  // Set only after the write succeeded, so a failed record is not flagged as present.
  dflag_[pos - 1] = flag;
}

// Writes no record; only the flag marks the gap.
void SeriesWriter::putAbsent(int32_t frame) {
  int pos = 0;
  select(frame, pos);
  dflag_[pos - 1] = '0';
}

// A later put still works: it reopens the file untruncated and reloads its flags.
void SeriesWriter::finish() { flushHeader(); }

// ----------------------------------------------------------------- EventWriter

EventWriter::EventWriter(std::string path) : path_(std::move(path)) {
  fd_ = openForWrite(path_, true);
}

EventWriter::~EventWriter() {
  try {
    finish();
  } catch (...) {
  }
}

void EventWriter::put(int32_t frame, const FrameHeader& frmhd, const RawWords& iraw,
                      int32_t nfrm) {
  if (fd_ < 0) throw OutputError("event data file " + path_ + " is already finished");
  if (frame < 1)
    throw OutputError("event data file " + path_ + ": no record for frame " +
                     std::to_string(frame));
  std::array<uint8_t, kRecordBytes> rec;
  encodeFrameRecord(nfrm, frmhd, iraw, rec.data());
  // No header record here, so frame 1 starts at offset 0.
  writeAll(fd_, rec.data(), rec.size(), static_cast<off_t>(frame - 1) * kRecordBytes, path_,
           recordName(frame, frame).c_str());
}

void EventWriter::finish() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0)
    throw OutputError("cannot close event data file " + path_ + ": " + sysError());
}

} // namespace lum
