#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>

#include "gridcheck.h"
#include "reference.h"
#include "synthesis/suv34.h"
#include "wholegrid.h"

using namespace lum;

namespace {

struct Grids {
  std::unique_ptr<UvGrid> a = std::make_unique<UvGrid>();
  std::unique_ptr<UvGrid> b = std::make_unique<UvGrid>();
};

using Calib = std::array<float, 168>;

Calib unitCalib() {
  Calib c{};
  for (int i = 84; i < 168; ++i) c[i] = 1.0f;
  return c;
}

// CALIB slots of antenna index i: phase slot and gain slot (N, W, E blocks of 28).
int phaseSlot(int i) { return i <= 28 ? i - 1 : (i >= 57 ? 28 + (i - 57) : 56 + (56 - i)); }
int gainSlot(int i) { return 84 + phaseSlot(i); }

// A gridded frame of random correlations.
void randomGrid(Grids& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
  CorrMatrix corc, cors;
  for (int c = 1; c <= 84; ++c)
    for (int r = c + 1; r <= 84; ++r) {
      corc(r, c) = corc(c, r) = d(rng);
      cors(r, c) = cors(c, r) = d(rng);
    }
  fi2d(corc, cors, *g.a, *g.b);
}

Calib randomCalib(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ph(-180.0f, 180.0f), gain(0.5f, 2.0f);
  Calib c{};
  for (int i = 1; i < 84; ++i) c[i] = ph(rng);
  for (int i = 85; i < 168; ++i) c[i] = gain(rng);
  c[84] = 1.0f; // N01: phase 0, gain 1, as every solution gives it
  return c;
}

} // namespace

TEST(GainApplication, UnitGainsKeepValuesAndWriteExactConjugates) {
  Grids g;
  randomGrid(g, 3);
  const auto before = std::make_unique<UvGrid>(*g.a);
  const auto beforeB = std::make_unique<UvGrid>(*g.b);
  // Whatever the opposite cells held is replaced.
  for (auto [r, c] : reftest::griddedPairs()) {
    const int u = antennaX(c) - antennaX(r), v = antennaY(c) - antennaY(r);
    if (r <= 28) continue; // N_g with N01: its own cell is the opposite one
    g.a->at(-u, -v) = 1234.0f;
    g.b->at(-u, -v) = -777.0f;
  }
  g.a->at(13, 0) = 5.0f; // a cell without spacing is never touched
  addapa(*g.a, *g.b, unitCalib());
  EXPECT_EQ(g.a->at(13, 0), 5.0f);
  g.a->at(13, 0) = 0.0f;
  for (auto [r, c] : reftest::griddedPairs()) {
    SCOPED_TRACE(::testing::Message() << r << "," << c);
    const int u = antennaX(c) - antennaX(r), v = antennaY(c) - antennaY(r);
    const float amp = std::hypot(before->at(u, v), beforeB->at(u, v));
    EXPECT_NEAR(g.a->at(u, v), before->at(u, v), 4e-4f * amp);
    EXPECT_NEAR(g.b->at(u, v), beforeB->at(u, v), 4e-4f * amp);
    // Exact conjugates, both ways round.
    EXPECT_EQ(g.a->at(-u, -v), g.a->at(u, v));
    EXPECT_EQ(g.b->at(-u, -v), -g.b->at(u, v));
  }
}

TEST(GainApplication, SmallAmplitudeLosesItsPhase) {
  for (float phase : {0.0f, 30.0f}) {
    SCOPED_TRACE(phase);
    Grids g;
    g.a->at(-5, 3) = 0.00003f; // W05 with N04
    g.b->at(-5, 3) = -0.00004f;
    Calib c = unitCalib();
    c[28 + 4] = phase;    // W05
    c[112 + 4] = 2.0f;    // gain of W05
    addapa(*g.a, *g.b, c);
    const float a = std::sqrt(0.00003f * 0.00003f + 0.00004f * 0.00004f) / 2.0f;
    const float d = phase / 57.2958f;
    EXPECT_FLOAT_EQ(g.a->at(-5, 3), a * std::cos(d));
    EXPECT_FLOAT_EQ(g.b->at(-5, 3), a * std::sin(d));
    EXPECT_FLOAT_EQ(g.b->at(5, -3), -a * std::sin(d));
  }
}

