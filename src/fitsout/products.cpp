// The FITS products of a run.
//
// A product name comes from the parameter file and is used literally: the FITS
// file's header (and tables) are assembled by the library in memory, its planes
// converted to the file's byte order a few at a time, and the bytes written to a
// temporary file beside the product, which gets the product's name only when
// both products are complete and on disk (never replacing an existing file
// unless asked to). The library's own file-name syntax ("!name" to overwrite,
// "mem://", "-" for standard output, "name[...]" and "name(template)" suffixes)
// thus never applies to a product name, and no partial cube is ever seen under
// a product's name.
#include "fitsout/products.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <stdexcept>
#include <vector>

#include "common/files.h"
#include "common/interrupt.h"
#include "common/landing.h"
#include "common/packedtime.h"
#include "fitsout/planes.h"
#include "fitsout/prodheader.h"
#include "fitsout/puthdr.h"

namespace lum {

namespace {

constexpr std::size_t kBlock = 2880;
// Room for the header (41 cards need two blocks; four are kept) and the
// self-description tables (planes.h), which follow the data unit when asked for.
// The library assembles the header for an empty data unit: the planes never pass
// through its buffer.
constexpr std::size_t kHeaderRoom = 4 * kBlock;
constexpr std::size_t kImageCap = kHeaderRoom + kPlaneTablesRoom;
// Planes converted to the file's byte order per write.
constexpr int kPlanesPerWrite = 16;

// A fixed-point real keyword. The library would write a value that is not a
// finite number as a word no FITS reader accepts; such a value fails the
// keyword group with the library's status for an unconvertible real instead.
void putKeyF(fitsfile* f, const char* key, float value, int decimals, const char* comment,
             int* status) {
  if (*status == 0 && !std::isfinite(value)) *status = BAD_F2C;
  ffpkyf(f, key, value, decimals, comment, status);
}

// Messages to two streams held back in the order they were made, and given on
// later in that order (the two streams may be one terminal).
class HeldMessages {
 public:
  std::ostream& out() { return out_; }
  std::ostream& warn() { return warn_; }
  void giveTo(std::ostream& out, std::ostream& warn) const {
    for (const auto& [toWarn, text] : pieces_) (toWarn ? warn : out) << text;
  }

 private:
  class Held : public std::streambuf {
   public:
    Held(std::vector<std::pair<bool, std::string>>& pieces, bool warn)
        : pieces_(pieces), warn_(warn) {}

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      add(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      add(s, n);
      return n;
    }

