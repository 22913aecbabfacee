#include "rawdata/rdfrm34.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "rawdata/input_error.h"
#include "rawdata/rawlayout.h"

namespace lum {

namespace {

constexpr int kFramesPerFile = 600;
constexpr int32_t kLastSeriesFrame = 999 * kFramesPerFile; // file "999", position 600
constexpr int kInfoBytes = 28;                           // INFOHD
constexpr int kHeaderBytes = kInfoBytes + kFramesPerFile; // INFOHD + DFLAG
constexpr int kFrameBytes = 4 + 16 + 2 * kRawWords;       // NFRM, FRMHD, IRAW; the last 4 bytes unread
constexpr char kHex[] = "0123456789abcdef";

// Integer right-aligned in `w` columns, asterisks when too wide.
void putInt(std::string& s, int64_t v, int w) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%*lld", w, static_cast<long long>(v));
  if (n > w) s.append(static_cast<std::size_t>(w), '*');
  else s.append(buf, static_cast<std::size_t>(n));
}

// Non-negative integer as `w` digits with leading zeros, asterisks when too wide.
void putZeroFilled(std::string& s, int v, int w) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%0*d", w, v);
  if (n > w) s.append(static_cast<std::size_t>(w), '*');
  else s.append(buf, static_cast<std::size_t>(n));
}

int32_t getLE32(const uint8_t* p) {
  const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                     uint32_t(p[3]) << 24;
  return static_cast<int32_t>(u);
}

} // namespace

