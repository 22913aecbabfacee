#include "control/jst2fr.h"

#include "control/fixcol.h"
#include "rawdata/types.h"

namespace lum {

namespace {
constexpr int kWidth = 80;

int64_t seconds(int64_t h, int64_t m, int64_t s) { return h * 3600 + m * 60 + s; }
} // namespace

std::optional<int32_t> jst2fr(int32_t IH, int32_t IM, int32_t IS, const std::string& INFOF) {
  LineSource src(trimRight(INFOF));
  // Minutes or seconds past 59 must not roll over into another time of day that a
  // period then covers (10:75:00 is not 11:15:00).
  bool clock = IH >= 0 && IM >= 0 && IM <= 59 && IS >= 0 && IS <= 59;
  const int64_t ITIM = seconds(IH, IM, IS);
  std::string raw;
  while (clock && src.next(raw)) {
    FixedLine ln(src.name(), src.lineNo(), raw, kWidth);
    if (ln.cols(63, 67) != "TRACK") continue;
    const int64_t JTIMS = seconds(ln.integer(35, 36), ln.integer(37, 38), ln.integer(39, 40));
    const int64_t JTIME = seconds(ln.integer(42, 43), ln.integer(44, 45), ln.integer(46, 47));
    const int32_t IFS = ln.integer(49, 54);
    if (ITIM < JTIMS || ITIM > JTIME) continue;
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
    const int64_t IFS = ln.integer(49, 54);
    if (frame < IFS || frame > IFS + (JTIME - JTIMS)) continue;
    const int64_t t = JTIMS + (frame - IFS);
    return static_cast<int32_t>((t / 3600) * 10000 + (t / 60 % 60) * 100 + t % 60);
  }
  return std::nullopt;
}

} // namespace lum
