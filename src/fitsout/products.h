// The two FITS products of a run: prefix + "c.fits" with the cosine parts and
// prefix + "s.fits" with the sine parts of the compressed uv samples of every
// scheduled image, each with the common header and the ephemeris of its first
// and last plane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/rundir.h"
#include "solar/caleph.h"

namespace lum {

struct ProductDescription; // fitsout/planes.h

inline constexpr int kPlaneU = 57;                      // first axis: u positions
inline constexpr int kPlaneV = 55;                      // second axis: v positions
inline constexpr int kPlaneSize = kPlaneU * kPlaneV;    // 3135 samples per plane
inline constexpr int kMaxPlanes = 600;                  // most image times of a run
inline constexpr std::size_t kPartSize = std::size_t(kPlaneSize) * kMaxPlanes;

// CRLAB: the product store, 57 x 55 x 600 x 2 reals. Part 1 holds the cosine
// planes (CCA), part 2 the sine planes (CCB); within a plane the first index
// (u) varies fastest. About 15 MB: the owner allocates it once on the heap, e.g.
// std::make_unique<ProductStore>() (all planes start at 0), or, when every plane
// is written before it is read (the image loop writes zeros for a skipped image),
// std::make_unique_for_overwrite<ProductStore>().
struct ProductStore {
  std::array<float, kPartSize * 2> CRLAB;

  // Plane k (1..600) of part (1 = cosine, 2 = sine): kPlaneSize values.
  float* plane(int part, int k) {
    return CRLAB.data() + std::size_t(part - 1) * kPartSize + std::size_t(k - 1) * kPlaneSize;
  }
  const float* plane(int part, int k) const {
    return CRLAB.data() + std::size_t(part - 1) * kPartSize + std::size_t(k - 1) * kPlaneSize;
  }
};

// Values of the first image (first plane) and of the last image (last plane).
struct FirstLastValues {
  float DEC11 = 0, HA11 = 0, SOLR11 = 0, SOLP11 = 0, SOLB11 = 0, AZ11 = 0, ALT11 = 0;
  int32_t NDJST11 = 0, MSJST11 = 0, IFRM1 = 0;
  float DEC12 = 0, HA12 = 0, SOLR12 = 0, SOLP12 = 0, SOLB12 = 0, AZ12 = 0, ALT12 = 0;
  int32_t MSJST12 = 0, IFRM2 = 0;

  void setFirst(const SolarPosition& p, int32_t ndjst, int32_t msjst, int32_t ifrm) {
    DEC11 = p.DEC; HA11 = p.HA; SOLR11 = p.SOLR; SOLP11 = p.SOLP; SOLB11 = p.SOLB;
    AZ11 = p.AZ; ALT11 = p.ALT;
    NDJST11 = ndjst; MSJST11 = msjst; IFRM1 = ifrm;
  }
  void setLast(const SolarPosition& p, int32_t msjst, int32_t ifrm) {
    DEC12 = p.DEC; HA12 = p.HA; SOLR12 = p.SOLR; SOLP12 = p.SOLP; SOLB12 = p.SOLB;
    AZ12 = p.AZ; ALT12 = p.ALT;
    MSJST12 = msjst; IFRM2 = ifrm;
  }
};

// The frame-header values of the last synthesis: attenuation, altitude flag, status.
struct FrameValues {
  int32_t natt = 0, nfalt = 0, nstat = 0;
};

// The midpoint of two packed JST times (hhmmssmmm), truncated to the millisecond.
int32_t midTime(int32_t msjst11, int32_t msjst12);

// The product name prefix from the OUTF field: its text before the first
// blank, or the whole text when it holds no blank.
std::string productPrefix(std::string_view outf);

// Writes the products of a run. Owns the buffer the FITS header and tables are
// assembled in and the one the planes are converted in, both allocated once at
// construction; the planes are read straight from the store.
class ProductWriter {
 public:
  // Product names are taken relative to `dir`; messages go to `out`, the date
  // and time keywords left out to `warn`.
  // `concurrent`: both products are written at once (the messages, the files and the
  // order of failures stay those of writing one after the other).
  ProductWriter(const RunDir& dir, std::ostream& out, std::ostream& warn,
                bool concurrent = false);
  ~ProductWriter();
  ProductWriter(const ProductWriter&) = delete;
  ProductWriter& operator=(const ProductWriter&) = delete;

