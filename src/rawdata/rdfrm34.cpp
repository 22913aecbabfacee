#include "rawdata/rdfrm34.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/format.h"
#include "common/packedtime.h"
#include "rawdata/rawlayout.h"

namespace lum {

namespace {

using rawlayout::kFrameBytes;
using rawlayout::kFramesPerFile;
using rawlayout::kHeaderBytes;
using rawlayout::kInfoBytes;
using rawlayout::kLastSeriesFrame;
constexpr char kHex[] = "0123456789abcdef";

int32_t getLE32(const uint8_t* p) {
  const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                     uint32_t(p[3]) << 24;
  return static_cast<int32_t>(u);
}

} // namespace

namespace {

// n cosine/sine pairs into n consecutive elements of each matrix.
inline void splitPairs(const uint16_t* w, int n, int16_t* c, int16_t* s) {
#if defined(__SSE2__)
  for (; n >= 8; n -= 8, w += 16, c += 8, s += 8) { // even words to c, odd words to s
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8));
    const __m128i even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                                         _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
    const __m128i odd = _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), even);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), odd);
  }
#endif
  for (int j = 0; j < n; ++j) {
    c[j] = static_cast<int16_t>(w[2 * j]);
    s[j] = static_cast<int16_t>(w[2 * j + 1]);
  }
}

// Upper triangle from the lower one: (r, c) -> (c, r) for r > c, 0-based offset c * 84 + r.
// Off-diagonal 8 x 8 tiles are transposed in registers; the tiles on the diagonal and the
// last four rows are copied element by element.
inline void mirror(int16_t* m) {
  constexpr int kTile = 8;
  constexpr int kFull = kAnt / kTile * kTile; // 80
  for (int bc = 0; bc < kFull; bc += kTile) {
#if defined(__SSE2__)
    for (int br = bc + kTile; br < kFull; br += kTile) {
      __m128i x[8];
      for (int j = 0; j < 8; ++j)
        x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + (bc + j) * kAnt + br));
      const __m128i a0 = _mm_unpacklo_epi16(x[0], x[1]), a1 = _mm_unpackhi_epi16(x[0], x[1]);
      const __m128i a2 = _mm_unpacklo_epi16(x[2], x[3]), a3 = _mm_unpackhi_epi16(x[2], x[3]);
      const __m128i a4 = _mm_unpacklo_epi16(x[4], x[5]), a5 = _mm_unpackhi_epi16(x[4], x[5]);
      const __m128i a6 = _mm_unpacklo_epi16(x[6], x[7]), a7 = _mm_unpackhi_epi16(x[6], x[7]);
      const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
      const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
      const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
      const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
      const __m128i y[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                            _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                            _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                            _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
      for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m + (br + i) * kAnt + bc), y[i]);
    }
#else
    for (int br = bc + kTile; br < kFull; br += kTile)
      for (int j = bc; j < bc + kTile; ++j)
        for (int i = br; i < br + kTile; ++i) m[i * kAnt + j] = m[j * kAnt + i];
#endif
    for (int c = bc; c < bc + kTile; ++c) // the tile on the diagonal
      for (int r = c + 1; r < bc + kTile; ++r) m[r * kAnt + c] = m[c * kAnt + r];
  }
  for (int r = kFull; r < kAnt; ++r) // the last rows
    for (int c = 0; c < r; ++c) m[r * kAnt + c] = m[c * kAnt + r];
}

} // namespace

namespace {

// The arrangement of the 7056 words at `iraw` (native byte order).
void arrangeWords(const uint16_t* iraw, WordMatrix& icorc, WordMatrix& icors) {
  constexpr int kNs = rawlayout::kNsArm;
  int16_t* c = icorc.v.data();
  int16_t* s = icors.v.data();
  // Level words to column 85 of ICORC.
  for (int i = 0; i < kAnt; ++i) c[kAnt * kAnt + i] = static_cast<int16_t>(iraw[i]);
  // The lower triangle, column by column: each block of the layout fills whole runs of rows.
  const uint16_t* w = iraw + rawlayout::kLevelWords;
  for (int n = 1; n <= kNs; ++n, w += 2 * (kAnt - kNs)) // arm with line: rows 29..84 of column n
    splitPairs(w, kAnt - kNs, c + rawlayout::at(kNs + 1, n), s + rawlayout::at(kNs + 1, n));
  for (int col = 1; col < kNs; ++col) { // arm with itself: rows col+1..28
    splitPairs(w, kNs - col, c + rawlayout::at(col + 1, col), s + rawlayout::at(col + 1, col));
    w += 2 * (kNs - col);
  }
  for (int col = kNs + 1; col < kAnt; ++col) { // line with itself: rows col+1..84
    splitPairs(w, kAnt - col, c + rawlayout::at(col + 1, col), s + rawlayout::at(col + 1, col));
    w += 2 * (kAnt - col);
  }
  for (int i = 1; i <= kAnt; ++i) {
    c[rawlayout::at(i, i)] = 0;
    s[rawlayout::at(i, i)] = 0;
  }
  // Mirror without change of sign.
  mirror(c);
  mirror(s);
}

} // namespace

