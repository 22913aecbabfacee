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

// The quick-look picture: the map (north up, west right) and the uv
// amplitudes (log10, u right, v up, one block per sample), each with its colour
// scale and its range, under a title line.
Picture renderQuickLook(const DirtyMap& map, const UvPlane& p, const std::string& title);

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
PhaseGradient truthGradient(const Truth& t);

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
};
VisComparison compareVisibilities(const UvPlane& p, const Truth& t, const PhaseGradient& g);


} // namespace lum