  // Writes prefix + "c.fits" from part 1 and then prefix + "s.fits" from part 2
  // of `store`, n planes each (n <= 0: no planes, NAXIS3 = 0; n > 600 throws
  // std::invalid_argument), each complete and on disk under a temporary name
  // beside its own until commit(). Each product is created under its literal name and
  // never replaces an existing file. On a failure prints " istat =" with the status (105: the file
  // exists or cannot be created; 106: it could not be written), removes the
  // failed product and does not attempt the sine product after a failed
  // cosine product. Returns 0 when both products were written, else that status.
  // With `describe`, each product also gets the tables PLANES and UVPOS after its
  // primary HDU, which stays byte for byte as without them (fitsout/planes.h).
  int write(std::string_view outf, const ProductStore& store, int32_t n,
            const FirstLastValues& v, const FrameValues& fv,
            const ProductDescription* describe = nullptr);

  // Gives both written products, and `dump` (calib.dat's new records) when given,
  // their names as one landing (common/files.h): over existing products only when
  // `replace`, over an existing calib.dat always. Every name is checked before any
  // is replaced, and a failure or a stop leaves the old set whole. Prints " File
  // <name> written" per product once all have their names; false when one could
  // not be given its name (failedProduct() names it; dumpFailed() tells whether it
  // was `dump`), or when the landing's record could not be written (recordFailed():
  // failedProduct() then names the record; nothing was replaced).
  bool commit(bool replace, PendingFile* dump = nullptr);
  bool dumpFailed() const { return dumpFailed_; }
  bool recordFailed() const { return recordFailed_; }

  // The landing's record (prefix + ".lumcon34-landing"), which a killed run leaves
  // for the next run of the same products to act on (common/landing.h).
  std::string landingJournal() const;

  // Keyword groups that failed and date or time keywords left out in the last
  // write: the products are whole, but the run must not report success.
  int keywordFailures() const { return keywordFailures_; }

  // After a failed write or commit: the name of the product that failed, and the
  // system's reason when the file could not be created or written (else empty).
  const std::string& failedProduct() const { return failedName_; }
  const std::string& failedReason() const { return failedReason_; }

 private:
  // One product to write: its index (0 cosine, 1 sine), name, data type, planes.
  struct Job {
    int which;
    std::string name;
    std::string_view dataType;
    const float* part;
    int32_t n;
    const FirstLastValues& v;
    const FrameValues& fv;
    const ProductDescription* describe;
  };
  // A product's header and tables as assembled, and its status so far.
  struct Assembled {
    int status = 0;
    std::string reason;  // the system's, when the file could not be made or written
    const unsigned char* image = nullptr;
    std::size_t headerSize = 0, size = 0;  // header; header, empty data unit and tables
  };
  Assembled assemble(const Job& job, std::ostream& out, std::ostream& warn, unsigned char* image);
  Assembled land(const Job& job, Assembled a, unsigned char* planes);
  int report(const Job& job, const Assembled& a);
  int writeBoth(const Job (&jobs)[2]);

  RunDir dir_;
  std::ostream& out_;
  std::ostream& warn_;
  std::array<std::unique_ptr<PendingFile>, 2> pending_;
  int keywordFailures_ = 0;
  bool concurrent_ = false;
  // Per product written at once: the FITS header and tables as they are assembled,
  // and planes in the file's byte order, a few at a time.
  std::array<std::unique_ptr<unsigned char[]>, 2> image_;
  std::array<std::unique_ptr<unsigned char[]>, 2> planes_;
  std::string failedName_, failedReason_;
  std::string prefix_;
  std::array<std::string, 2> names_;
  bool dumpFailed_ = false;
  bool recordFailed_ = false;
};

} // namespace lum
