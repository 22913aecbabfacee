#include <gtest/gtest.h>

#include "rawdata/tables.h"

using namespace lum;

TEST(Tables, PositionsAndIndexMaps) {
  for (int k = 1; k <= 57; ++k) EXPECT_EQ(IPOSEW[k - 1], -IPOSEW[57 - k]) << k;
  EXPECT_EQ(antennaX(29), -160);
  EXPECT_EQ(antennaX(56), -1);
  EXPECT_EQ(antennaX(57), 1);
  EXPECT_EQ(antennaX(84), 160);
  EXPECT_EQ(antennaName(29), "E28");
  EXPECT_EQ(antennaName(56), "E01");
  EXPECT_EQ(antennaName(57), "W01");
  EXPECT_EQ(ewGroupToAntenna(29), 1);
  EXPECT_EQ(IPOSNS[27], 144);
  EXPECT_EQ(ipos(-28), -160);
  EXPECT_EQ(ipos(0), 0);
  EXPECT_EQ(ipos(28), 160);
  // The 55 middle entries of IPOS are the north-south distances and their negatives.
  for (int i = 0; i <= 27; ++i) {
    EXPECT_EQ(ipos(i), IPOSNS[i]);
    EXPECT_EQ(ipos(-i), -IPOSNS[i]);
  }
  // E_j and W_j are at the same distance from the junction.
  for (int j = 1; j <= 28; ++j) EXPECT_EQ(-antennaX(57 - j), antennaX(56 + j));
}