void arrng(const RawWords& iraw, WordMatrix& icorc, WordMatrix& icors) {
  arrangeWords(iraw.data(), icorc, icors);
}

struct FrameReader::State {
  explicit State(std::ostream& o) : out(o) {}
  std::ostream& out;
  bool decided = false;  // type test made
  int32_t icurf = 0;     // number of the 600-frame file open, 1 for the event-data file
  int32_t nfstat = 1;    // 0 = event-data file, else 600-frame files
  int fd = -1;
  std::string infile;    // name of the file open
  char dflag[kFramesPerFile]{};
  int32_t nfrm = 0;
  // The record as read. Held as 16-bit words so that, on a little-endian host, IRAW
  // (bytes 20 on, word 10 on) is used in place; bytes are reached through `bytes()`.
  alignas(64) uint16_t rec[kRecordBytes / 2]{};
  RawWords iraw{}; // IRAW in native order on other hosts
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(rec); }
  std::string line;      // message buffer, reused

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    icurf = 0;
  }

  // Reads `n` bytes at `off` in full; false at end of file.
  bool readAt(uint8_t* p, std::size_t n, off_t off, int& err) {
    err = 0;
    while (n > 0) {
      ssize_t r = ::pread(fd, p, n, off);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      if (r == 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
      off += r;
    }
    return true;
  }

  [[noreturn]] void readFailure(int32_t frame, int64_t record, int err) const {
    std::string m = "cannot read raw data file " + infile + ", frame " + std::to_string(frame) +
                    ", record " + std::to_string(record) + ": ";
    m += err != 0 ? std::string(std::strerror(err)) : "the file ends within or before the record";
    throw InputError(m);
  }
};

DecodedStamp decodeTimeStamp(const FrameHeader& frmhd) {
  DecodedStamp d;
  std::array<int, 16>& nt = d.nibbles;
  for (int b = 0; b < 8; ++b) {
    nt[2 * b] = frmhd[b] >> 4;
    nt[2 * b + 1] = frmhd[b] & 0x0F;
  }
  for (int i = 0; i < 15; ++i) d.bad |= nt[i] > 9;
  auto two = [&nt](int b) { return nt[2 * b] * 10 + std::min(nt[2 * b + 1], 9); };
  const int yy = two(0), mo = two(1), dd = two(2), hh = two(3), mi = two(4), ss = two(5);
  const int ms = two(6) * 10 + std::min(nt[14], 9);
  d.fields = {yy, mo, dd, hh, mi, ss, ms};
  // A stamp of valid digits can still be no date or time of day (all zeros, a
  // month 13, a minute 75): damage like a bad digit.
  d.bad |= !isCalendarDate((yy > 90 ? yy + 1900 : yy + 2000) * 10000 + mo * 100 + dd) ||
           hh > 23 || mi > 59 || ss > 59;
  d.ndjst = (yy > 90 ? yy + 1900 : yy + 2000) * 10000 + mo * 100 + dd;
  d.msjst = hh * 10000000 + mi * 100000 + ss * 1000 + ms;
  d.nfalt = (nt[15] >> 1) & 1;
  d.nfreq = (nt[15] & 1) ? 34 : 17;
  return d;
}

FrameReader::FrameReader(std::string_view filehd, std::ostream& out, RunDir dir)
    : filehd_(filehd), dir_(std::move(dir)), s_(std::make_unique<State>(out)) {}

FrameReader::~FrameReader() = default;

const FrameStamp& FrameReader::rdfrm34(int32_t frame, WordMatrix& icorc, WordMatrix& icors) {
  const FrameStamp& stamp = rdfrm34Raw(frame);
  if (stamp.present()) arrangeWords(words_, icorc, icors);
  return stamp;
}

