// The antenna health check on blocks of simulated frames: healthy days of the
// noise and drift the archive holds are never found, a dead receiver and an
// unlocked oscillator are, and nothing else with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "calib/health.h"
#include "rawdata/rawwriter.h"
#include "rawdata/tables.h"
#include "sim/simulate.h"
#include "sim/sky.h"

using namespace lum;

namespace {

struct Day {
  uint64_t seed = 1;
  double noise = 10;
  bool drift = true;
  bool source = false;       // a compact source besides the disk
  std::vector<int> outOfUse; // antenna indices
  std::vector<int> dead, unlocked;
};

// The outer antennas of both arms, as a status file has them out of use.
std::vector<int> outerAntennas() { return {27, 28, 29, 30, 83, 84}; } // N27 N28 E28 E27 W27 W28

// Judges `blocks` blocks of `frames` frames spread over an hour of the day; the
// antennas found in any of them and the number of blocks each was found in.
struct Found {
  std::vector<int> blocks = std::vector<int>(kAnt + 1, 0);
  int judged = 0;
};
Found judgeDay(const Day& d, int frames, int blocks) {
  Sky sky;
  if (d.source) sky.sources.push_back({4.0, -3.0, 1500.0, 0.0});
  const FrameSynth synth(sky);
  const GainModel gm(d.seed, 0.1, 30.0, d.drift);
  Gaussian noise(d.seed * 7 + 3), jumps(d.seed * 11 + 5);
  AntennaStatus st{};
  for (int a : d.outOfUse) st[static_cast<std::size_t>(a - 1)] = 1;
  AntennaMask dead{};
  for (int a : d.dead) dead[static_cast<std::size_t>(a)] = true;
  WordMatrix c{}, s{};
  HealthCheck check;
  Found found;
  for (int b = 0; b < blocks; ++b) {
    check.start();
    for (int f = 0; f < frames; ++f) {
      const double t = 3600.0 * b / blocks + f;
      AntennaGains g = gm.at(t);
      for (int a : d.unlocked) g.phaseDeg[static_cast<std::size_t>(a - 1)] = 360.0 * jumps.uniform() - 180.0;
      synth.fill(g, t, d.noise, noise, c, s, &dead);
      check.addFrame(c, s);
    }
    const HealthResult& r = check.judge(st);
    found.judged += r.judged ? 1 : 0;
    for (int a = 1; a <= kAnt; ++a) found.blocks[static_cast<std::size_t>(a)] += r.unhealthy(a) ? 1 : 0;
  }
  return found;
}

} // namespace

TEST(Health, FindsTheFaultyAntennasAndNoOther) {
  const struct {
    const char* name;
    Day day;
    int frames;
  } cases[] = {
      {"healthy, noise 8", {1, 8, true, false, outerAntennas(), {}, {}}, 10},
      {"healthy, noise 12", {2, 12, true, false, outerAntennas(), {}, {}}, 10},
      {"healthy, noise 12, source", {3, 12, true, true, outerAntennas(), {}, {}}, 10},
      {"healthy, noise 12, all in use", {4, 12, true, false, {}, {}, {}}, 10},
      {"healthy, noise 10, fixed-mode interval", {5, 10, true, false, outerAntennas(), {}, {}}, 60},
      {"healthy, noise 12, three frames", {6, 12, true, false, outerAntennas(), {}, {}}, 3},
      {"healthy, no noise", {7, 0, false, false, outerAntennas(), {}, {}}, 10},
      {"dead W10", {8, 10, true, false, outerAntennas(), {66}, {}}, 10},
      {"dead N05", {9, 12, true, false, outerAntennas(), {5}, {}}, 10},
      {"dead E12, no noise", {10, 0, false, false, outerAntennas(), {45}, {}}, 10},
      {"unlocked E07", {11, 10, true, false, outerAntennas(), {}, {50}}, 10},
      {"unlocked N12", {12, 12, true, true, outerAntennas(), {}, {12}}, 10},
      {"dead W10 and unlocked E07", {13, 10, true, false, outerAntennas(), {66}, {50}}, 10},
      {"dead W03, fixed-mode interval", {14, 12, true, false, outerAntennas(), {59}, {}}, 60},
      // the junction: every row of N01 has it as the second antenna of its pair
      {"dead N01", {15, 10, true, false, outerAntennas(), {1}, {}}, 10},
      {"four dead N03-N06", {16, 10, true, false, outerAntennas(), {3, 4, 5, 6}, {}}, 10},
  };
  constexpr int kBlocks = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Found f = judgeDay(c.day, c.frames, kBlocks);
    EXPECT_EQ(f.judged, kBlocks);
    std::vector<int> faulty = c.day.dead;
    faulty.insert(faulty.end(), c.day.unlocked.begin(), c.day.unlocked.end());
    for (int a = 1; a <= kAnt; ++a) {
      const bool bad = std::find(faulty.begin(), faulty.end(), a) != faulty.end();
      EXPECT_EQ(f.blocks[static_cast<std::size_t>(a)], bad ? kBlocks : 0) << antennaName(a);
    }
  }
}

