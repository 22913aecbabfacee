// Text fixtures of the run-control inputs: a run parameter file, an ephemeris
// parameter line and tracking listing lines, written by column.
#pragma once

#include <cstdio>
#include <string>

namespace lumtest {

// A run parameter file: labels in columns 1-32, values from column 33.
struct InpFile {
  std::string filehd = "raw/sun34", infpar = "eph.par", infof = "track.lst",
              infph = "phase.dat", outf = "out/img";
  std::string ist = "-100", ien = "160", tst = "JST", imavg = "10", iminc = "30", ibox = "5",
              amc = "NO", fixc = "NO", jst = "-100", jen = "110", dmpc = "NO", skpo = "NO";
  std::string eol = "\n";

  static std::string line(const std::string& label, const std::string& value) {
    std::string l = label;
    l.resize(32, ' ');
    return l + value;
  }
  std::string text() const {
    const std::string v[19] = {
        "lumcon34 run parameters", "----------------------",
        line("Data file", filehd), line("Ephemeris file", infpar), line("Tracking info", infof),
        line("Phase diff file", infph), line("Output prefix", outf), line("Start (hhmmss/-frame)", ist),
        line("End", ien), line("Time system", tst), line("Averaging", imavg),
        line("Increment", iminc), line("Smoothing", ibox), line("No amplitude cal", amc),
        line("Single cal", fixc), line("Cal start", jst), line("Cal end", jen),
        line("Dump", dmpc), line("Skip FITS", skpo)};
    std::string t;
    for (const auto& s : v) t += s + eol;
    return t;
  }
};

// A real field right-aligned in 10 columns.
inline std::string f10(const std::string& s) {
  return std::string(s.size() < 10 ? 10 - s.size() : 0, ' ') + s;
}

// One ephemeris parameter line: the fifteen fields (each right-aligned in 10
// columns) followed by the flag columns as given.
inline std::string ephLine(const std::string (&vals)[15], const std::string& flags) {
  std::string l;
  for (const auto& v : vals) l += f10(v);
  return l + flags;
}

// A tracking listing line with the period hh:mm:ss-hh:mm:ss, first frame and tag
// in their columns; other columns hold free text.
inline std::string trackLine(int sh, int sm, int ss, int eh, int em, int es, int ifs,
                             const std::string& tag = "TRACK") {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%-34s%02d%02d%02d-%02d%02d%02d %6d        %s",
                "2024-05-01 obs 34GHz", sh, sm, ss, eh, em, es, ifs, tag.c_str());
  return buf;
}

} // namespace lumtest
