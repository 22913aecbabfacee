#include "control/rdpar.h"

#include "control/fixcol.h"
#include "common/errors.h"

namespace lum {

namespace {
constexpr int kWidth = 234;
constexpr int kFlagCol = 151;
} // namespace

EphemerisParams rdpar(const std::string& INFPAR) {
  LineSource src(trimRight(INFPAR));
  std::string raw;
  if (!src.next(raw)) throw InputError(src.name() + ": empty file, one line of 234 columns expected");
  FixedLine ln(src.name(), 1, raw, kWidth);
  EphemerisParams r;
  if (raw.size() - (!raw.empty() && raw.back() == '\r' ? 1 : 0) < std::size_t(kWidth)) {
    const std::size_t end = raw.size() - (!raw.empty() && raw.back() == '\r' ? 1 : 0);
    r.warning = src.name() + ": line 1 ends at column " + std::to_string(end) + ": columns " +
                std::to_string(end + 1) + "-" + std::to_string(kWidth) + " are missing and read as blank (" +
                (end < std::size_t(kFlagCol - 1) ? "ephemeris values 0, " : "") +
                "antennas in use)";
  }

  static constexpr int kImplied[5] = {5, 2, 2, 4, 4}; // DEC, HA, SOLR, SOLP, SOLB
  EphemerisTable& e = r.eph;
  float* dst[15] = {&e.DEC1, &e.DEC2, &e.DEC3, &e.HA1, &e.HA2, &e.HA3,
                    &e.SOLR1, &e.SOLR2, &e.SOLR3, &e.SOLP1, &e.SOLP2, &e.SOLP3,
                    &e.SOLB1, &e.SOLB2, &e.SOLB3};
  for (int i = 0; i < 15; ++i) {
    int first = 1 + 10 * i;
    *dst[i] = ln.real(first, first + 9, kImplied[i / 3]);
  }
  AntennaStatus& st = r.nantst;
  for (int i = 0; i < kAnt; ++i) {
    int c = kFlagCol + i;
    char ch = ln.cols(c, c)[0];
    if (ch == ' ') {
      st[static_cast<std::size_t>(i)] = 0;
    } else if (ch >= '0' && ch <= '9') {
      st[static_cast<std::size_t>(i)] = ch - '0';
    } else {
      ln.fail(c, c, "antenna " + std::to_string(i + 1) + " status is not a digit");
    }
  }
  return r;
}

} // namespace lum
