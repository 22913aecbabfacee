// The free phase gradient as two block solutions differ in it: a solution made here
// from another by turning every antenna at (x, y) by ew x + ns y, its odd positions
// by a further angle per group, plus a little noise, is measured back and turned
// home again.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "rawdata/tables.h"
#include "synthesis/freegradient.h"

using namespace lum;

namespace {

double wrap(double d) { return d - 360.0 * std::floor((d + 180.0) / 360.0); }

// `from` with the change `g` and noise of `noiseDeg` rms put into its phases.
CalSolution turned(const CalSolution& from, const GradientStep& g, double noiseDeg, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, noiseDeg);
  CalSolution to = from;
  for (int e = 0; e < 84; ++e) {
    const int i = antennaOfElement(e);
    const int x = antennaX(i), y = antennaY(i);
    double p = from[std::size_t(e)] / 100.0 + g.ewDeg * x + g.nsDeg * y + (x % 2 != 0 ? g.ewOddDeg : 0.0) +
               (y % 2 != 0 ? g.nsOddDeg : 0.0) + (i == 1 ? 0.0 : noise(rng));
    to[std::size_t(e)] = static_cast<int16_t>(std::lround(wrap(p) * 100.0) % 36000);
  }
  return to;
}

} // namespace

TEST(FreeGradient, AChangeIsMeasuredAndTakenOutWhateverItsSize) {
  struct Case {
    const char* name;
    GradientStep g;
    double noiseDeg;
  } cases[] = {
      {"none", {0, 0, 0, 0}, 0.05},
      {"a drift of a tenth of a degree", {0.12, -0.07, 0, 0}, 0.05},
      {"a turn through zero", {175.0, -178.5, 0, 0}, 0.05},
      {"the odd positions turned too", {-170.0, 160.0, 40.0, -25.0}, 0.05},
      {"noisy solutions", {3.0, -2.0, 0, 0}, 1.0},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> phase(-180.0, 180.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalSolution from{};
    for (int e = 0; e < 84; ++e) {
      from[std::size_t(e)] = e == 0 ? 0 : static_cast<int16_t>(std::lround(phase(rng) * 100.0));
      from[std::size_t(84 + e)] = 10000;
    }
    from[84 + 40] = 0;  // an antenna out of use (W13) takes no part
    const CalSolution to = turned(from, c.g, c.noiseDeg, rng);
    const GradientStep got = gradientChange(from, to);
    // Noise of s degrees per antenna leaves the slope known to about s / 400 (the arms
    // reach 160 spacings out) and the odd positions' turn to about s / 4.
    EXPECT_NEAR(wrap(got.ewDeg - c.g.ewDeg), 0.0, 0.01 * c.noiseDeg + 0.002);
    EXPECT_NEAR(wrap(got.nsDeg - c.g.nsDeg), 0.0, 0.01 * c.noiseDeg + 0.002);
    EXPECT_NEAR(wrap(got.ewOddDeg - c.g.ewOddDeg), 0.0, 0.6 * c.noiseDeg + 0.02);
    EXPECT_NEAR(wrap(got.nsOddDeg - c.g.nsOddDeg), 0.0, 0.6 * c.noiseDeg + 0.02);
    EXPECT_NEAR(got.largest(), std::max(std::abs(c.g.ewDeg), std::abs(c.g.nsDeg)), 0.01 * c.noiseDeg + 0.002);
    // Turned home, the solution is `from` again within the noise at every antenna.
    CalSolution home = to;
    removeGradient(home, got);
    double worst = 0;
    for (int e = 0; e < 84; ++e)
      if (from[std::size_t(84 + e)] > 0) worst = std::max(worst, std::abs(wrap((home[e] - from[e]) / 100.0)));
    EXPECT_LT(worst, 5.0 * c.noiseDeg + 0.05);
  }
}