void arrng(const RawWords& iraw, WordMatrix& icorc, WordMatrix& icors) {
  int16_t* c = icorc.v.data();
  int16_t* s = icors.v.data();
  // Level words to column 85 of ICORC.
  for (int i = 0; i < kAnt; ++i) c[rawlayout::at(i + 1, kCols)] = static_cast<int16_t>(iraw[i]);
  // Every pair to its lower-triangle element and, unchanged, to its mirror.
  const uint16_t* w = iraw.data() + rawlayout::kLevelWords;
  for (int k = 0; k < rawlayout::kPairs; ++k) {
    const auto d = rawlayout::kPairDest[k];
    const auto cw = static_cast<int16_t>(w[2 * k]);
    const auto sw = static_cast<int16_t>(w[2 * k + 1]);
    c[d.lower] = cw;
    c[d.upper] = cw;
    s[d.lower] = sw;
    s[d.upper] = sw;
  }
  for (int i = 1; i <= kAnt; ++i) {
    c[rawlayout::at(i, i)] = 0;
    s[rawlayout::at(i, i)] = 0;
  }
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
  int nt[16]{};
  alignas(64) uint8_t rec[kRecordBytes]{};
  RawWords iraw{};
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

FrameReader::FrameReader(std::ostream& out) : s_(new State(out)) {}

FrameReader::~FrameReader() { delete s_; }

void FrameReader::rdfrm34(std::string_view filehd, int32_t frame, FrameHeader& frmhd,
                          int32_t& ndjst, int32_t& msjst, int32_t& natt, int32_t& nfalt,
                          int32_t& nfreq, int32_t& nstat, WordMatrix& icorc, WordMatrix& icors) {
  State& st = *s_;
  // No file layout holds a frame before the first.
  if (frame < 1) {
    nstat = 0;
    return;
  }
  const std::string field = padField(filehd);

  // Type test, once per run: only an existing regular file is event data.
  if (!st.decided) {
    st.decided = true;
    const std::string name = trimRight(field);
    int fd = name.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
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
      st.out << " open file :" << std::string_view(field).substr(0, 60) << '\n';
    }
  }

  off_t offset = 0;
  int64_t record = 0;
  if (st.nfstat == 0) {
    nstat = 3;
    record = frame;
    offset = static_cast<off_t>(frame - 1) * kRecordBytes;
  } else {
    // File numbers have three digits: nothing lies beyond file "999".
    if (frame > kLastSeriesFrame) {
      nstat = 0;
      return;
    }
    const int32_t k = (frame - 1) / kFramesPerFile + 1;
    const int32_t p = (frame - 1) % kFramesPerFile + 1;
    if (k != st.icurf) {
      st.closeFile();
      char fnum[4];
      std::snprintf(fnum, sizeof fnum, "%03d", k);
      const std::size_t blank = field.find(' ');
      st.infile = (blank == std::string::npos ? field : field.substr(0, blank)) + fnum;
      int fd = ::open(st.infile.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        throw InputError("cannot open raw data file " + st.infile + " for frame " +
                         std::to_string(frame) + ", record " + std::to_string(p + 1) + ": " +
                         std::strerror(err));
      }
      st.fd = fd;
      int err = 0;
      if (!st.readAt(st.rec, kHeaderBytes, 0, err)) {
        st.closeFile();
        st.readFailure(frame, 1, err);
      }
      std::memcpy(st.dflag, st.rec + kInfoBytes, kFramesPerFile);
      st.icurf = k;
      st.out << " open file :" << std::string_view(padField(st.infile)).substr(0, 60) << '\n';
    }
    nstat = static_cast<unsigned char>(st.dflag[p - 1]) - 48;
    if (nstat == 0) return;
    record = p + 1;
    offset = static_cast<off_t>(p) * kRecordBytes;
  }

  // The frame record in one read: NFRM, FRMHD, IRAW.
  int err = 0;
  if (!st.readAt(st.rec, kFrameBytes, offset, err)) st.readFailure(frame, record, err);
  const uint8_t* rec = st.rec;
  st.nfrm = getLE32(rec);
  std::memcpy(frmhd.data(), rec + 4, frmhd.size());
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(st.iraw.data(), rec + 20, sizeof(uint16_t) * kRawWords);
  } else {
    for (int w = 0; w < kRawWords; ++w)
      st.iraw[w] = static_cast<uint16_t>(rec[20 + 2 * w] | rec[21 + 2 * w] << 8);
  }

  if (st.nfrm != frame) {
    std::string& m = st.line;
    m.assign(" frame number error : frame =");
    putInt(m, frame, 6);
    m += " -> ";
    putInt(m, st.nfrm, 6);
    m += '\n';
    st.out << m;
  }

  // Time stamp: sixteen packed-decimal nibbles, high nibble first.
  int* nt = st.nt;
  bool bad = false;
  for (int b = 0; b < 8; ++b) {
    nt[2 * b] = frmhd[b] >> 4;
    nt[2 * b + 1] = frmhd[b] & 0x0F;
  }
  for (int i = 0; i < 15; ++i) bad |= nt[i] > 9;
  auto two = [nt](int b) { return nt[2 * b] * 10 + std::min(nt[2 * b + 1], 9); };
  const int yy = two(0), mo = two(1), dd = two(2), hh = two(3), mi = two(4), ss = two(5);
  const int ms = two(6) * 10 + std::min(nt[14], 9);
  if (bad) {
    std::string& m = st.line;
    m.assign(" time stamp error : frame =");
    putInt(m, frame, 6);
    m += "   ";
    for (int i = 0; i < 15; ++i) m += kHex[nt[i]];
    m += " -> ";
    for (int v : {yy, mo, dd, hh, mi}) putZeroFilled(m, v, 2);
    const float sec = static_cast<float>(ss * 1000 + ms) / 1000.0f;
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%6.3f", static_cast<double>(sec));
    if (n > 6) m.append(6, '*');
    else m.append(buf, static_cast<std::size_t>(n));
    m += '\n';
    st.out << m;
  }

  ndjst = (yy > 90 ? yy + 1900 : yy + 2000) * 10000 + mo * 100 + dd;
  msjst = hh * 10000000 + mi * 100000 + ss * 1000 + ms;
  natt = 0;
  nfalt = (nt[15] >> 1) & 1;
  nfreq = (nt[15] & 1) ? 34 : 17;

  arrng(st.iraw, icorc, icors);
}

} // namespace lum