TEST(GainApplication, ZeroCellsStayZeroAndOddGainsOnlyTurn) {
  // A gridded frame that is all zero stays zero whatever the gains.
  {
    Grids g;
    addapa(*g.a, *g.b, randomCalib(11));
    for (std::size_t i = 0; i < kGridCells; ++i) {
      ASSERT_EQ(g.a->v[i], 0.0f) << i;
      ASSERT_EQ(g.b->v[i], 0.0f) << i;
    }
  }
  // W05 with a gain of 0, 0.00009 or below zero: turned by its phase, divided by N_g's gain only.
  Calib base = randomCalib(12);
  Calib unitW05 = base;
  unitW05[112 + 4] = 1.0f;
  Grids ref;
  randomGrid(ref, 5);
  const auto refA = std::make_unique<UvGrid>(*ref.a);
  const auto refB = std::make_unique<UvGrid>(*ref.b);
  addapa(*refA, *refB, unitW05);
  for (float gain : {0.0f, 0.00009f, -0.5f}) {
    SCOPED_TRACE(gain);
    Grids g;
    randomGrid(g, 5);
    Calib c = base;
    c[112 + 4] = gain;
    addapa(*g.a, *g.b, c);
    EXPECT_TRUE(reftest::sameGrid(*g.a, *refA));
    EXPECT_TRUE(reftest::sameGrid(*g.b, *refB));
  }
}

TEST(GainApplication, NegativeRealAxis) {
  Grids g;
  g.a->at(-7, 4) = -250.0f; // W07 with N05: re < 0, im = 0, so p = pi
  addapa(*g.a, *g.b, unitCalib());
  EXPECT_FLOAT_EQ(g.a->at(-7, 4), -250.0f);
  EXPECT_LT(std::fabs(g.b->at(-7, 4)), 1e-3f);
  EXPECT_EQ(g.b->at(7, -4), -g.b->at(-7, 4));
}

// Every cell: V * exp(i (phi_r - phi_c)) / (g_r g_c) at the pair's cell, its conjugate opposite.
TEST(GainApplication, ComplexRuleOnEveryCell) {
  for (unsigned seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    Grids g;
    randomGrid(g, seed);
    const auto inA = std::make_unique<UvGrid>(*g.a);
    const auto inB = std::make_unique<UvGrid>(*g.b);
    const Calib c = randomCalib(seed + 100);
    addapa(*g.a, *g.b, c);
    for (auto [r, col] : reftest::griddedPairs()) {
      SCOPED_TRACE(::testing::Message() << r << "," << col);
      const int u = antennaX(col) - antennaX(r), v = antennaY(col) - antennaY(r);
      // the pair's V: at its cell, except N_g with N01 whose cell fi2d filled directly
      const std::complex<double> vis(inA->at(u, v), inB->at(u, v));
      const double phr = r == 1 ? 0.0 : c[phaseSlot(r)];
      const double phc = col == 1 ? 0.0 : c[phaseSlot(col)];
      const double gr = c[gainSlot(r)], gc = c[gainSlot(col)];
      const std::complex<double> want =
          vis * std::polar(1.0, (phr - phc) / 57.2958) / (col == 1 && r <= 28 ? gr : gr * gc);
      const double tol = 1e-3 * std::abs(want) + 1e-3;
      EXPECT_NEAR(g.a->at(u, v), want.real(), tol);
      EXPECT_NEAR(g.b->at(u, v), want.imag(), tol);
      EXPECT_NEAR(g.a->at(-u, -v), want.real(), tol);
      EXPECT_NEAR(g.b->at(-u, -v), -want.imag(), tol);
    }
  }
}

TEST(GainApplication, SameAsPlainForm) {
  for (unsigned seed : {31u, 32u}) {
    Grids g, ref;
    randomGrid(g, seed);
    randomGrid(ref, seed);
    Calib c = randomCalib(seed);
    c[112 + 3] = 0.0f;      // a flagged antenna
    c[140 + 9] = -1.0f;     // a negative gain
    c[28 + 6] = 179.99f;    // phase differences beyond half a turn
    c[6] = -179.99f;
    addapa(*g.a, *g.b, c);
    reftest::addapa(*ref.a, *ref.b, c);
    EXPECT_TRUE(reftest::nearGrid(*g.a, *g.b, *ref.a, *ref.b));
  }
}
