/*
 * Reads a one-line, fixed-column parameter file into fifteen ephemeris values and a status digit
 * per antenna. Only the first line is read. A line of the wrong length still gives a result, with
 * a warning stored in it, whereas a file without a line throws InputError.
 */
#include "control/rdpar.h"

#include "control/fixcol.h"
#include "common/errors.h"

namespace lum {

namespace {
// Fifteen fields of 10 columns fill 1-150, and the 84 status digits fill 151-234.
constexpr int kWidth = 234;
constexpr int kFlagCol = 151;

// Text after the 84 antenna status digits: ignored, and said so; digits right
// after them are what a line shifted to the right would leave there.
std::string textAfterFlags(const std::string& file, std::string_view raw) {
  // A carriage return from a DOS line ending is not counted as a column.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.size() <= std::size_t(kWidth)) return "";
  const std::string_view rest = raw.substr(kWidth);
  const std::size_t a = rest.find_first_not_of(' ');
  if (a == std::string_view::npos) return "";
  const std::size_t b = rest.find_last_not_of(' ');
  // Offsets in `rest` count from 0, so offset 0 is column 235.
  const int from = kWidth + 1 + int(a), to = kWidth + 1 + int(b);
  std::string m = file + ": line 1: '" + std::string(rest.substr(a, b - a + 1)) + "' in column" +
                  (from == to ? " " + std::to_string(from) : "s " + std::to_string(from) + "-" + std::to_string(to)) +
                  ", after the antenna status digits (columns 151-234), ignored";
  const std::size_t digits = rest.find_first_not_of("0123456789");
  // The hint needs unbroken digits from column 235 on: "00" suggests a shift of 2 columns, "0 0"
  // none.
  if (a == 0 && (digits == std::string_view::npos || digits > b))
    m += " (the line shifted by " + std::to_string(b + 1) + (b == 0 ? " column?)" : " columns?)");
  return m;
}
} // namespace

EphemerisParams rdpar(const std::string& INFPAR) {
  LineSource src(trimRight(INFPAR));
  std::string raw;
  if (!src.next(raw)) throw InputError(src.name() + ": empty file, one line of 234 columns expected");
  FixedLine ln(src.name(), 1, raw, kWidth);
  EphemerisParams r;
  // A short line is only warned about. One ending at column 160 lacks 161-234; the ephemeris note
  // appears only below 150.
  if (raw.size() - (!raw.empty() && raw.back() == '\r' ? 1 : 0) < std::size_t(kWidth)) {
    const std::size_t end = raw.size() - (!raw.empty() && raw.back() == '\r' ? 1 : 0);
    r.warning = src.name() + ": line 1 ends at column " + std::to_string(end) + ": columns " +
                std::to_string(end + 1) + "-" + std::to_string(kWidth) + " are missing and read as blank (" +
                (end < std::size_t(kFlagCol - 1) ? "ephemeris values 0, " : "") +
                "antennas in use)";
  }

  if (r.warning.empty()) r.warning = textAfterFlags(src.name(), raw);

  static constexpr int kImplied[5] = {5, 2, 2, 4, 4}; // DEC, HA, SOLR, SOLP, SOLB
  EphemerisTable& e = r.eph;
  // The order here is the column order, and each group of three shares one kImplied entry: i = 4
  // is HA2, columns 41-50, entry 1.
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
    // A blank counts as 0, which is also how columns missing from a short line end up.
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
