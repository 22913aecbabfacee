/*
 * Turns the argument list into an Options value or a one-line usage error, and holds the help text
 * and the version string. parseOptions walks the arguments once, left to right, and returns at the
 * first one it cannot accept, so its result carries either options or an error text. Parsing
 * prints nothing and touches no file: even --help and --version only set flags for the caller to
 * act on.
 */
#include "control/cli.h"

#include <charconv>
#include <ostream>

#ifndef LUM_VERSION
// Used when the build defines no version of its own.
#define LUM_VERSION "unknown"
#endif

namespace lum {

namespace {

// The whole string must be a decimal number: "8" passes, while "8x" stops short of the end and an
// empty or overflowing value sets ec. n may already be overwritten when the range test fails, so
// callers must drop it on false.
bool parseThreads(const std::string& s, int& n) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, n);
  return ec == std::errc() && p == end && n >= 1 && n <= 1024;
}

} // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i onto it, so the loop does not read
    // it again as an option. Whatever follows is taken, even text that starts with a dash; false
    // means the list has ended.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--version") o.version = true;
    else if (a == "--check") o.check = true;
    else if (a == "--json") o.json = true;
    else if (a == "--describe") o.run.describe = true;
    else if (a == "--overwrite") o.run.overwrite = true;
    else if (a == "--auto-flag") o.run.autoFlag = true;
    else if (a == "--align-gradient") o.run.alignGradient = true;
    else if (a == "-C" || a == "--directory") {
      // The reference a still names the option here, although value() has moved i.
      if (!value(o.dir) || o.dir.empty()) return {std::nullopt, a + " needs a directory"};
    } else if (a == "--threads") {
      if (!value(v) || !parseThreads(v, o.run.threads))
        return {std::nullopt, "--threads needs a number of threads from 1 to 1024"};
    } else {
      return {std::nullopt, "unknown argument '" + a + "'"};
    }
  }
  // Tested after the loop so that --json may come before --check.
  if (o.json && !o.check) return {std::nullopt, "--json goes with --check"};
  return {o, ""};
}

void printUsage(std::ostream& out) {
  out << "usage: lumcon34 [-C DIR] [--check [--json]] [--describe] [--overwrite] [--auto-flag]\n"
         "                [--align-gradient] [--threads N]\n"
         "       lumcon34 --help | --version\n"
         "\n"
         "Converts the raw correlator frames named by lumcon34.inp in the working directory\n"
         "(or DIR) into the calibrated uv products PREFIXc.fits and PREFIXs.fits, with the\n"
         "run report on standard output and, when asked for, calib.dat.\n"
         "\n"
         "  -C DIR        run in DIR as if started there\n"
         "  --check       read the run file and every input it names, resolve the times, try\n"
         "                what the run will open and say what the run would do (or refuse\n"
         "                with the run's message and status); process no frame, write no file\n"
         "  --json        with --check: the same as one JSON object, with the warnings\n"
         "  --describe    add the PLANES and UVPOS tables to each product\n"
         "  --overwrite   replace existing products, once the new ones are complete\n"
         "  --auto-flag   leave out every antenna the health check finds dead or unlocked,\n"
         "                where it is found (its cells blank, not in the fits, gain and\n"
         "                phase 0 in calib.dat); PLANES names them in FLAGGED\n"
         "  --align-gradient  per-frame calibration: turn every block's solution to the\n"
         "                free phase gradient of the window's first block before its frame\n"
         "                is averaged (PLANES gives the largest change in GRADJUMP)\n"
         "  --threads N   threads that solve the calibration blocks (default: every core)\n"
         "  --help        this text\n"
         "  --version     the software version\n"
         "\n"
         "Exit status: 0 done (or, with --check, the run would proceed); 1 refused or a\n"
         "handled failure (message on standard output); 2 fatal input error or usage\n"
         "error (message on standard error); 3 internal error; 128+N ended by signal N.\n"
         "The user guide is docs/guide.md.\n";
}

const char* versionText() { return LUM_VERSION; }

} // namespace lum
