// The FITS products of a run.
//
// A product name comes from the parameter file and is used literally: the
// file is created here with O_CREAT | O_EXCL (never replacing an existing file
// and never following a link), the FITS file is assembled by the library in
// memory, and its bytes are then written to the new file. The library's own
// file-name syntax ("!name" to overwrite, "mem://", "-" for standard output,
// "name[...]" and "name(template)" suffixes) thus never applies to a product
// name. A product that fails after its file was created is removed, so no
// partial cube is left behind.
#include "fitsout/products.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/packedtime.h"
#include "fitsout/planes.h"
#include "fitsout/puthdr.h"

namespace lum {

namespace {

constexpr std::size_t kBlock = 2880;
// Room for the header (41 cards need two blocks; four are kept) and the
// largest data unit, 57 x 55 x 600 reals padded to whole blocks.
constexpr std::size_t kHeaderRoom = 4 * kBlock;
constexpr std::size_t kDataRoom = (kPartSize * sizeof(float) + kBlock - 1) / kBlock * kBlock;
// The self-description tables (planes.h) follow the data unit when asked for.
constexpr std::size_t kImageCap = kHeaderRoom + kDataRoom + kPlaneTablesRoom;

// Writes all of `len` bytes to `fd`; false on any error.
bool writeAll(int fd, const unsigned char* p, std::size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return true;
}

// A fixed-point real keyword. The library would write a value that is not a
// finite number as a word no FITS reader accepts; such a value fails the
// keyword group with the library's status for an unconvertible real instead.
void putKeyF(fitsfile* f, const char* key, float value, int decimals, const char* comment,
             int* status) {
  if (*status == 0 && !std::isfinite(value)) *status = BAD_F2C;
  ffpkyf(f, key, value, decimals, comment, status);
}

// A product file created by this run: removed on destruction unless kept.
class NewFile {
 public:
  explicit NewFile(const std::string& name) : name_(name) {
    if (name.find('\0') != std::string::npos) return; // a name the system cannot hold
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    if (::fstat(fd_, &st_) != 0) {
      ::close(fd_);
      ::unlink(name_.c_str());
      fd_ = -1;
      return;
    }
    created_ = true;
  }
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !keep_) {
      // Remove only the file this run created, not one put in its place.
      struct stat now {};
      if (::lstat(name_.c_str(), &now) == 0 && now.st_dev == st_.st_dev &&
          now.st_ino == st_.st_ino)
        ::unlink(name_.c_str());
    }
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  bool ok() const { return created_; }
  bool write(const unsigned char* p, std::size_t len) { return writeAll(fd_, p, len); }
  bool close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
  }
  void keep() { keep_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  struct stat st_ {};
  bool created_ = false;
  bool keep_ = false;
};

} // namespace

int32_t midTime(int32_t msjst11, int32_t msjst12) {
  return msToPacked(int32_t((int64_t(packedToMs(msjst11)) + packedToMs(msjst12)) / 2));
}

std::string productPrefix(std::string_view outf) {
  const std::size_t blank = outf.find(' ');
  return std::string(blank == std::string_view::npos ? outf : outf.substr(0, blank));
}

ProductWriter::ProductWriter(const RunDir& dir, std::ostream& out)
    : dir_(dir),
      out_(out),
      image_(std::make_unique<unsigned char[]>(kImageCap)),
      imageCap_(kImageCap) {}

ProductWriter::~ProductWriter() = default;

int ProductWriter::write(std::string_view outf, const ProductStore& store, int32_t n,
                         const FirstLastValues& v, const FrameValues& fv,
                         const ProductDescription* describe) {
  if (n > kMaxPlanes) throw std::invalid_argument("more than 600 planes for the products");
  n = std::max<int32_t>(n, 0);
  const std::string prefix = productPrefix(outf);
  int istat = writeOne(prefix + "c.fits", "uv data(lin,cos)", store.plane(1, 1), n, v, fv,
                       describe);
  if (istat != 0) return istat;
  return writeOne(prefix + "s.fits", "uv data(lin,sin)", store.plane(2, 1), n, v, fv, describe);
}

