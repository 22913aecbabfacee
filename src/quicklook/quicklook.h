// Quick look at the products of a run: one plane of the two uv cubes read
// back, its dirty map, a PNG picture of the map beside the uv amplitudes, the
// map as a FITS image, and the comparison of a run with the truth file of a
// simulated observation (antenna gains and visibilities).
//
// The dirty map: the 57 x 55 samples of a plane are put back on a 512 x 512
// grid at their spacings (u = ipos(i), v = ipos(l)); the samples hold both a
// visibility and its conjugate at the opposite spacing, so the transform
//     I(x, y) = (1 / 3135) sum V(u, v) exp(+2 pi i (u x + v y) / 512)
// is real. Pixel (x, y) lies x / (512 b) radians west and y / (512 b) north of
// the phase centre, b being the basic spacing in wavelengths; a point source
// of flux F appears with peak F at its position.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "fitsout/products.h"
#include "sim/simulate.h"

namespace lum {

// One plane of a product pair: sample (i, l), i = -28..28, l = -27..27, at
// index (l + 27) * 57 + (i + 28); real part from the cosine product, imaginary
// part from the sine product.
struct UvPlane {
  int32_t planes = 0; // NAXIS3 of the products
  std::array<std::complex<float>, kPlaneSize> s{};
  std::complex<float> at(int i, int l) const { return s[std::size_t((l + 27) * kPlaneU + (i + 28))]; }
  std::complex<float>& at(int i, int l) { return s[std::size_t((l + 27) * kPlaneU + (i + 28))]; }
};

// Reads plane `plane` (1..NAXIS3) of prefix + "c.fits" and prefix + "s.fits";
// the names are taken literally. Throws InputError naming the file when a
// product is missing, unreadable, not a 57 x 55 x n cube, when the two
// products differ in their number of planes, or when the plane is not there.
UvPlane readProductPlane(const std::string& prefix, int32_t plane);

// The times of the planes of a product. The primary header carries the centre
// frames (STARTFRM, ENDFRM) and times (JSTDATE, JST-STRT, JST-END) of the first
// and the last plane; the centres between are equally spaced. A product with a
// PLANES table gives each plane's centre frame and mid time itself.
struct ProductTimes {
  int32_t planes = 0;                  // NAXIS3
  int32_t startFrame = 0, endFrame = 0; // 0: not in the header
  std::string jstDate;                 // "yyyy-mm-dd"; empty: not in the header
  int32_t startMs = -1, endMs = -1;    // JST milliseconds of the day; -1: not in the header
  std::vector<int32_t> tableCentre;    // from PLANES, one per plane; empty: no such column
  std::vector<std::string> tableMidJst, tableMidUtc; // from PLANES, as written
};
// Reads the times of a product (a name taken literally); throws InputError
// naming the file when it cannot be read.
ProductTimes readProductTimes(const std::string& product);

// One plane's centre frame and mid time; 0 and empty when the product cannot tell.
struct PlaneTime {
  int32_t frame = 0;
  std::string jst, utc; // "yyyy-mm-dd hh:mm:ss.mmm"
};
PlaneTime planeTime(const ProductTimes& t, int32_t plane);

// A square map, x (west) fastest, y (north) increasing with the row; the
// phase centre is pixel (n/2, n/2).
struct DirtyMap {
  static constexpr int kN = 512;
  std::vector<float> pix = std::vector<float>(std::size_t(kN) * kN, 0.0f);
  float at(int x, int y) const { return pix[std::size_t(y) * kN + x]; }
  // Pixel size in arcseconds for a basic spacing of `spacingWavelengths`.
  static double pixelArcsec(double spacingWavelengths);
};

// The brightest pixel of a map, as offsets in pixels from the centre.
struct MapPeak {
  int dx = 0, dy = 0;
  float value = 0;
};
MapPeak mapPeak(const DirtyMap& m);

// Makes dirty maps; owns the FFTW plan and its buffers (made once).
class DirtyMapper {
 public:
  DirtyMapper();
  ~DirtyMapper();
  DirtyMapper(const DirtyMapper&) = delete;
  DirtyMapper& operator=(const DirtyMapper&) = delete;
  void make(const UvPlane& p, DirtyMap& map);

