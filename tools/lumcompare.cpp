// lumcompare: a lumcon34 run on a simulated observation against its truth: the
// solved antenna gains of calib.dat and the visibilities of one product plane.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "quicklook/quicklook.h"
#include "rawdata/tables.h"
#include "sim/simulate.h"

#include "toolmain.h"

namespace {

const char* kUsage = R"(usage: lumcompare [options] DIR

Compares the lumcon34 run made in DIR on a simulated observation (lumsim) with
the truth file DIR/truth.txt: the solved gains and phases of one record of
DIR/calib.dat against the true ones, and one plane of the products against the
true visibilities. Redundant calibration cannot see a phase gradient across the
array; the gradient alpha = arg V(1,0), beta = arg V(0,1) of the true sky is
removed from the solved phases (solved - alpha x - beta y) and put on the true
visibilities (V exp(-i(alpha u + beta v))) before they are compared.

Options:
  --record N           record of calib.dat (default: the last)
  --prefix P           product prefix inside DIR (default sim)
  --plane K            product plane (default 1)
  --antennas A,B,...   antennas of the table (default N01,N02,N10,N28,W01,W12,W28,E01,E12,E28)
  --help               this text
)";

using lumtool::CommandLine;
using lumtool::UsageError;

struct CompareOptions {
  std::filesystem::path dir;
  std::string prefix = "sim";
  int record = 0; // 0: the last
  int plane = 1;
  std::vector<int> antennas; // indices 1..84, in the order of the table
};

std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

// The options of the command line; nothing when it asks for --help.
std::optional<CompareOptions> parseOptions(int argc, char** argv) {
  CompareOptions o;
  std::string names = "N01,N02,N10,N28,W01,W12,W28,E01,E12,E28";
  CommandLine cl(argc, argv);
  while (cl.next()) {
    const std::string& a = cl.word();
    if (cl.isHelp()) return std::nullopt;
    if (a == "--record") o.record = static_cast<int>(cl.integerValue(1, 1000000));
    else if (a == "--prefix") o.prefix = cl.value();
    else if (a == "--plane") o.plane = static_cast<int>(cl.integerValue(1, 1000000));
    else if (a == "--antennas") names = cl.value();
    else if (cl.isOption()) throw UsageError("unknown option '" + a + "'");
    else if (o.dir.empty()) o.dir = a;
    else throw UsageError("too many arguments: '" + a + "'");
  }
  if (o.dir.empty()) throw UsageError("the directory DIR is required");
  for (const std::string& n : lumtool::splitComma(names)) o.antennas.push_back(lumtool::antennaArg("--antennas", n));
  return o;
}

void showGradient(const lum::Truth& truth, const lum::PhaseGradient& g) {
  std::cout << "phase gradient of the true sky: alpha = arg V(1,0) = " << fmt("%.2f", g.alphaDeg)
            << " deg, beta = arg V(0,1) = " << fmt("%.2f", g.betaDeg) << " deg\n";
  if (truth.spacingWavelengths > 0) {
    // The calibrated visibilities carry exp(-i(alpha u + beta v)): their map is
    // the true map shifted by (alpha, beta) / 360 of the field, 1 / b radians.
    const double field = 180.0 / 3.14159265358979 * 60.0 / truth.spacingWavelengths;
    std::cout << "  so the calibrated map is the true map shifted by " << fmt("%.2f", g.alphaDeg / 360.0 * field)
              << "' west, " << fmt("%.2f", g.betaDeg / 360.0 * field) << "' north (field "
              << fmt("%.2f", field) << "', wrapping)\n";
  }
}

void showGains(const CompareOptions& o, const lum::Truth& truth, const lum::PhaseGradient& g) {
  const std::string dump = (o.dir / "calib.dat").string();
  const auto recs = lum::readCalibDump(dump);
  if (recs.empty()) throw lum::InputError(dump + ": no record");
  const int record = o.record == 0 ? static_cast<int>(recs.size()) : o.record;
  if (record > static_cast<int>(recs.size()))
    throw UsageError("--record: calib.dat holds " + std::to_string(recs.size()) + " records");
  const lum::GainComparison c = lum::compareGains(truth.gains.front(), recs[std::size_t(record - 1)], g);
  std::cout << "gains: calib.dat record " << record << " of " << recs.size()
            << " against the truth (phases in degrees, solved phase with the gradient removed)\n";
  std::cout << "  antenna   true gain  solved gain   true phase  solved phase   difference\n";
  for (int a : o.antennas)
    for (const auto& r : c.rows)
      if (r.antenna == a) {
        std::cout << "  " << lum::antennaName(a)
                  << fmt("      %9.4f    %9.4f    %9.2f     %9.2f", r.trueGain, r.solvedGain, r.truePhaseDeg,
                         r.solvedPhaseDeg)
                  << (r.flagged ? std::string("    (flagged)") : fmt("    %+9.2f", r.phaseErrDeg)) << "\n";
      }
  std::cout << "  all antennas in use: phase difference rms " << fmt("%.2f", c.rmsPhaseErrDeg) << " max "
            << fmt("%.2f", c.maxPhaseErrDeg) << " deg; gain ratio - 1 rms " << fmt("%.4f", c.rmsGainErr)
            << " max " << fmt("%.4f", c.maxGainErr) << "\n";
}

// The product plane against the truth, when the run wrote products.
void showVisibilities(const CompareOptions& o, const lum::Truth& truth, const lum::PhaseGradient& g) {
  const std::string pre = (o.dir / o.prefix).string();
  if (!std::filesystem::exists(pre + "c.fits")) return;
  const lum::UvPlane p = lum::readProductPlane(pre, o.plane);
  const lum::VisComparison v = lum::compareVisibilities(p, truth, g);
  const lum::VisComparison raw = lum::compareVisibilities(p, truth, lum::PhaseGradient{});
  std::cout << "visibilities: plane " << o.plane << " of " << o.prefix << "c.fits/" << o.prefix
            << "s.fits against the true sky (3134 samples, word units)\n";
  std::cout << "  rms of the true visibilities                         " << fmt("%10.2f", v.rmsExpected) << "\n";
  std::cout << "  rms difference, gradient put on the truth            " << fmt("%10.2f", v.rmsResidual)
            << "   (max " << fmt("%.2f", v.maxResidual) << ")\n";
  std::cout << "  rms difference, truth as it is                       " << fmt("%10.2f", raw.rmsResidual)
            << "\n";
}

int run(int argc, char** argv) {
  const std::optional<CompareOptions> o = parseOptions(argc, argv);
  if (!o) {
    std::cout << kUsage;
    return 0;
  }
  const lum::Truth truth = lum::readTruth((o->dir / lum::kSimTruthFile).string());
  const lum::PhaseGradient g = lum::truthGradient(truth);
  showGradient(truth, g);
  showGains(*o, truth, g);
  showVisibilities(*o, truth, g);
  return 0;
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumcompare", run, argc, argv); }
