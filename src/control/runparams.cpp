#include "control/runparams.h"

#include <initializer_list>
#include <ostream>
#include <vector>

#include "control/fixcol.h"
#include "common/errors.h"
#include "common/text.h"

namespace lum {

namespace {

constexpr int kLines = 19;
constexpr int kValueCol = 33;
constexpr int kLineWidth = kValueCol + 80 - 1; // text values run to column 112
constexpr int kReportNameWidth = 48;

void splitHhmmss(int32_t v, int32_t& h, int32_t& m, int32_t& s) {
  h = v / 10000;
  m = (v % 10000) / 100;
  s = v % 100;
}

// Moves a UT time of day to JST. Returns false for an hour that is no hour of
// the day (negative or above 23): its JST hour would wrap into a real but
// different time of day.
bool utToJst(int32_t& h) {
  bool ok = h >= 0 && h <= 23;
  h = (h + 9) % 24;
  return ok;
}

std::string where(const FixedLine& ln, int first, int last) {
  return ln.file() + ": line " + std::to_string(ln.lineNo()) + ", column" +
         (first == last ? " " + std::to_string(first)
                        : "s " + std::to_string(first) + "-" + std::to_string(last)) + ": ";
}

// The widths of the numeric fields (lines 8-17) and the switch lines.
int numberWidth(int line) {
  switch (line) {
    case 8: case 9: case 16: case 17: return 6;
    case 11: case 12: case 13: return 3;
    default: return 0;
  }
}
bool isSwitch(int line) { return line == 14 || line == 15 || line == 18 || line == 19; }

// The parameter each line from line 3 on holds, as the guide names it.
const char* paramName(int line) {
  static constexpr const char* kNames[kLines] = {
      "", "", "FILEHD", "INFPAR", "INFOF", "INFPH", "OUTF", "IST", "IEN", "TST",
      "IMAVG", "IMINC", "IBOX", "AMC", "FIXC", "JST", "JEN", "DMPC", "SKPO"};
  return kNames[line - 1];
}

std::string columns(int first, int last) {
  return first == last ? "column " + std::to_string(first)
                       : "columns " + std::to_string(first) + "-" + std::to_string(last);
}

std::string countWord(int n) {
  static constexpr const char* kWords[] = {"zero", "one", "two", "three", "four", "five",
                                           "six", "seven", "eight", "nine", "ten"};
  return n >= 0 && n <= 10 ? kWords[n] : std::to_string(n);
}

std::string shiftHint(int by) {
  const int n = by < 0 ? -by : by;
  return std::string("(shifted ") + (by < 0 ? "left " : "") + "by " + countWord(n) +
         (n == 1 ? " column?)" : " columns?)");
}

bool blankCol(const FixedLine& ln, int c) { return ln.cols(c, c)[0] == ' '; }
bool numberChar(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; }

// A numeric field with text beside it that a shift would explain: what was read
// from the field and what was left beside it. Text to the right (a digit cut off
// by the field's end, or a comment) is always named; text to the left only when
// it is the end of a number running into the field.
void warnNumberField(const FixedLine& ln, int width, std::vector<std::string>& w) {
  const int first = kValueCol, last = kValueCol + width - 1;
  const std::string_view field = ln.cols(first, last);
  const bool blank = field.find_first_not_of(' ') == std::string_view::npos;
  const std::string head = ln.file() + ": line " + std::to_string(ln.lineNo()) + ": " +
                           paramName(ln.lineNo()) + " read as " +
                           std::to_string(ln.integer(first, last)) + " from " + columns(first, last);
  int a = kValueCol - 1;  // a number ending in column 32, left of the field
  while (a >= 1 && numberChar(ln.cols(a, a)[0])) --a;
  if (++a < kValueCol && (blank || numberChar(field[0]))) {
    w.push_back(head + "; '" + std::string(ln.cols(a, kValueCol - 1)) + "' in " +
                columns(a, kValueCol - 1) + " ignored " + shiftHint(a - kValueCol));
    return;
  }
  const std::string_view rest = ln.cols(last + 1, kLineWidth);
  const std::size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return;
  const int from = last + 1 + int(b), to = last + 1 + int(rest.find_last_not_of(' '));
  std::string m = head + "; '" + std::string(ln.cols(from, to)) + "' in " + columns(from, to) + " ignored";
  if (from == last + 1 && numberChar(ln.cols(from, from)[0])) {
    // The number runs on past the field: written too far right, or too long.
    const std::string_view all = ln.cols(first, kLineWidth);
    const int start = first + int(all.find_first_not_of(' '));
    m += start > first ? " " + shiftHint(start - first)
                       : " (the field holds " + std::to_string(width) + " columns)";
  }
  w.push_back(m);
}

// The word a three-column word field was meant to hold, when it stands whole but
// away from column 33: the hint for a shifted YES, NO, JST or UT.
std::string wordShift(const FixedLine& ln, std::initializer_list<std::string_view> words) {
  int a = kValueCol;
  if (blankCol(ln, a)) {
    while (a <= kValueCol + 5 && blankCol(ln, a)) ++a;
  } else {
    while (a > 1 && !blankCol(ln, a - 1)) --a;
  }
  int b = a;
  while (b < kLineWidth && !blankCol(ln, b + 1)) ++b;
  if (a == kValueCol || blankCol(ln, a)) return "";
  for (std::string_view word : words)
    if (ln.cols(a, b) == word)
      return " (" + std::string(word) + " written in " + columns(a, b) + ": " +
             shiftHint(a - kValueCol).substr(1);
  return "";
}

// A name that starts with a blank: the blank is part of the name.
void warnNameField(const FixedLine& ln, std::vector<std::string>& w) {
  const std::string_view v = ln.cols(kValueCol, kLineWidth);
  const std::size_t a = v.find_first_not_of(' ');
  if (a == 0 || a == std::string_view::npos) return;
  w.push_back(ln.file() + ": line " + std::to_string(ln.lineNo()) + ": " + paramName(ln.lineNo()) +
              " read as '" + trimRight(v) + "' from " + columns(kValueCol, kLineWidth) +
              ": the name starts with " + (a == 1 ? "a blank " : countWord(int(a)) + " blanks ") +
              shiftHint(int(a)));
}

void warnLine(const FixedLine& ln, bool frameMode, std::vector<std::string>& w) {
  const int n = ln.lineNo();
  const std::string_view text = ln.str();
  const std::size_t tab = text.find('\t');
  if (tab != std::string_view::npos)
    w.push_back(where(ln, int(tab) + 1, int(tab) + 1) + "a tab character (columns count one character each)");
  const int width = numberWidth(n);
  const bool numberIntoField = width > 0 && numberChar(ln.cols(kValueCol - 1, kValueCol - 1)[0]);
  if (!blankCol(ln, kValueCol - 1) && !blankCol(ln, kValueCol) && !numberIntoField)
    w.push_back(where(ln, 1, kValueCol - 1) + "the label runs into the value columns (values start at column 33)");
  const std::string_view v = ln.cols(kValueCol, kValueCol + 2);
  if (isSwitch(n) && v != "YES" && v != "NO ")
    w.push_back(where(ln, kValueCol, kValueCol + 2) + "'" + std::string(v) +
                "' is neither YES nor NO: it counts as NO" + wordShift(ln, {"YES", "NO"}));
  if (n == 10 && !frameMode && v != "JST" && v != "UT ")
    w.push_back(where(ln, kValueCol, kValueCol + 2) + "'" + std::string(v) +
                "' is neither JST nor UT: the times are read as UT" + wordShift(ln, {"JST", "UT"}));
  if (width > 0) warnNumberField(ln, width, w);
  if (n >= 3 && n <= 7) warnNameField(ln, w);
}

std::vector<std::string> runFileWarnings(const std::vector<FixedLine>& lines, bool frameMode) {
  std::vector<std::string> w;
  for (std::size_t i = 2; i < lines.size(); ++i) warnLine(lines[i], frameMode, w);  // lines 1-2 are titles
  return w;
}

// What each line holds, for locating a line that was deleted.
enum class LineKind { Title, Name, Int6, TimeSystem, Int3, Switch };

LineKind kindOfLine(int line) {
  if (line <= 2) return LineKind::Title;
  if (line <= 7) return LineKind::Name;
  if (line == 10) return LineKind::TimeSystem;
  if (isSwitch(line)) return LineKind::Switch;
  return numberWidth(line) == 6 ? LineKind::Int6 : LineKind::Int3;
}

const char* describeLine(int line) {
  static constexpr const char* kWhat[kLines] = {
      "title", "title", "raw data prefix", "ephemeris parameter file", "tracking listing",
      "phase difference file", "output prefix", "data start", "data end",
      "time system, JST or UT", "image averaging", "image increment", "smoothing interval",
      "amplitude calibration switch", "single calibration switch", "calibration start",
      "calibration end", "dump switch", "no-products switch"};
  return kWhat[line - 1];
}

bool isInteger(std::string_view v) {
  const std::size_t a = v.find_first_not_of(' ');
  if (a == std::string_view::npos) return false;
  v = v.substr(a, v.find_last_not_of(' ') - a + 1);
  if (v[0] == '-' || v[0] == '+') v.remove_prefix(1);
  return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isWord(std::string_view v) {  // letters, then blanks to the end of the field
  const std::size_t end = v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  return end == std::string_view::npos || v.substr(end).find_first_not_of(' ') == std::string_view::npos;
}

bool blankFrom(const FixedLine& ln, int col) {
  return ln.cols(col, kLineWidth).find_first_not_of(' ') == std::string_view::npos;
}

bool looksLikeInt6(const FixedLine& ln) {
  return isInteger(ln.cols(kValueCol, kValueCol + 5)) && blankFrom(ln, kValueCol + 6);
}

// Whether a line looks like one of kind k: a title anything, a name anything not
// blank but a short number, a number or a word alone in its field.
bool fitsKind(const FixedLine& ln, LineKind k) {
  switch (k) {
    case LineKind::Title: return true;
    case LineKind::Name: return !blankFrom(ln, kValueCol) && !looksLikeInt6(ln);
    case LineKind::Int6: return looksLikeInt6(ln);
    case LineKind::Int3: return isInteger(ln.cols(kValueCol, kValueCol + 2)) && blankFrom(ln, kValueCol + 3);
    case LineKind::TimeSystem:
    case LineKind::Switch: {
      const std::string_view v = ln.cols(kValueCol, kValueCol + 2);
      return v[0] != ' ' && isWord(v) && blankFrom(ln, kValueCol + 3);
    }
  }
  return false;
}

// The lines whose absence best explains 18 lines read: for every line k that may
// be missing, the lines read must fit the kinds of lines 1..k-1 and k+1..19.
// Empty when no line k explains them all (a line holds something else too).
std::vector<int> likelyMissingLines(const std::vector<FixedLine>& lines) {
  std::vector<int> best;
  int fewest = kLines + 1;
  for (int k = 1; k <= kLines; ++k) {
    int misfits = 0;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      const int asLine = i + 1 < k ? i + 1 : i + 2;
      if (!fitsKind(lines[i], kindOfLine(asLine))) ++misfits;
    }
    if (misfits < fewest) best.clear(), fewest = misfits;
    if (misfits == fewest) best.push_back(k);
  }
  if (fewest > 0) best.clear();
  return best;
}

std::string missingLineMessage(const std::string& file, const std::vector<FixedLine>& lines) {
  const int n = static_cast<int>(lines.size());
  std::string m = file + ": " + std::to_string(n) + " lines, " + std::to_string(kLines) + " needed";
  if (n != kLines - 1) {
    return m + " (line " + std::to_string(n + 1) +
           (n + 1 < kLines ? " onwards" : "") + " missing)";
  }
  const std::vector<int> k = likelyMissingLines(lines);
  if (k.empty())
    return m + ": a line is missing (the lines do not tell which: compare with the 19 lines "
               "the guide lists)";
  if (k.size() == 1)
    return m + ": line " + std::to_string(k[0]) + " (" + describeLine(k[0]) + ") is missing";
  std::string which;
  for (std::size_t i = 0; i < k.size(); ++i) {
    which += (i == 0 ? "" : i + 1 == k.size() ? " or " : ", ") + std::to_string(k[i]) + " (" +
             describeLine(k[i]) + ")";
  }
  return m + ": one of lines " + which + " is missing";
}

} // namespace

RunParams readRunParams(const std::string& path) {
  LineSource src(path);
  std::vector<FixedLine> lines;
  lines.reserve(kLines);
  std::string raw;
  while (static_cast<int>(lines.size()) < kLines && src.next(raw)) {
    lines.emplace_back(src.name(), src.lineNo(), raw, kLineWidth);
  }
  if (static_cast<int>(lines.size()) < kLines) {
    throw InputError(missingLineMessage(src.name(), lines));
  }
  auto text = [&](int n) { return lines[n - 1].text(kValueCol, kValueCol + 79); };
  auto int6 = [&](int n) { return lines[n - 1].integer(kValueCol, kValueCol + 5); };
  auto int3 = [&](int n) { return lines[n - 1].integer(kValueCol, kValueCol + 2); };
  auto text3 = [&](int n) { return lines[n - 1].text(kValueCol, kValueCol + 2); };

  RunParams p;
  p.FILEHD = text(3);
  p.INFPAR = text(4);
  p.INFOF = text(5);
  p.INFPH = text(6);
  p.OUTF = text(7);
  p.IST = int6(8);
  p.IEN = int6(9);
  p.TST = text3(10);
  p.IMAVG = int3(11);
  p.IMINC = int3(12);
  p.IBOX = int3(13);
  p.AMC = text3(14);
  p.FIXC = text3(15);
  p.JST = int6(16);
  p.JEN = int6(17);
  p.DMPC = text3(18);
  p.SKPO = text3(19);
  p.warnings = runFileWarnings(lines, p.frameMode());
  return p;
}

void interpretTimes(RunParams& p) {
  p.timeValid = {true, true, true, true};
  if (p.frameMode()) {
    auto mag = [](int32_t v) { return v < 0 ? -v : v; }; // 6-column fields: no overflow
    p.NDFR1 = mag(p.IST);
    p.NDFR2 = mag(p.IEN);
    p.NCFR1 = mag(p.JST);
    p.NCFR2 = mag(p.JEN);
    p.IHS = p.IMS = p.ISS = p.IHE = p.IME = p.ISE = 0;
    p.JHS = p.JMS = p.JSS = p.JHE = p.JME = p.JSE = 0;
    return;
  }
  splitHhmmss(p.IST, p.IHS, p.IMS, p.ISS);
  splitHhmmss(p.IEN, p.IHE, p.IME, p.ISE);
  splitHhmmss(p.JST, p.JHS, p.JMS, p.JSS);
  splitHhmmss(p.JEN, p.JHE, p.JME, p.JSE);
  if (p.TST != "JST") {
    p.timeValid[0] = utToJst(p.IHS);
    p.timeValid[1] = utToJst(p.IHE);
    p.timeValid[2] = utToJst(p.JHS);
    p.timeValid[3] = utToJst(p.JHE);
  }
}

Calibration RunParams::calibration() const {
  if (fixcOn()) return {CalMode::Fixed, 0};
  if (IBOX == 999 && !amcOn()) return {CalMode::None, 0};
  const int32_t frames = IBOX < 0 ? -IBOX : IBOX; // the field holds at most 3 columns
  return {amcOn() || IBOX < 0 ? CalMode::PerFramePhases : CalMode::PerFrame, frames};
}

void printRunReport(const RunParams& p, std::ostream& out) {
  auto name48 = [](const std::string& s) {
    std::string r = s.substr(0, kReportNameWidth);
    r.resize(kReportNameWidth, ' ');
    return r;
  };
  auto time = [](int32_t h, int32_t m, int32_t s) {
    return fmtInt(h, 2) + ":" + fmtInt(m, 2) + ":" + fmtInt(s, 2);
  };
  out << "\n\n";
  out << "The following processing will be performed:\n";
  out << "Frequency: 34 GHz\n";
  out << "Data file: " << name48(p.FILEHD) << '\n';
  out << "Ephemeris file: " << name48(p.INFPAR) << '\n';
  out << "Tracking info: " << name48(p.INFOF) << '\n';
  out << "Phase diff file: " << name48(p.INFPH) << '\n';
  out << "Start time " << time(p.IHS, p.IMS, p.ISS) << " JST, Frame number "
      << fmtInt(p.NDFR1, 5) << '\n';
  out << "  End time " << time(p.IHE, p.IME, p.ISE) << " JST, Frame number "
      << fmtInt(p.NDFR2, 5) << '\n';
  out << "     Image increment: " << fmtInt(p.IMINC, 3) << " frames\n";
  out << "Image averaging time: " << fmtInt(p.IMAVG, 3) << " frames\n";
  if (p.fixcOn()) {
    out << "Applying single calibration to the interval\n";
    out << "Start calibration time " << time(p.JHS, p.JMS, p.JSS) << " JST, Frame number "
        << fmtInt(p.NCFR1, 5) << '\n';
    out << "  End calibration time " << time(p.JHE, p.JME, p.JSE) << " JST, Frame number "
        << fmtInt(p.NCFR2, 5) << '\n';
  } else {
    out << "  Smoothing interval: " << fmtInt(p.IBOX, 3) << " frames\n";
  }
  if (p.amcOn()) out << "Amplitude calibration has been disabled\n\n\n";
  if (p.dmpcOn()) out << "Dumping calibration solutions to calib.dat\n";
  if (p.skpoOn()) out << "No FITS files will be produced\n\n\n";
}

} // namespace lum