void FrameReader::decideType() {
  // Type test, once per run: only an existing regular file is event data.
  State& st = *s_;
  st.decided = true;
  const std::string name = trimRight(filehd_);
  // Opened without blocking: a FIFO of that name is no event-data file and must
  // not stall the run.
  int fd = name.empty() ? -1
                        : ::open(dir_.resolve(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    st.nfstat = 1;
    st.out << " data-file is 600-frame type\n";
  } else {
    st.nfstat = 0;
    st.fd = fd;
    st.icurf = 1;
    st.infile = name;
    st.out << " data-file is event-data type\n";
    st.out << " open file :" << padField(filehd_, 60) << '\n';
  }
}

void FrameReader::openSeriesFile(int32_t frame, int32_t k, int32_t p) {
  State& st = *s_;
  st.closeFile();
  // The prefix is the text before the first blank, or the whole text without one.
  st.infile.assign(std::string_view(filehd_).substr(0, filehd_.find(' ')));
  st.infile += zeroFilled(k, 3);
  int fd = ::open(dir_.resolve(st.infile).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw InputError("cannot open raw data file " + st.infile + " for frame " +
                     std::to_string(frame) + ", record " + std::to_string(p + 1) + ": " +
                     std::strerror(err));
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    throw InputError("raw data file " + st.infile + " for frame " + std::to_string(frame) +
                     " is not a regular file");
  }
  st.fd = fd;
  int err = 0;
  if (!st.readAt(st.bytes(), kHeaderBytes, 0, err)) {
    st.closeFile();
    st.readFailure(frame, 1, err);
  }
  std::memcpy(st.dflag, st.bytes() + kInfoBytes, kFramesPerFile);
  st.icurf = k;
  st.out << " open file :" << padField(st.infile, 60) << '\n';
}

bool FrameReader::locate(int32_t frame, off_t& offset, int64_t& record) {
  State& st = *s_;
  // No file layout holds a frame before the first.
  if (frame < 1) return false;
  if (!st.decided) decideType();
  if (st.nfstat == 0) {
    stamp_.nstat = 3;
    record = frame;
    offset = static_cast<off_t>(frame - 1) * kRecordBytes;
    return true;
  }
  // File numbers have three digits: nothing lies beyond file "999".
  if (frame > kLastSeriesFrame) return false;
  const int32_t k = (frame - 1) / kFramesPerFile + 1;
  const int32_t p = (frame - 1) % kFramesPerFile + 1;
  if (k != st.icurf) openSeriesFile(frame, k, p);
  stamp_.nstat = static_cast<unsigned char>(st.dflag[p - 1]) - 48;
  if (stamp_.nstat == 0) return false;
  record = p + 1;
  offset = static_cast<off_t>(p) * kRecordBytes;
  return true;
}

const FrameStamp& FrameReader::rdfrm34Raw(int32_t frame) {
  State& st = *s_;
  off_t offset = 0;
  int64_t record = 0;
  words_ = nullptr;
  if (!locate(frame, offset, record)) {
    stamp_.nstat = 0;
    return stamp_;
  }
  // The frame record in one read: NFRM, FRMHD, IRAW.
  int err = 0;
  if (!st.readAt(st.bytes(), kFrameBytes, offset, err)) st.readFailure(frame, record, err);
  const uint8_t* rec = st.bytes();
  st.nfrm = getLE32(rec);
  std::memcpy(stamp_.frmhd.data(), rec + 4, stamp_.frmhd.size());
  words_ = st.rec + 10; // little-endian words, in place
  if constexpr (std::endian::native != std::endian::little) {
    for (int w = 0; w < kRawWords; ++w)
      st.iraw[w] = static_cast<uint16_t>(rec[20 + 2 * w] | rec[21 + 2 * w] << 8);
    words_ = st.iraw.data();
  }
  if (st.nfrm != frame) {
    st.out << " frame number error : frame =" << fmtInt(frame, 6) << " -> " << fmtInt(st.nfrm, 6)
           << '\n';
  }
  const DecodedStamp d = decodeTimeStamp(stamp_.frmhd);
  if (d.bad) reportStamp(frame, d);
  stamp_.ndjst = d.ndjst;
  stamp_.msjst = d.msjst;
  stamp_.natt = 0;
  stamp_.nfalt = d.nfalt;
  stamp_.nfreq = d.nfreq;
  return stamp_;
}

int32_t FrameReader::recordedFrame() const { return s_->nfrm; }

bool FrameReader::eventData() {
  if (!s_->decided) decideType();
  return s_->nfstat == 0;
}

int64_t FrameReader::eventFrames() {
  struct stat sb {};
  if (!eventData() || ::fstat(s_->fd, &sb) != 0) return 0;
  return static_cast<int64_t>(sb.st_size) / kRecordBytes;
}

void FrameReader::reportStamp(int32_t frame, const DecodedStamp& d) {
  std::string& m = s_->line;
  m.assign(" time stamp error : frame =");
  m += fmtInt(frame, 6);
  m += "   ";
  for (int i = 0; i < 15; ++i) m += kHex[d.nibbles[i]];
  m += " -> ";
  for (int i = 0; i < 5; ++i) m += zeroFilled(d.fields[i], 2);
  const float sec = static_cast<float>(d.fields[5] * 1000 + d.fields[6]) / 1000.0f;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%6.3f", static_cast<double>(sec));
  if (n > 6) m.append(6, '*');
  else m.append(buf, static_cast<std::size_t>(n));
  m += '\n';
  s_->out << m;
}

} // namespace lum
