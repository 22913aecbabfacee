// Whole runs of lumcon34 in the tests: the run parameter file, and a small
// simulated observation to run on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulate.h"
#include "tempdir.h"

namespace lumtest {

// The run parameter file, values from column 33.
struct Inp {
  std::string filehd = "raw", infpar = "ephem.par", infof = "track.lst", outf = "run1";
  std::string ist = "-100", ien = "160", tst = "JST", imavg = "2", iminc = "30", ibox = "999";
  std::string amc = "NO", fixc = "NO", jst = "100", jen = "110", dmpc = "NO", skpo = "NO";
  std::string eol = "\n";
  std::string text() const {
    auto l = [&](const char* label, const std::string& v) {
      std::string s = label;
      s.resize(32, ' ');
      return s + v + eol;
    };
    return "test run" + eol + eol + l("data", filehd) + l("ephemeris", infpar) +
           l("tracking", infof) + l("phase diff", "none") + l("output", outf) + l("start", ist) +
           l("end", ien) + l("time system", tst) + l("imavg", imavg) + l("iminc", iminc) +
           l("ibox", ibox) + l("amc", amc) + l("fixc", fixc) + l("cal start", jst) +
           l("cal end", jen) + l("dmpc", dmpc) + l("skpo", skpo);
  }
};

inline std::string readBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An observation of frames first..first+frames-1 (tracking from 10:00:00 JST at
// the first frame), with its own lumcon34.inp left to the tests.
inline void simulateInto(const TempDir& dir, int32_t first = 1, int32_t frames = 200,
                         std::vector<int32_t> absent = {}, uint64_t seed = 11) {
  lum::SimOptions o;
  o.outDir = dir.path().string();
  o.force = true;
  o.firstFrame = first;
  o.frames = frames;
  o.seed = seed;
  o.absent = std::move(absent);
  o.sky.sources.push_back({3.0, 2.0, 3000.0, 0.0});
  std::ostringstream log;
  lum::simulate(o, log);
  std::filesystem::remove(dir.file(lum::kSimTruthFile));
}

} // namespace lumtest