   private:
    void add(const char* s, std::streamsize n) {
      if (pieces_.empty() || pieces_.back().first != warn_) pieces_.emplace_back(warn_, "");
      pieces_.back().second.append(s, static_cast<std::size_t>(n));
    }
    std::vector<std::pair<bool, std::string>>& pieces_;
    bool warn_;
  };
  std::vector<std::pair<bool, std::string>> pieces_;
  Held outHeld_{pieces_, false}, warnHeld_{pieces_, true};
  std::ostream out_{&outHeld_}, warn_{&warnHeld_};
};

} // namespace

int32_t midTime(int32_t msjst11, int32_t msjst12) {
  return msToPacked(int32_t((int64_t(packedToMs(msjst11)) + packedToMs(msjst12)) / 2));
}

std::string productPrefix(std::string_view outf) {
  const std::size_t blank = outf.find(' ');
  return std::string(blank == std::string_view::npos ? outf : outf.substr(0, blank));
}

ProductWriter::ProductWriter(const RunDir& dir, std::ostream& out, std::ostream& warn,
                             bool concurrent)
    : dir_(dir), out_(out), warn_(warn), concurrent_(concurrent) {
  // Buffers are cleared per product; a second set only to write both at once.
  for (int i = 0; i < (concurrent ? 2 : 1); ++i) {
    image_[i] = std::make_unique_for_overwrite<unsigned char[]>(kImageCap);
    planes_[i] = std::make_unique_for_overwrite<unsigned char[]>(
        std::size_t{kPlanesPerWrite} * kPlaneSize * sizeof(float));
  }
}

ProductWriter::~ProductWriter() = default;

int ProductWriter::write(std::string_view outf, const ProductStore& store, int32_t n,
                         const FirstLastValues& v, const FrameValues& fv,
                         const ProductDescription* describe) {
  if (n > kMaxPlanes) throw std::invalid_argument("more than 600 planes for the products");
  n = std::max<int32_t>(n, 0);
  for (auto& p : pending_) p.reset();
  keywordFailures_ = 0;
  prefix_ = productPrefix(outf);
  names_ = {prefix_ + "c.fits", prefix_ + "s.fits"};
  const Job jobs[2] = {{0, names_[0], "uv data(lin,cos)", store.plane(1, 1), n, v, fv, describe},
                       {1, names_[1], "uv data(lin,sin)", store.plane(2, 1), n, v, fv, describe}};
  if (concurrent_) return writeBoth(jobs);
  int istat = report(jobs[0], land(jobs[0], assemble(jobs[0], out_, warn_, image_[0].get()),
                                   planes_[0].get()));
  testPoint("cosine-written");
  if (istat != 0) return istat;
  istat = report(jobs[1], land(jobs[1], assemble(jobs[1], out_, warn_, image_[0].get()),
                               planes_[0].get()));
  testPoint("sine-written");
  return istat;
}

// Both products at once: the sine product is assembled after the cosine one (its
// messages held back) and landed on a thread of its own while the cosine product
// lands; the messages then come in the order of the sequential writing, and a
// failed cosine product takes the sine product with it.
int ProductWriter::writeBoth(const Job (&jobs)[2]) {
  Assembled cos = assemble(jobs[0], out_, warn_, image_[0].get());
  if (cos.status != 0) {
    const int istat = report(jobs[0], cos);
    testPoint("cosine-written");
    return istat;
  }
  HeldMessages sineSaid;
  const int failuresBefore = keywordFailures_;
  Assembled sin = assemble(jobs[1], sineSaid.out(), sineSaid.warn(), image_[1].get());
  const int sineFailures = keywordFailures_ - failuresBefore;
  keywordFailures_ = failuresBefore;
  std::exception_ptr sineThrew;
  auto landSine = [&] {
    try {
      sin = land(jobs[1], sin, planes_[1].get());
    } catch (...) {
      sineThrew = std::current_exception();
    }
  };
  {
    std::jthread helper;  // joined on leaving this scope, also by an exception
    try {
      helper = std::jthread(landSine);
    } catch (const std::system_error&) {
      landSine();  // no thread to be had: one after the other
    }
    cos = land(jobs[0], cos, planes_[0].get());
  }
  if (sineThrew) std::rethrow_exception(sineThrew);
  int istat = report(jobs[0], cos);
  testPoint("cosine-written");
  if (istat != 0) {
    pending_[1].reset();
    return istat;
  }
  sineSaid.giveTo(out_, warn_);
  keywordFailures_ += sineFailures;
  istat = report(jobs[1], sin);
  testPoint("sine-written");
  return istat;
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

} // namespace

int putProductHeader(fitsfile* fptr, std::string_view dataType, int32_t n,
                     const FirstLastValues& v, const FrameValues& fv, std::ostream& out,
                     std::ostream& warn) {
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
  const std::vector<std::string> omitted = puthdr(fptr, h, hdrStat, out);
  int failures = static_cast<int>(omitted.size()) + (hdrStat != 0 ? 1 : 0);
  for (const std::string& what : omitted) warn << "lumcon34: " << what << '\n';
  for (int group : {1, 2}) {
    const int oe = putEphemerisGroup(fptr, group, v);
    if (oe != 0) out << " putoe" << group << " : istat =" << fmtInt(oe, 6) << '\n';
    failures += oe != 0 ? 1 : 0;
  }
  return failures;
}

namespace {

// The card NAXIS3 of the header bytes given the value n, as the library writes an
// integer value (right-justified in columns 11 to 30). False when there is no such card.
bool setThirdAxis(unsigned char* header, std::size_t size, int32_t n) {
  for (std::size_t at = 0; at + 80 <= size; at += 80) {
    if (std::memcmp(header + at, "NAXIS3  = ", 10) != 0) continue;
    char value[21];
    std::snprintf(value, sizeof value, "%20d", static_cast<int>(n));
    std::memcpy(header + at + 10, value, 20);
    return true;
  }
  return false;
}

// n planes of `part` in the file's byte order (big-endian), then zeros to the end
// of the data unit's last block, written through `file` a few planes at a time.
bool writeDataUnit(PendingFile& file, const float* part, int32_t n, unsigned char* buffer) {
  for (int32_t k = 0; k < n; k += kPlanesPerWrite) {
    const std::size_t count = std::size_t(std::min<int32_t>(kPlanesPerWrite, n - k)) * kPlaneSize;
    const float* from = part + std::size_t(k) * kPlaneSize;
    for (std::size_t j = 0; j < count; ++j) {
      uint32_t word;
      std::memcpy(&word, from + j, sizeof word);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
      std::memcpy(buffer + j * sizeof word, &word, sizeof word);
    }
    if (!file.write(buffer, count * sizeof(float))) return false;
  }
  const std::size_t bytes = std::size_t(n) * kPlaneSize * sizeof(float);
  const std::size_t fill = (kBlock - bytes % kBlock) % kBlock;
  std::memset(buffer, 0, fill);
  return fill == 0 || file.write(buffer, fill);
}

} // namespace

// The product's temporary file made, and its header (and tables) assembled in
// `image`, its messages going to out and warn.
ProductWriter::Assembled ProductWriter::assemble(const Job& job, std::ostream& out,
                                                 std::ostream& warn, unsigned char* image) {
  Assembled a;
  errno = 0;
  pending_[job.which] = std::make_unique<PendingFile>(dir_.resolve(job.name));
  if (!pending_[job.which]->ok()) {
    a.status = FILE_NOT_CREATED;
    a.reason = pending_[job.which]->error();
    return a;
  }
  int istat = 0; // main status
  fitsfile* fptr = nullptr;
  void* buf = image;
  std::size_t bufSize = kImageCap;
  // Only the part of the buffer this product can occupy is cleared.
  std::size_t used = kHeaderRoom;
  if (job.describe) used += kPlaneTablesRoom; // --- self-description
  std::memset(buf, 0, std::min(bufSize, used));
  ffimem(&fptr, &buf, &bufSize, 0, nullptr, &istat);
  if (istat != 0) return a.status = istat, a;
  // The header as for no planes; NAXIS3 gets its value n in the bytes below, which
  // are then those the library writes for n planes (its header and tables do not
  // depend on the data unit, which it would fill from the store as it is).
  keywordFailures_ += putProductHeader(fptr, job.dataType, 0, job.v, job.fv, out, warn);

  // A header that could not be written leaves no valid primary array to define,
  // which then fails with the library's status (a header without its NAXIS3 card is
  // a write error below).
  ffrdef(fptr, &istat);
  LONGLONG headStart = 0, headerEnd = 0, dataEnd = 0;
  ffghadll(fptr, &headStart, &headerEnd, &dataEnd, &istat);
  // --- self-description: the tables after the primary HDU; the current HDU is
  // then the last one, so its end below is the end of the file.
  if (job.describe && istat == 0) istat = appendPlaneTables(fptr, *job.describe);
  // --- end of self-description
  LONGLONG lastData = 0;
  ffghadll(fptr, &headStart, &lastData, &dataEnd, &istat);
  int closeStat = 0;
  ffclos(fptr, &closeStat);
  if (istat == 0) istat = closeStat;
  if (istat == 0 && (headerEnd <= 0 || dataEnd < headerEnd ||
                     static_cast<std::size_t>(dataEnd) > bufSize))
    istat = WRITE_ERROR;
  if (istat == 0 && !setThirdAxis(image, static_cast<std::size_t>(headerEnd), job.n))
    istat = WRITE_ERROR;
  a.status = istat;
  a.image = image;
  a.headerSize = static_cast<std::size_t>(headerEnd);
  a.size = static_cast<std::size_t>(dataEnd);
  return a;
}

// An assembled product written, its planes converted in `planes`, and on disk.
ProductWriter::Assembled ProductWriter::land(const Job& job, Assembled a, unsigned char* planes) {
  if (a.status != 0) return a;
  PendingFile& file = *pending_[job.which];
  if (!file.write(a.image, a.headerSize) || !writeDataUnit(file, job.part, job.n, planes) ||
      !file.write(a.image + a.headerSize, a.size - a.headerSize) || !file.finish()) {
    a.status = WRITE_ERROR;
    a.reason = file.error();
  }
  return a;
}

// On a failure " istat =" with the status (the failed product removed). Returns
// the status.
int ProductWriter::report(const Job& job, const Assembled& a) {
  if (a.status != 0) {
    failedName_ = job.name;
    failedReason_ = a.reason;
    out_ << " istat =" << fmtInt(a.status, 8) << '\n';
    pending_[job.which].reset();
    return a.status;
  }
  return 0;
}

bool ProductWriter::commit(bool replace, PendingFile* dump) {
  dumpFailed_ = recordFailed_ = false;
  if (!pending_[0] || !pending_[1]) return false;
  // The products (and calib.dat) land together: the old ones stay until all the
  // new ones have their names.
  std::vector<LandingItem> items = {{pending_[0].get(), replace, nullptr},
                                    {pending_[1].get(), replace, "between-products"}};
  if (dump != nullptr) items.push_back({dump, true, "dump-commit"});
  const LandingResult r = landTogether(items, landingJournal());
  if (!r.ok) {
    recordFailed_ = r.recordFailed;
    failedName_ = r.recordFailed ? landingJournal() : items[r.failed].file->path();
    failedReason_ = r.error;
    dumpFailed_ = !r.recordFailed && dump != nullptr && r.failed == 2;
    for (auto& p : pending_) p.reset();
    return false;
  }
  for (const std::string& name : names_) {
    std::string shown = name.substr(0, 40);
    shown.resize(40, ' ');
    out_ << " File " << shown << " written\n";
  }
  return true;
}

std::string ProductWriter::landingJournal() const {
  return dir_.resolve(prefix_) + std::string(kLandingMark);
}

} // namespace lum
