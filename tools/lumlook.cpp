// lumlook: quick-look picture of one plane of the uv products of a lumcon34 run.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quicklook/quicklook.h"
#include "common/errors.h"
#include "sim/sky.h"

#include "toolmain.h"

namespace {

const char* kUsage = R"(usage: lumlook [options] PREFIX [PLANE]

Reads plane PLANE (default 1) of the products PREFIXc.fits and PREFIXs.fits,
puts the 57 x 55 uv samples back on the uv grid at their spacings, transforms
them into the dirty map (512 x 512 pixels, phase centre in the middle) and
writes a PNG picture with the map (north up, west right) beside the uv
amplitudes (log10, one block per sample), each with its colour scale.

Options:
  --plane N            the plane to show (same as the PLANE argument)
  --out FILE           the picture (default PREFIXlookN.png)
  --fits               also write the map as a FITS image, PREFIXmapN.fits
  --fits-out FILE      also write the map as a FITS image, to FILE
  --spacing LAMBDA     basic spacing in wavelengths, for the pixel size (default 170)
  --force              replace an existing picture or map
  --help               this text

Exit status: 0 done; 1 an output exists (without --force) or cannot be written;
2 a wrong option or a missing or unreadable product.
)";

using lumtool::UsageError;

int toPlane(const std::string& opt, const std::string& s) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno == ERANGE || v < 1 || v > 600)
    throw UsageError(opt + ": not a plane number 1..600: '" + s + "'");
  return static_cast<int>(v);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> pos;
  std::string out, fitsOut;
  bool fits = false, force = false, planeGiven = false;
  int plane = 1;
  double spacing = lum::Sky::kDefaultSpacing;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= args.size()) throw UsageError(a + ": missing value");
      return args[++k];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--plane") {
      plane = toPlane(a, value());
      planeGiven = true;
    } else if (a == "--out") {
      out = value();
      if (out.empty()) throw UsageError("--out: empty file name");
    } else if (a == "--fits") {
      fits = true;
    } else if (a == "--fits-out") {
      fits = true;
      fitsOut = value();
      if (fitsOut.empty()) throw UsageError("--fits-out: empty file name");
    } else if (a == "--spacing") {
      const std::string v = value();
      char* end = nullptr;
      spacing = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(spacing > 0) || spacing > 1e9)
        throw UsageError("--spacing: not a positive number: '" + v + "'");
    } else if (a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option '" + a + "'");
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty()) throw UsageError("a product PREFIX is required");
  if (pos.size() > 2) throw UsageError("too many arguments: '" + pos[2] + "'");
  if (pos.size() == 2) {
    if (planeGiven) throw UsageError("the plane is given twice (--plane and PLANE)");
    plane = toPlane("PLANE", pos[1]);
  }
  const std::string& prefix = pos[0];
  if (out.empty()) out = prefix + "look" + std::to_string(plane) + ".png";
  if (fits && fitsOut.empty()) fitsOut = prefix + "map" + std::to_string(plane) + ".fits";
  if (fits && fitsOut == out) throw UsageError("the picture and the FITS map would be the same file");

  if (!force) {
    // Refuse before anything is written; the files are still created exclusively.
    for (const std::string& f : {out, fitsOut}) {
      std::error_code ec;
      if (!f.empty() && std::filesystem::symlink_status(f, ec).type() != std::filesystem::file_type::not_found) {
        std::cerr << "lumlook: " << f << " exists (use --force to replace it)\n";
        return 1;
      }
    }
  }
  const lum::UvPlane p = lum::readProductPlane(prefix, plane);
  lum::DirtyMap map;
  lum::DirtyMapper mapper;
  mapper.make(p, map);
  const lum::MapPeak pk = lum::mapPeak(map);
  const double px = lum::DirtyMap::pixelArcsec(spacing);
  const std::string title = prefix + " PLANE " + std::to_string(plane) + " OF " + std::to_string(p.planes);
  std::string why;
  if (!lum::writePng(out, lum::renderQuickLook(map, p, title), force, why)) {
    std::cerr << "lumlook: " << why << "\n";
    return 1;
  }
  std::cout << "lumlook: " << out << ": plane " << plane << " of " << p.planes << ", map peak " << pk.value
            << " at " << pk.dx * px / 60.0 << " arcmin west, " << pk.dy * px / 60.0 << " arcmin north (pixel "
            << px << " arcsec)\n";
  if (fits) {
    if (!lum::writeMapFits(fitsOut, map, px, force, why)) {
      std::cerr << "lumlook: " << why << "\n";
      return 1;
    }
    std::cout << "lumlook: " << fitsOut << ": the map as a FITS image\n";
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumlook", run, argc, argv); }