 private:
  void* in_ = nullptr;  // fftwf_complex[512 * 512]
  void* out_ = nullptr;
  void* plan_ = nullptr;
};

// An 8-bit RGB picture, rows top to bottom.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// What the quick-look picture says besides its pixels: the title lines, the
// unit of the map and the pixel size of the map in arcseconds (no ticks when 0).
struct LookLabels {
  std::vector<std::string> title;
  std::string unit = "correlator units";
  double pixelArcsec = 0;
};

// The quick-look picture: the map (north up, west right, ticks in arcminutes)
// and the uv amplitudes (log10, u right, v up, one block per sample, ticks in
// basic spacings), each with its colour scale and its range, under the title.
Picture renderQuickLook(const DirtyMap& map, const UvPlane& p, const LookLabels& labels);

// Writes a PNG file. Refuses (returns false and says why in `why`) when the
// file exists and `force` is false; never follows the name into an existing
// file otherwise than by replacing it on `force`.
bool writePng(const std::string& path, const Picture& pic, bool force, std::string& why);

// Writes the map as a two-dimensional FITS image (BITPIX -32) with its pixel
// size; same refusal rule as writePng.
bool writeMapFits(const std::string& path, const DirtyMap& map, double pixelArcsec, bool force,
                  std::string& why);

// --- comparison with the truth of a simulated observation ----------------------

// The calibration solutions of calib.dat: 168 integers per image, as a stream of
// whitespace-separated integers. Throws InputError naming the file (and the
// number of the value) on a word that is no integer or a short last record.
std::vector<std::array<int16_t, 168>> readCalibDump(const std::string& path);

// The phase gradient redundant calibration cannot see: alpha = arg V(1, 0),
// beta = arg V(0, 1) of the true sky, in degrees. The calibrated visibility at
// (u, v) is V(u, v) exp(-i (alpha u + beta v)) and the solved phase of the
// antenna at (x, y) is its true phase + alpha x + beta y.
struct PhaseGradient {
  double alphaDeg = 0, betaDeg = 0;
};
PhaseGradient truthGradient(const Truth& t, double tSec = 0);

// The true visibility at sample (i, l), tSec seconds after the first frame:
// the truth's visibilities with the changes of its sources' fluxes added.
std::complex<double> truthVisibility(const Truth& t, int i, int l, double tSec);

// Whether the truth changes in time: drifting gains (more than one block) or a
// source whose flux changes.
bool truthVaries(const Truth& t);

// The truth of a run that leaves `antennas` (indices 1..84) out as antennas out
// of use: they are flagged in every gain block, and the samples they alone give
// (rows v = +-y of N antennas; u = -x above v = 0 and +x below it of W antennas,
// both on v = 0; the mirror of that of E antennas) are expected at zero.
void leaveOut(Truth& t, const std::vector<int>& antennas);

// The true gains at a frame: interpolated linearly between the blocks around it
// (phases along the shorter way), the first or last block outside them.
TruthGains truthGainsAt(const Truth& t, double frame);

// Solved gains against the true gains, antenna by antenna in the solution order
// N01..N28, W01..W28, E01..E28; phases with the gradient removed and the
// difference wrapped into [-180, 180).
struct GainRow {
  int antenna = 0; // antenna index 1..84
  bool flagged = false;
  double trueGain = 0, truePhaseDeg = 0;
  double solvedGain = 0, solvedPhaseDeg = 0; // gradient removed
  double phaseErrDeg = 0;                    // solved - true, wrapped
};
struct GainComparison {
  std::array<GainRow, 84> rows{};
  double rmsPhaseErrDeg = 0, maxPhaseErrDeg = 0; // over antennas in use
  double rmsGainErr = 0, maxGainErr = 0;         // relative: solved / true - 1
};
GainComparison compareGains(const TruthGains& truth, const std::array<int16_t, 168>& solution,
                            const PhaseGradient& g);

// A product plane against the true visibilities times exp(-i (alpha u + beta v))
// (the gradient of `g`; a zero gradient compares with the true sky itself), over
// the 3134 samples other than the origin, which never holds data.
struct VisComparison {
  double rmsResidual = 0;  // rms of |product - expected|
  double maxResidual = 0;
  double rmsExpected = 0;  // rms of |expected|
  int samples = 0;         // samples compared
};
// Samples left out of a comparison, by their place in a plane (u fastest).
using SampleMask = std::array<bool, kPlaneSize>;
// tSec: the plane's time, seconds after the first frame. Every sample but the
// origin is compared, except those of `leaveOut` when given.
VisComparison compareVisibilities(const UvPlane& p, const Truth& t, const PhaseGradient& g, double tSec = 0,
                                  const SampleMask* leaveOut = nullptr);


} // namespace lum