// Coherence is judged over six frames or more: the mean of fewer random phasors
// keeps too much amplitude to tell an unlocked oscillator from a gain.
TEST(Health, CoherenceNeedsSixFrames) {
  for (const int frames : {HealthCheck::kMinFrames, 5, 6}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    Sky sky;
    const FrameSynth synth(sky);
    const GainModel gm(21, 0.1, 30.0, true);
    Gaussian noise(4);
    WordMatrix c{}, s{};
    HealthCheck check;
    check.start();
    for (int f = 0; f < frames; ++f) {
      synth.fill(gm.at(f), f, 10.0, noise, c, s, nullptr);
      check.addFrame(c, s);
    }
    const HealthResult& r = check.judge(AntennaStatus{});
    ASSERT_TRUE(r.judged);
    EXPECT_EQ(std::isnan(r.antenna[65].coherence), frames < 6) << r.antenna[65].coherence;
  }
}

TEST(Health, TooFewFramesJudgeNothing) {
  Day d;
  d.dead = {66};
  const Found f = judgeDay(d, HealthCheck::kMinFrames - 1, 2);
  EXPECT_EQ(f.judged, 0);
  EXPECT_EQ(f.blocks[66], 0);
}

// The residual test on the figures of the fits: one antenna far above a group's
// spread is found; a group whose residuals all scatter is not, nor an antenna
// out of use.
TEST(Health, ResidualStandingOutOfItsGroup) {
  const struct {
    const char* name;
    int antenna;       // given a residual of `value`, the others 1 + 0.1 k % 7
    float value;
    bool outOfUse;
    bool found;
  } cases[] = {
      {"N07 far above", 7, 40.0f, false, true},
      {"W10 far above", 66, 40.0f, false, true},
      {"N28 far above (the end of the arm)", 28, 40.0f, false, true},
      {"E28 far above (the end of the line)", 29, 40.0f, false, true},
      {"E07 a little above", 50, 2.5f, false, false},
      {"W10 far above but out of use", 66, 40.0f, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<float, kAnt + 1> fig{};
    for (int a = 1; a <= kAnt; ++a) fig[static_cast<std::size_t>(a)] = 1.0f + 0.1f * static_cast<float>(a % 7);
    fig[static_cast<std::size_t>(c.antenna)] = c.value;
    AntennaStatus st{};
    if (c.outOfUse) st[static_cast<std::size_t>(c.antenna - 1)] = 1;
    HealthCheck check;
    check.start();
    WordMatrix w{};
    for (int f = 0; f < HealthCheck::kMinFrames; ++f) check.addFrame(w, w);
    const HealthResult& r = check.judge(st, {std::span<const float>(fig), std::span<const float>(fig)});
    EXPECT_EQ(r.names(), c.found ? antennaName(c.antenna) : "");
    if (c.found) {
      EXPECT_EQ(r.antenna[static_cast<std::size_t>(c.antenna - 1)].failed, kFailResidual);
    }
  }
}

// The residual test for leaving antennas out: only on a fit no antenna found by
// the other tests disturbed, and only the antenna standing out most in each group
// (N01 belongs to both).
TEST(Health, ResidualForLeavingOutKeepsTheWorstOfEachGroup) {
  const struct {
    const char* name;
    std::vector<std::pair<int, float>> high;  // antennas given a high residual
    bool foundBefore;                         // W10 failed the amplitude test already
    const char* names;
  } cases[] = {
      {"N07 and its neighbour N08 above, N07 most", {{7, 60.0f}, {8, 40.0f}}, false, "N07"},
      {"one in each group", {{7, 40.0f}, {70, 60.0f}, {66, 30.0f}}, false, "N07 W14"},
      {"N01, the worst of the east-west line", {{1, 60.0f}, {66, 40.0f}}, false, "N01"},
      {"a fit disturbed by an antenna found before", {{7, 60.0f}}, true, "W10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<float, kAnt + 1> fig{};
    for (int a = 1; a <= kAnt; ++a) fig[static_cast<std::size_t>(a)] = 1.0f + 0.1f * static_cast<float>(a % 7);
    for (const auto& [a, v] : c.high) fig[static_cast<std::size_t>(a)] = v;
    HealthCheck check;
    check.start();
    WordMatrix w{};
    for (int f = 0; f < HealthCheck::kMinFrames; ++f) check.addFrame(w, w);
    HealthResult r = check.judge(AntennaStatus{});
    if (c.foundBefore) r.antenna[65].failed = kFailAmplitude;
    check.judgeResidual(AntennaStatus{}, {std::span<const float>(fig), std::span<const float>(fig)}, r);
    EXPECT_EQ(r.names(), c.names);
  }
}

// In a run of images the residual test names an antenna only when it failed on the
// last fit it was judged on as well: N07 standing out in one fit alone is not named,
// in two in a row it is (a fit it took no part in between does not count), and
// after a fit where it did not stand out it needs two again.
TEST(Health, ResidualTwiceInARowForARunOfImages) {
  const struct {
    const char* name;
    std::vector<float> n07;  // its residual in each fit; below 0: not judged
    const char* names;       // named on the last fit
  } cases[] = {
      {"one fit", {40.0f}, ""},
      {"two in a row", {40.0f, 40.0f}, "N07"},
      {"two with one it took no part in between", {40.0f, -1.0f, 40.0f}, "N07"},
      {"two with a normal one between", {40.0f, 1.0f, 40.0f}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCheck check;
    HealthResult r;
    for (const float v : c.n07) {
      std::array<float, kAnt + 1> fig{};
      for (int a = 1; a <= kAnt; ++a) fig[static_cast<std::size_t>(a)] = 1.0f + 0.1f * static_cast<float>(a % 7);
      fig[7] = v;
      check.start();
      WordMatrix w{};
      for (int f = 0; f < HealthCheck::kMinFrames; ++f) check.addFrame(w, w);
      r = check.judge(AntennaStatus{});
      check.judgeResidual(AntennaStatus{}, {std::span<const float>(fig), std::span<const float>(fig)}, r, true);
    }
    EXPECT_EQ(r.names(), c.names);
  }
}

// One line per antenna and run, whatever the number of images it was found in.
TEST(Health, LogNamesEachAntennaOnceWithItsFirstAndLastImage) {
  HealthLog log;
  for (int k = 1; k <= 8; ++k) {
    HealthResult r;
    if (k >= 3 && k != 6) r.antenna[65].failed = kFailAmplitude;          // W10
    if (k == 7) r.antenna[49].failed = kFailCoherence | kFailResidual;    // E07
    log.image("10:0" + std::to_string(k), r);
  }
  std::ostringstream out;
  log.write(out, "lumcon34");
  EXPECT_EQ(out.str(),
            "lumcon34: antenna E07 unhealthy in 1 image, from 10:07 to 10:07 (coherence, residual)\n"
            "lumcon34: antenna W10 unhealthy in 5 images, from 10:03 to 10:08 (amplitude)\n");
  EXPECT_FALSE(log.empty());
  EXPECT_TRUE(HealthLog().empty());
}

// A frame handed in as its matrices, as the reader's words, or as the words of a
// list of elements (a running block's): one verdict.
TEST(Health, EveryWayOfHandingFramesInGivesOneVerdict) {
  Sky sky;
  const FrameSynth synth(sky);
  const GainModel gm(3, 0.1, 30.0, true);
  Gaussian noise(5);
  AntennaMask dead{};
  dead[66] = true;
  std::vector<int32_t> elements;
  for (int c = 1; c <= kAnt; ++c)
    for (int r = c + 1; r <= kAnt; ++r) elements.push_back((c - 1) * kAnt + (r - 1));
  std::sort(elements.begin(), elements.end());
  HealthCheck byMatrix, byRaw, byElements(elements);
  std::vector<WordMatrix> cs(12), ss(12);
  std::vector<RawWords> raw(12);
  std::vector<std::vector<int16_t>> ec(12), es(12);
  for (int f = 0; f < 12; ++f) {
    synth.fill(gm.at(f), f, 10.0, noise, cs[f], ss[f], &dead);
    unarrng(cs[f], ss[f], raw[f]);
    for (const int32_t e : elements) {
      ec[f].push_back(cs[f].v[static_cast<std::size_t>(e)]);
      es[f].push_back(ss[f].v[static_cast<std::size_t>(e)]);
    }
  }
  for (int f = 2; f < 12; ++f) {
    byMatrix.addFrame(cs[f], ss[f]);
    byRaw.addRaw(raw[f].data());
    byElements.addElements(ec[f].data(), es[f].data());
  }
  const AntennaStatus st{};
  const HealthResult a = byMatrix.judge(st), b = byRaw.judge(st), c = byElements.judge(st);
  EXPECT_EQ(a.names(), "W10");
  for (const HealthResult* r : {&b, &c}) {
    EXPECT_EQ(r->frames, 10);
    EXPECT_EQ(r->noise, a.noise);
    for (int k = 0; k < kAnt; ++k) {
      EXPECT_EQ(r->antenna[k].failed, a.antenna[k].failed);
      auto same = [](float x, float y) { return std::isnan(x) ? std::isnan(y) : x == y; };
      EXPECT_TRUE(same(r->antenna[k].ratio, a.antenna[k].ratio)) << k;
      EXPECT_TRUE(same(r->antenna[k].coherence, a.antenna[k].coherence)) << k;
    }
  }
}