namespace {

// The ephemeris keywords of one plane: group 1 (putoe1) of the first plane, group 2
// (putoe2) of the last. Returns the group's status (0 when every keyword was written).
int putEphemerisGroup(fitsfile* f, int group, const FirstLastValues& v) {
  const bool first = group == 1;
  const char* at = first ? "at naxis3=1" : "at naxis3=max";
  const char* digit = first ? "1" : "2";
  const struct {
    const char* key;
    float value;
    int decimals;
    const char* what;
  } keys[] = {
      {"solr", first ? v.SOLR11 : v.SOLR12, 2, "optical solar radius (arcsec)"},
      {"solp", first ? v.SOLP11 : v.SOLP12, 4, "solar polar angle (degree)"},
      {"solb", first ? v.SOLB11 : v.SOLB12, 4, "solar b0 (degree)"},
      {"dec", first ? v.DEC11 : v.DEC12, 4, "declination (degree)"},
      {"houra", first ? v.HA11 : v.HA12, 2, "hour angle (second)"},
      {"azimuth", first ? v.AZ11 : v.AZ12, 4, "azimuth (degree)"},
      {"altitud", first ? v.ALT11 : v.ALT12, 4, "altitude (degree)"},
  };
  int status = 0;
  for (const auto& k : keys) {
    const std::string key = std::string(k.key) + digit;
    const std::string comment = std::string(k.what) + " " + at;
    putKeyF(f, key.c_str(), k.value, k.decimals, comment.c_str(), &status);
  }
  return status;
}

// The common header and the two ephemeris keyword groups; a failed group is
// reported on `out` with its status.
void putHeader(fitsfile* fptr, std::string_view dataType, int32_t n, const FirstLastValues& v,
               const FrameValues& fv, std::ostream& out) {
  long naxes[3] = {kPlaneU, kPlaneV, n};
  // Header and group statuses start from 0 for every product.
  int hdrStat = 0;
  HeaderInputs h;
  h.bitpix = -32;
  h.naxis = 3;
  h.naxes = std::span<const long>(naxes, 3);
  h.jstDate = v.NDJST11;
  h.jstTime = midTime(v.MSJST11, v.MSJST12);
  h.jstStart = v.MSJST11;
  h.jstEnd = v.MSJST12;
  h.firstFrame = v.IFRM1;
  h.lastFrame = v.IFRM2;
  h.polarization = 1;
  h.attenuator = fv.natt;
  h.altMode = fv.nfalt;
  h.frequency = 34;
  h.frameStatus = fv.nstat;
  h.dataType = dataType;
  puthdr(fptr, h, hdrStat, out);
  for (int group : {1, 2}) {
    const int oe = putEphemerisGroup(fptr, group, v);
    if (oe != 0) out << " putoe" << group << " : istat =" << fmtInt(oe, 6) << '\n';
  }
}

} // namespace

int ProductWriter::writeOne(const std::string& name, std::string_view dataType,
                            const float* part, int32_t n, const FirstLastValues& v,
                            const FrameValues& fv, const ProductDescription* describe) {
  const std::size_t nelem = std::size_t(n) * kPlaneSize;
  int istat = 0; // main status
  auto fail = [&](int status) {
    const int err = errno;
    failedName_ = name;
    failedReason_ = (status == FILE_NOT_CREATED || status == WRITE_ERROR) && err != 0
                        ? std::strerror(err) : "";
    out_ << " istat =" << fmtInt(status, 8) << '\n';
    return status;
  };

  errno = 0;
  NewFile file(dir_.resolve(name));
  if (!file.ok()) return fail(FILE_NOT_CREATED);

  fitsfile* fptr = nullptr;
  void* buf = image_.get();
  std::size_t bufSize = imageCap_;
  // Only the part of the buffer this product can occupy is cleared.
  std::size_t used = kHeaderRoom + (nelem * sizeof(float) + kBlock - 1) / kBlock * kBlock;
  if (describe) used += kPlaneTablesRoom; // --- self-description
  std::memset(buf, 0, std::min(bufSize, used));
  ffimem(&fptr, &buf, &bufSize, 0, nullptr, &istat);
  if (istat != 0) return fail(istat);
  putHeader(fptr, dataType, n, v, fv, out_);

  // A header that could not be written leaves no valid primary array to
  // define; the data unit then fails with the library's status.
  ffrdef(fptr, &istat);
  // The planes are written straight from the store: the library copies them
  // into its own buffer to convert them and never writes to the array.
  ffppre(fptr, 0, 1, static_cast<LONGLONG>(nelem), const_cast<float*>(part), &istat);
  // --- self-description: the tables after the primary HDU; the current HDU is
  // then the last one, so its end below is the end of the file.
  if (describe && istat == 0) istat = appendPlaneTables(fptr, *describe);
  // --- end of self-description
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  ffghadll(fptr, &headStart, &dataStart, &dataEnd, &istat);
  int closeStat = 0;
  ffclos(fptr, &closeStat);
  if (istat == 0) istat = closeStat;
  errno = 0;
  if (istat == 0 && (dataEnd <= 0 || static_cast<std::size_t>(dataEnd) > bufSize))
    istat = WRITE_ERROR;
  if (istat != 0) return fail(istat);

  if (!file.write(static_cast<const unsigned char*>(buf), static_cast<std::size_t>(dataEnd)) ||
      !file.close())
    return fail(WRITE_ERROR);
  file.keep();

  std::string shown = name.substr(0, 40);
  shown.resize(40, ' ');
  out_ << " File " << shown << " written\n";
  return 0;
}

} // namespace lum
