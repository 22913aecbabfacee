// Solar ephemeris interpolation and horizon coordinates.
#include <gtest/gtest.h>

#include <cmath>

#include "solar/caleph.h"

namespace {

lum::EphemerisTable sampleTable() {
  lum::EphemerisTable e;
  e.DEC1 = -23.10f; e.DEC2 = -23.02f; e.DEC3 = -22.91f;
  e.HA1 = -120.0f;  e.HA2 = -95.0f;   e.HA3 = -68.0f;
  e.SOLR1 = 975.9f; e.SOLR2 = 975.8f; e.SOLR3 = 975.6f;
  e.SOLP1 = 2.91f;  e.SOLP2 = 2.42f;  e.SOLP3 = 1.94f;
  e.SOLB1 = -4.51f; e.SOLB2 = -4.62f; e.SOLB3 = -4.73f;
  return e;
}

// The horizon coordinates into two floats, as the tables below compare them.
void altaz(float ha, float dec, float lat, float& az, float& alt) {
  const lum::Horizon h = lum::altaz(ha, dec, lat);
  az = h.az;
  alt = h.alt;
}

TEST(Caleph, NoonGivesTheMiddleValuesExactly) {
  const lum::EphemerisTable e = sampleTable();
  lum::SolarPosition p = lum::caleph(e, 120000000);
  EXPECT_EQ(p.DEC, e.DEC2);
  EXPECT_EQ(p.HA, e.HA2);
  EXPECT_EQ(p.SOLR, e.SOLR2);
  EXPECT_EQ(p.SOLP, e.SOLP2);
  EXPECT_EQ(p.SOLB, e.SOLB2);
}

TEST(Caleph, MidnightIsHalfADayBeforeNoon) {
  const lum::EphemerisTable e = sampleTable();
  lum::SolarPosition p = lum::caleph(e, 0);
  auto at = [](float q1, float q2, float q3) {
    return q2 - (q3 - q1) / 4 + (q1 - 2 * q2 + q3) / 8;
  };
  EXPECT_NEAR(p.DEC, at(e.DEC1, e.DEC2, e.DEC3), 1e-5);
  EXPECT_NEAR(p.SOLR, at(e.SOLR1, e.SOLR2, e.SOLR3), 1e-3);
  EXPECT_NEAR(p.SOLP, at(e.SOLP1, e.SOLP2, e.SOLP3), 1e-5);
  EXPECT_NEAR(p.SOLB, at(e.SOLB1, e.SOLB2, e.SOLB3), 1e-5);
  // The hour angle runs on by a day: half a day before noon it is 43200 s less.
  EXPECT_NEAR(p.HA, at(e.HA1 - 86400, e.HA2, e.HA3 + 86400), 1e-2);
}

TEST(Caleph, HourAngleGrowsByADayPerDayUnreduced) {
  lum::EphemerisTable e;
  e.HA1 = e.HA2 = e.HA3 = 100.0f;
  lum::SolarPosition p = lum::caleph(e, 180000000); // 18:00:00.000
  EXPECT_EQ(p.HA, 21700.0f);
  p = lum::caleph(e, 235959999); // just before midnight: beyond 43200, not reduced
  EXPECT_NEAR(p.HA, 100.0f + 43200.0f, 0.01);
  p = lum::caleph(e, 60000000); // 06:00
  EXPECT_EQ(p.HA, 100.0f - 21600.0f);
}

TEST(Caleph, MillisecondsCount) {
  lum::EphemerisTable e;
  e.HA1 = e.HA2 = e.HA3 = 0.0f;
  lum::SolarPosition p = lum::caleph(e, 120000500); // 12:00:00.500
  EXPECT_NEAR(p.HA, 0.5f, 1e-3);
}

TEST(Caleph, HorizonCoordinatesComeFromAltaz) {
  const lum::EphemerisTable e = sampleTable();
  lum::SolarPosition p = lum::caleph(e, 93015250);
  float az = 0, alt = 0;
  altaz(p.HA, p.DEC, lum::LAT, az, alt);
  EXPECT_EQ(p.AZ, az);
  EXPECT_EQ(p.ALT, alt);
  // Winter morning: low in the south-east.
  EXPECT_GT(p.AZ, 270.0f);
  EXPECT_GT(p.ALT, 10.0f);
  EXPECT_LT(p.ALT, 35.0f);
}

TEST(Altaz, ThreeHoursEitherSideOfTheMeridian) {
  float az = 0, alt = 0;
  altaz(10800.0f, 0.0f, lum::LAT, az, alt);
  EXPECT_NEAR(alt, 35.36f, 0.005);
  EXPECT_NEAR(az, 60.11f, 0.005);
  float azE = 0, altE = 0;
  altaz(-10800.0f, 0.0f, lum::LAT, azE, altE);
  EXPECT_EQ(altE, alt);
  EXPECT_NEAR(azE, 299.89f, 0.005);
}

// Against a double-precision evaluation of the same spherical triangle.
TEST(Altaz, AgreesWithDoublePrecisionGeometry) {
  const double rad = M_PI / 180.0;
  const double phi = 35.07967 * rad;
  for (float dec : {-23.4f, -5.0f, 0.0f, 12.5f, 23.4f}) {
    for (float ha : {-40000.0f, -20000.0f, -3000.0f, 2500.0f, 15000.0f, 39000.0f}) {
      const double h = ha / 240.0 * rad, d = dec * rad;
      const double s = std::sin(phi) * std::sin(d) + std::cos(phi) * std::cos(d) * std::cos(h);
      const double altRef = std::asin(s) / rad;
      const double q = (std::sin(phi) * std::cos(d) * std::cos(h) - std::cos(phi) * std::sin(d)) /
                       std::cos(std::asin(s));
      double a = std::acos(q) / rad;
      const double azRef = std::sin(h) >= 0 ? a : 360.0 - a;
      float az = 0, alt = 0;
      altaz(ha, dec, lum::LAT, az, alt);
      EXPECT_NEAR(alt, altRef, 2e-3) << "dec " << dec << " ha " << ha;
      EXPECT_NEAR(az, azRef, 2e-3) << "dec " << dec << " ha " << ha;
    }
  }
}

TEST(Altaz, SunInTheZenithOrNadir) {
  // With latitude equal to declination on the meridian, rounding puts the sine
  // of the altitude above 1 for many declinations: the altitude is then 90.
  for (float d = -89.5f; d < 90.0f; d += 0.01f) {
    float az = -1, alt = 0;
    altaz(0.0f, d, d, az, alt);
    ASSERT_TRUE(alt > 89.9f && alt <= 90.0f) << "declination " << d << " altitude " << alt;
    ASSERT_TRUE(az >= 0.0f && az < 360.0f) << "declination " << d << " azimuth " << az;
  }
  float az = 0, alt = 0;
  altaz(0.0f, 90.0f, 90.0f, az, alt);
  EXPECT_EQ(alt, 90.0f);
  altaz(0.0f, -90.0f, 90.0f, az, alt);
  EXPECT_EQ(alt, -90.0f);
}

TEST(Altaz, MeridianAzimuthIsExactOnBothSides) {
  float az = -1, alt = 0;
  // South of the zenith: azimuth 0 just west and just east (never 360).
  altaz(1e-3f, -20.0f, lum::LAT, az, alt);
  EXPECT_EQ(az, 0.0f);
  altaz(-1e-3f, -20.0f, lum::LAT, az, alt);
  EXPECT_EQ(az, 0.0f);
  // North of the zenith: exactly 180 on both sides.
  altaz(1e-3f, 44.0f, lum::LAT, az, alt);
  EXPECT_EQ(az, 180.0f);
  altaz(-1e-3f, 44.0f, lum::LAT, az, alt);
  EXPECT_EQ(az, 180.0f);
}

TEST(Altaz, WholeSkyStaysInRange) {
  for (float dec = -30.0f; dec <= 30.0f; dec += 0.7f) {
    for (float ha = -43200.0f; ha <= 43200.0f; ha += 97.0f) {
      float az = -1, alt = 0;
      altaz(ha, dec, lum::LAT, az, alt);
      ASSERT_TRUE(std::isfinite(az) && std::isfinite(alt)) << dec << " " << ha;
      ASSERT_TRUE(az >= 0.0f && az < 360.0f) << dec << " " << ha << " az " << az;
      ASSERT_TRUE(alt >= -90.0f && alt <= 90.0f) << dec << " " << ha;
      // West of the meridian (sin H > 0) the azimuth is in [0, 180].
      if (std::sin(ha / 240.0f / 57.29578f) > 0.0f) {
        ASSERT_LE(az, 180.0f);
      }
    }
  }
}

} // namespace
