#include <gtest/gtest.h>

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

// Symmetric matrices as the frame integration delivers them: zero diagonal, mirror copies.
void setPair(CorrMatrix& corc, CorrMatrix& cors, int r, int c, float cv, float sv) {
  corc(r, c) = corc(c, r) = cv;
  cors(r, c) = cors(c, r) = sv;
}

void randomMatrices(CorrMatrix& corc, CorrMatrix& cors, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
  corc.fill(0.0f);
  cors.fill(0.0f);
  for (int c = 1; c <= 84; ++c)
    for (int r = c + 1; r <= 84; ++r) setPair(corc, cors, r, c, d(rng), d(rng));
  for (int i = 1; i <= 84; ++i) corc(i, 85) = 40000.0f + float(i);
}

int countNonZeroOutside(const UvGrid& g, const std::set<std::pair<int, int>>& keep) {
  int n = 0;
  for (int v = -256; v <= 255; ++v)
    for (int u = -256; u <= 255; ++u)
      if (g.at(u, v) != 0.0f && !keep.count({u, v})) ++n;
  return n;
}

} // namespace

TEST(Gridding, SinglePairExamples) {
  struct Case {
    int r, c;
    float cv, sv;
    std::vector<std::tuple<int, int, float, float>> cells; // (elem i, elem j) 1-based, value
  };
  const Case cases[] = {
      // W04 (distance 4) with N05 (distance 4): (-4, 4) and its opposite.
      {60, 5, 3.0f, 2.0f, {{253, 261, 3.0f, 2.0f}, {261, 253, 3.0f, -2.0f}}},
      // N03 with N01: (0, -2) holds the pair, (0, 2) its conjugate.
      {3, 1, 5.0f, 1.0f, {{257, 255, 5.0f, 1.0f}, {257, 259, 5.0f, -1.0f}}},
      // E28 with N01 is not placed.
      {29, 1, 7.0f, 4.0f, {}},
      // Pairs within an arm serve only the calibration.
      {70, 60, 7.0f, 4.0f, {}},
      {12, 3, 7.0f, 4.0f, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "pair " << k.r << "," << k.c);
    CorrMatrix corc, cors;
    setPair(corc, cors, k.r, k.c, k.cv, k.sv);
    Grids g;
    fi2d(corc, cors, *g.a, *g.b);
    std::set<std::pair<int, int>> expected;
    for (auto [i, j, cv, sv] : k.cells) {
      EXPECT_EQ(reftest::el(*g.a, i, j), cv);
      EXPECT_EQ(reftest::el(*g.b, i, j), sv);
      expected.emplace(i - 257, j - 257);
    }
    EXPECT_EQ(countNonZeroOutside(*g.a, expected), 0);
    EXPECT_EQ(countNonZeroOutside(*g.b, expected), 0);
  }
}

TEST(Gridding, EveryPairAtItsCellAndConjugateOppositeAsThePlainForm) {
  CorrMatrix corc, cors;
  randomMatrices(corc, cors, 7);
  Grids g, ref;
  // Stale values in the data cells (as a previous frame leaves them) are overwritten.
  const auto cells = reftest::dataCells();
  for (auto [u, v] : cells) g.a->at(u, v) = g.b->at(u, v) = 99.0f;
  fi2d(corc, cors, *g.a, *g.b);
  reftest::fi2d(corc, cors, *ref.a, *ref.b);
  EXPECT_TRUE(reftest::sameGrid(*g.a, *ref.a));
  EXPECT_TRUE(reftest::sameGrid(*g.b, *ref.b));

  std::set<std::pair<int, int>> seen;
  for (auto [r, c] : reftest::griddedPairs()) {
    const int u = antennaX(c) - antennaX(r);
    const int v = antennaY(c) - antennaY(r);
    EXPECT_EQ(g.a->at(u, v), corc(r, c)) << r << "," << c;
    EXPECT_EQ(g.b->at(u, v), cors(r, c)) << r << "," << c;
    EXPECT_EQ(g.a->at(-u, -v), corc(r, c)) << r << "," << c;
    EXPECT_EQ(g.b->at(-u, -v), -cors(r, c)) << r << "," << c;
    EXPECT_TRUE(seen.emplace(u, v).second) << "cell written twice";
    EXPECT_TRUE(seen.emplace(-u, -v).second) << "cell written twice";
  }
  seen.emplace(0, 0);
  EXPECT_EQ(seen, cells); // exactly the 57 x 55 cells, each once
  EXPECT_EQ(cells.size(), 3135u);
  EXPECT_EQ(g.a->at(0, 0), 0.0f);
  EXPECT_EQ(countNonZeroOutside(*g.a, cells), 0); // (13, 0), (0, 13), |u| > 160, ...
  EXPECT_EQ(countNonZeroOutside(*g.b, cells), 0);
}
