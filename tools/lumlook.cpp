// lumlook: quick-look picture of one plane of the uv products of a lumcon34 run.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "quicklook/quicklook.h"
#include "sim/sky.h"

#include "toolmain.h"

namespace {

// Turns one plane of a run's uv products into a picture and, on request, a FITS map. parseOptions
// gathers the words in a LookCommand, and complete adds the defaults that need the prefix once the
// whole line is read. makeLook then looks for existing outputs, reads and transforms the plane,
// and writes the picture before the map. It returns 1 when an output is in the way or cannot be
// written, while exceptions reach toolMain and become status 2.
const char* kUsage = R"(usage: lumlook [options] PREFIX [PLANE]

Reads plane PLANE (default 1) of the products PREFIXc.fits and PREFIXs.fits,
puts the 57 x 55 uv samples back on the uv grid at their spacings, transforms
them into the dirty map (512 x 512 pixels, phase centre in the middle) and
writes a PNG picture with the map (north up, west right, ticks in arcminutes)
beside the uv amplitudes (log10, one block per sample, ticks in basic
spacings), each with its colour scale, under a title with the plane's mid time
(JST and UTC) and centre frame. Map values are in correlator units.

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

using lumtool::CommandLine;
using lumtool::UsageError;

struct LookOptions {
  std::string prefix;
  int plane = 1;
  std::string out;     // the picture
  std::string fitsOut; // the FITS map; empty: none
  bool force = false;
  double spacing = lum::Sky::kDefaultSpacing;
};

// The command line as given, before the defaults that depend on the prefix.
struct LookCommand {
  LookOptions o;
  std::vector<std::string> args; // PREFIX [PLANE]
  // planeGiven is needed because plane starts at 1, so the number alone cannot tell --plane 1 from
  // no option.
  bool fits = false, planeGiven = false;
};

int planeArg(const std::string& opt, const std::string& s) {
  return static_cast<int>(lumtool::integerArg(opt, s, 1, 600));
}

double spacingValue(CommandLine& cl) {
  const std::string v = cl.value();
  const double spacing = lumtool::realArg(cl.word(), v);
  // The negated test also refuses a NaN, which strtod reads from "nan"; the upper bound refuses
  // "inf".
  if (!(spacing > 0) || spacing > 1e9) throw UsageError("--spacing: not a positive number: '" + v + "'");
  return spacing;
}

// The prefix and the plane from the arguments, and the default file names.
LookOptions complete(const LookCommand& c) {
  LookOptions o = c.o;
  if (c.args.empty()) throw UsageError("a product PREFIX is required");
  if (c.args.size() > 2) throw UsageError("too many arguments: '" + c.args[2] + "'");
  if (c.args.size() == 2) {
    // Both forms together are refused even when they name the same plane.
    if (c.planeGiven) throw UsageError("the plane is given twice (--plane and PLANE)");
    o.plane = planeArg("PLANE", c.args[1]);
  }
  o.prefix = c.args[0];
  // The names are built only now that the plane is settled: prefix sim with plane 3 gives
  // simlook3.png here and simmap3.fits below.
  if (o.out.empty()) o.out = o.prefix + "look" + std::to_string(o.plane) + ".png";
  if (c.fits && o.fitsOut.empty()) o.fitsOut = o.prefix + "map" + std::to_string(o.plane) + ".fits";
  // An empty fitsOut means no map and cannot match, because out has a name by now.
  if (o.fitsOut == o.out) throw UsageError("the picture and the FITS map would be the same file");
  return o;
}

// The options of the command line; nothing when it asks for --help.
std::optional<LookOptions> parseOptions(int argc, char** argv) {
  LookCommand c;
  CommandLine cl(argc, argv);
  while (cl.next()) {
    const std::string& a = cl.word();
    // Help ends the walk at once, so later words go unread, but a wrong word before it has already
    // thrown.
    if (cl.isHelp()) return std::nullopt;
    if (a == "--plane") {
      c.o.plane = planeArg(a, cl.value());
      c.planeGiven = true;
    } else if (a == "--out") c.o.out = cl.fileValue();
    else if (a == "--fits") c.fits = true;
    else if (a == "--fits-out") {
      // Naming the map also asks for it, and complete keeps this name wherever --fits stands on
      // the line.
      c.fits = true;
      c.o.fitsOut = cl.fileValue();
    } else if (a == "--spacing") c.o.spacing = spacingValue(cl);
    else if (a == "--force") c.o.force = true;
    else if (cl.isOption()) throw UsageError("unknown option '" + a + "'");
    else c.args.push_back(a);
  }
  return complete(c);
}

// The first output that exists already; empty when none does.
std::string existingOutput(const LookOptions& o) {
  for (const std::string& f : {o.out, o.fitsOut}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. So does a path
    // whose state cannot be determined, since its type is then not not_found.
    if (!f.empty() && std::filesystem::symlink_status(f, ec).type() != std::filesystem::file_type::not_found)
      return f;
  }
  return {};
}

// The title: the product and the plane, and the plane's mid time with its
// centre frame when the product tells them.
lum::LookLabels lookLabels(const LookOptions& o, const lum::UvPlane& p, double pixelArcsec) {
  lum::LookLabels l;
  l.pixelArcsec = pixelArcsec;
  l.title.push_back(o.prefix + " PLANE " + std::to_string(o.plane) + " OF " + std::to_string(p.planes));
  const lum::PlaneTime t = lum::planeTime(lum::readProductTimes(o.prefix + "c.fits"), o.plane);
  // An empty jst marks an unknown time, and frame 0 below an unknown frame, which is left out of
  // the title.
  std::string when = t.jst.empty() ? "MID TIME UNKNOWN" : "MID " + t.jst + " JST (" + t.utc + " UTC)";
  if (t.frame != 0) when += ", FRAME " + std::to_string(t.frame);
  l.title.push_back(when);
  return l;
}

int makeLook(const LookOptions& o) {
  if (!o.force) {
    // Refuse before anything is written; the files are still created exclusively.
    if (const std::string f = existingOutput(o); !f.empty()) {
      std::cerr << "lumlook: " << f << " exists (use --force to replace it)\n";
      return 1;
    }
  }
  // The product is read before an output is opened, so an exception here leaves no new picture
  // behind.
  const lum::UvPlane p = lum::readProductPlane(o.prefix, o.plane);
  lum::DirtyMap map;
  lum::DirtyMapper mapper;
  mapper.make(p, map);
  const lum::MapPeak pk = lum::mapPeak(map);
  const double px = lum::DirtyMap::pixelArcsec(o.spacing);
  const lum::LookLabels labels = lookLabels(o, p, px);
  std::string why;
  // force goes along to the writer, which also has to deal with a file that appeared after the
  // check above; why receives the reason for a failure.
  if (!lum::writePng(o.out, lum::renderQuickLook(map, p, labels), o.force, why)) {
    std::cerr << "lumlook: " << why << "\n";
    return 1;
  }
  // The peak offsets are in pixels: with px at 20 arcsec, a dx of 12 prints as 12 * 20 / 60 = 4
  // arcmin.
  std::cout << "lumlook: " << o.out << ": plane " << o.plane << " of " << p.planes << ", map peak " << pk.value
            << " at " << pk.dx * px / 60.0 << " arcmin west, " << pk.dy * px / 60.0 << " arcmin north (pixel "
            << px << " arcsec)\n";
  // If the map fails, the picture stays on disk, and a repeated run then needs --force to get past
  // existingOutput.
  if (!o.fitsOut.empty()) {
    if (!lum::writeMapFits(o.fitsOut, map, px, o.force, why)) {
      std::cerr << "lumlook: " << why << "\n";
      return 1;
    }
    std::cout << "lumlook: " << o.fitsOut << ": the map as a FITS image\n";
  }
  return 0;
}

int run(int argc, char** argv) {
  const std::optional<LookOptions> o = parseOptions(argc, argv);
  if (!o) {
    std::cout << kUsage;
    return 0;
  }
  return makeLook(*o);
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumlook", run, argc, argv); }
