// lumcompare: a lumcon34 run on a simulated observation against its truth: the
// solved antenna gains of calib.dat and the visibilities of one product plane.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quicklook/quicklook.h"
#include "common/errors.h"
#include "sim/simulate.h"
#include "rawdata/tables.h"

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

using lumtool::UsageError;

int toInt(const std::string& opt, const std::string& s, int lo) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno == ERANGE || v < lo || v > 1000000)
    throw UsageError(opt + ": not a number " + std::to_string(lo) + " or more: '" + s + "'");
  return static_cast<int>(v);
}

std::string fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir, prefix = "sim";
  int record = 0, plane = 1;
  std::vector<std::string> names = {"N01", "N02", "N10", "N28", "W01", "W12", "W28", "E01", "E12", "E28"};
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= args.size()) throw UsageError(a + ": missing value");
      return args[++k];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--record") record = toInt(a, value(), 1);
    else if (a == "--prefix") prefix = value();
    else if (a == "--plane") plane = toInt(a, value(), 1);
    else if (a == "--antennas") {
      names.clear();
      std::stringstream ss(value());
      for (std::string n; std::getline(ss, n, ',');) names.push_back(n);
    } else if (a.size() > 1 && a[0] == '-') throw UsageError("unknown option '" + a + "'");
    else if (dir.empty()) dir = a;
    else throw UsageError("too many arguments: '" + a + "'");
  }
  if (dir.empty()) throw UsageError("the directory DIR is required");
  const std::filesystem::path d(dir);
  std::vector<int> ants;
  for (const auto& n : names) {
    int found = 0;
    for (int i = 1; i <= lum::kAnt; ++i)
      if (lum::antennaName(i) == n) found = i;
    if (found == 0) throw UsageError("--antennas: unknown antenna '" + n + "'");
    ants.push_back(found);
  }

  const lum::Truth truth = lum::readTruth((d / lum::kSimTruthFile).string());
  const lum::PhaseGradient g = lum::truthGradient(truth);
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

  const auto recs = lum::readCalibDump((d / "calib.dat").string());
  if (recs.empty()) throw lum::InputError((d / "calib.dat").string() + ": no record");
  if (record == 0) record = static_cast<int>(recs.size());
  if (record > static_cast<int>(recs.size()))
    throw UsageError("--record: calib.dat holds " + std::to_string(recs.size()) + " records");
  const lum::GainComparison c = lum::compareGains(truth.gains.front(), recs[std::size_t(record - 1)], g);
  std::cout << "gains: calib.dat record " << record << " of " << recs.size()
            << " against the truth (phases in degrees, solved phase with the gradient removed)\n";
  std::cout << "  antenna   true gain  solved gain   true phase  solved phase   difference\n";
  for (int a : ants)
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

  const std::string pre = (d / prefix).string();
  if (std::filesystem::exists(pre + "c.fits")) {
    const lum::UvPlane p = lum::readProductPlane(pre, plane);
    const lum::VisComparison v = lum::compareVisibilities(p, truth, g);
    const lum::VisComparison raw = lum::compareVisibilities(p, truth, lum::PhaseGradient{});
    std::cout << "visibilities: plane " << plane << " of " << prefix << "c.fits/" << prefix
              << "s.fits against the true sky (3134 samples, word units)\n";
    std::cout << "  rms of the true visibilities                         " << fmt("%10.2f", v.rmsExpected) << "\n";
    std::cout << "  rms difference, gradient put on the truth            " << fmt("%10.2f", v.rmsResidual)
              << "   (max " << fmt("%.2f", v.maxResidual) << ")\n";
    std::cout << "  rms difference, truth as it is                       " << fmt("%10.2f", raw.rmsResidual)
              << "\n";
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) { return lumtool::toolMain("lumcompare", run, argc, argv); }
