/*
 * Turns a JST time into a frame number and back by scanning a fixed-column listing for TRACK
 * lines, and words the messages for a time that finds no frame. The two lookups stop at the first
 * matching line, while trackPeriods collects them all for describeCoverage, which timeNotCovered
 * appends to its explanation. No state is kept between calls: each one opens and reads the listing
 * again.
 */
#include "control/jst2fr.h"

#include <algorithm>

#include "common/format.h"
#include "control/fixcol.h"
#include "control/runparams.h"
#include "rawdata/types.h"

namespace lum {

namespace {
constexpr int kWidth = 80;

// 64-bit parts keep the product from overflowing for a huge hour, which jst2fr does not bound
// above.
int64_t seconds(int64_t h, int64_t m, int64_t s) { return h * 3600 + m * 60 + s; }
} // namespace

std::optional<int32_t> jst2fr(int32_t IH, int32_t IM, int32_t IS, const std::string& INFOF) {
  LineSource src(trimRight(INFOF));
  // Minutes or seconds past 59 must not roll over into another time of day that a
  // period then covers (10:75:00 is not 11:15:00).
  bool clock = IH >= 0 && IM >= 0 && IM <= 59 && IS >= 0 && IS <= 59;
  const int64_t ITIM = seconds(IH, IM, IS);
  std::string raw;
  // With an invalid time no line is read and the result is nullopt.
  while (clock && src.next(raw)) {
    FixedLine ln(src.name(), src.lineNo(), raw, kWidth);
    if (ln.cols(63, 67) != "TRACK") continue;
    const int64_t JTIMS = seconds(ln.integer(35, 36), ln.integer(37, 38), ln.integer(39, 40));
    const int64_t JTIME = seconds(ln.integer(42, 43), ln.integer(44, 45), ln.integer(46, 47));
    const int32_t IFS = ln.integer(49, 54);
    // Hours are not wrapped at midnight: a period from 23:50:00 to 00:10:00 has its end below its
    // start and matches nothing.
    if (ITIM < JTIMS || ITIM > JTIME) continue;
    // With a start of 10:00:00 and first frame 1, 10:00:05 gives 1 + 5 = 6.
    return static_cast<int32_t>(IFS + (ITIM - JTIMS));
  }
  return std::nullopt;
}

std::optional<int32_t> frameToJst(int32_t frame, const std::string& INFOF) {
  LineSource src(trimRight(INFOF));
  std::string raw;
  while (src.next(raw)) {
    FixedLine ln(src.name(), src.lineNo(), raw, kWidth);
    if (ln.cols(63, 67) != "TRACK") continue;
    const int64_t JTIMS = seconds(ln.integer(35, 36), ln.integer(37, 38), ln.integer(39, 40));
    const int64_t JTIME = seconds(ln.integer(42, 43), ln.integer(44, 45), ln.integer(46, 47));
    // Held in 64 bits, unlike in jst2fr, so that the sums and differences below cannot overflow.
    const int64_t IFS = ln.integer(49, 54);
    if (frame < IFS || frame > IFS + (JTIME - JTIMS)) continue;
    const int64_t t = JTIMS + (frame - IFS);
    // Packs the seconds as hhmmss: 36005 gives 100000 + 0 + 5 = 100005. Hours may pass 23, so
    // 86460 gives 240100.
    return static_cast<int32_t>((t / 3600) * 10000 + (t / 60 % 60) * 100 + t % 60);
  }
  return std::nullopt;
}

std::vector<TrackPeriod> trackPeriods(const std::string& INFOF) {
  LineSource src(trimRight(INFOF));
  std::vector<TrackPeriod> r;
  std::string raw;
  while (src.next(raw)) {
    FixedLine ln(src.name(), src.lineNo(), raw, kWidth);
    if (ln.cols(63, 67) != "TRACK") continue;
    // A period that ends before it starts is kept too; period() words it apart.
    r.push_back({seconds(ln.integer(35, 36), ln.integer(37, 38), ln.integer(39, 40)),
                 seconds(ln.integer(42, 43), ln.integer(44, 45), ln.integer(46, 47)),
                 ln.integer(49, 54)});
  }
  return r;
}

namespace {

std::string clock(int64_t h, int64_t m, int64_t s) {
  // Values outside 0-99 are printed as they are, so an odd hour still shows in full.
  auto two = [](int64_t v) { return v >= 0 && v <= 99 ? zeroFilled(int32_t(v), 2) : std::to_string(v); };
  return two(h) + ":" + two(m) + ":" + two(s);
}

std::string clockOf(int64_t t) { return clock(t / 3600, t / 60 % 60, t % 60); }

std::string period(const TrackPeriod& p) {
  std::string r = clockOf(p.start) + "-" + clockOf(p.end) + " JST ";
  if (p.end < p.start) return r + "(ends before it starts: covers no time)";
  // Both ends count, so 10:00:00-10:59:59 from frame 1 adds 3599 and ends at frame 3600.
  return r + "(frames " + std::to_string(p.firstFrame) + "-" +
         std::to_string(int64_t(p.firstFrame) + (p.end - p.start)) + ")";
}

} // namespace

std::string describeCoverage(const std::string& INFOF) {
  const std::vector<TrackPeriod> periods = trackPeriods(INFOF);
  const std::string name = displayName(trimRight(INFOF));
  if (periods.empty()) return name + " holds no TRACK line";
  constexpr std::size_t kShown = 3;
  std::string r = name + " covers ";
  for (std::size_t i = 0; i < std::min(periods.size(), kShown); ++i) r += (i ? ", " : "") + period(periods[i]);
  if (periods.size() > kShown)
    r += " and " + std::to_string(periods.size() - kShown) + " more TRACK period" +
         (periods.size() - kShown == 1 ? "" : "s");
  return r;
}

std::string timeNotCovered(const RunParams& p, int which, const std::string& runFile,
                           const std::string& INFOF) {
  // These tables share the index `which`, which must be 0 to 3; it is not checked here.
  static constexpr int kLine[4] = {8, 9, 16, 17};
  static constexpr const char* kWhat[4] = {"data start", "data end", "calibration start",
                                           "calibration end"};
  const int32_t values[4] = {p.IST, p.IEN, p.JST, p.JEN};
  const int32_t h[4] = {p.IHS, p.IHE, p.JHS, p.JHE}, m[4] = {p.IMS, p.IME, p.JMS, p.JME},
                s[4] = {p.ISS, p.ISE, p.JSS, p.JSE};
  const int32_t v = values[which];
  const bool ut = p.TST != "JST";
  // Zero filling restores leading zeros: 93000 is shown as 093000.
  std::string r = runFile + ": line " + std::to_string(kLine[which]) + ": " + kWhat[which] + " " +
                  (v >= 0 && v <= 999999 ? zeroFilled(v, 6) : std::to_string(v)) + (ut ? " UT" : "");
  // Tested first, since the hour is then taken from the raw value: 250000 gives hour 25.
  if (!p.timeValid[std::size_t(which)]) {
    r += " is no time of day (hour " + std::to_string(v / 10000) + ")";
  } else if (h[which] < 0 || m[which] < 0 || s[which] < 0 || m[which] > 59 || s[which] > 59) {
    r += std::string(ut ? "" : " (JST)") + " is no time of day (minutes and seconds run from 0 to 59)";
  } else {
    // Reached only when the parts pass the same minute and second limits as in jst2fr.
    r += " (" + clock(h[which], m[which], s[which]) + " JST) lies in no TRACK period";
  }
  return r + "; " + describeCoverage(INFOF);
}

} // namespace lum
