// Frame integration over frames written by the raw-frame writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rawdata/rawwriter.h"
#include "rawdata/rddat34.h"
#include "tempdir.h"

using namespace lum;
using lumtest::TempDir;

namespace {

// Tests fill the cells below the diagonal and the level column 85 of c; the upper half stays zero,
// so expected values must be looked up with row greater than column.
struct Frame {
  WordMatrix c{}, s{};
};

// A fixed seed gives the same frame on each call. Cosine and sine are drawn in separate statements
// so that their order in the random sequence is fixed.
Frame randomFrame(uint32_t seed) {
  std::mt19937 g(seed);
  Frame f;
  for (int r = 1; r <= 84; ++r) {
    f.c(r, 85) = static_cast<int16_t>(g());
    for (int c = 1; c < r; ++c) {
      f.c(r, c) = static_cast<int16_t>(g());
      f.s(r, c) = static_cast<int16_t>(g());
    }
  }
  return f;
}

RawWords words(const Frame& f) {
  RawWords w{};
  unarrng(f.c, f.s, w);
  return w;
}

struct Result : lum::Integration {
  CorrMatrix corc{}, cors{};
};

// Members are destroyed in reverse order, so the integrator goes before the reader it was built
// on, and both go before the message stream.
struct Session {
  std::ostringstream msg;
  std::unique_ptr<FrameReader> reader;
  std::unique_ptr<FrameIntegrator> integ;
  // One integration; the stages are made for the file and status of the first call.
  Result integrate(const std::string& name, int32_t a, int32_t b, const AntennaStatus& st = {}) {
    if (!reader) {
      reader = std::make_unique<FrameReader>(name, msg);
      integ = std::make_unique<FrameIntegrator>(*reader, st, msg);
    }
    Result r;
    // Assigns just the Integration part; the two matrices are filled by the call itself through
    // its reference arguments.
    static_cast<lum::Integration&>(r) = integ->rddat34(a, b, r.corc, r.cors);
    return r;
  }
};

} // namespace

TEST(Rddat34, OneFrameGivesItsWordsAndTimes) {
  TempDir d;
  const Frame f = randomFrame(1);
  { SeriesWriter(d.file("s")).put(10, '2', encodeTimeStamp(20240517, 103045123, 3), words(f), 10); }
  Session run;
  const Result r = run.integrate(d.file("s"), 10, 10);
  EXPECT_EQ(r.nframe, 1);
  EXPECT_EQ(r.nstat, 2);
  EXPECT_EQ(r.ndjst, 20240517);
  EXPECT_EQ(r.jsts, 103045123);
  // A series frame lasts 1 s, so 10:30:45.123 ends at 10:30:46.123 and has its middle 500 ms after
  // the start.
  EXPECT_EQ(r.jste, 103046123);
  EXPECT_EQ(r.msjst, 103045623);
  // The code 3 given to encodeTimeStamp has both low bits set: the lower one selects 34 over 17,
  // the next one sets nfalt.
  EXPECT_EQ(r.nfreq, 34);
  EXPECT_EQ(r.nfalt, 1);
  EXPECT_EQ(r.natt, 0);
  for (int row = 1; row <= 84; ++row) {
    // Level words are unsigned. Without the inner cast a stored -1 would be compared as -1 and not
    // as 65535.
    EXPECT_EQ(r.corc(row, 85), static_cast<float>(static_cast<uint16_t>(f.c(row, 85))));
    EXPECT_EQ(r.cors(row, 85), 0.0f);
    EXPECT_EQ(r.corc(row, row), 0.0f);
    for (int c = 1; c < row; ++c) {
      ASSERT_EQ(r.corc(row, c), static_cast<float>(f.c(row, c)));
      ASSERT_EQ(r.corc(c, row), r.corc(row, c));
      ASSERT_EQ(r.cors(row, c), static_cast<float>(f.s(row, c)));
      ASSERT_EQ(r.cors(c, row), r.cors(row, c));
    }
  }
}

TEST(Rddat34, FrameEndAndMidTimes) {
  struct Case {
    int32_t stamp;
    bool event;
    int32_t jste, msjst;
  };
  // The sums must carry through the decimal time fields: 10:59:59.700 plus 1000 ms is
  // 11:00:00.700, and 10:30:45.980 plus 50 ms is 10:30:46.030.
  const Case cases[] = {
      {105959700, false, 110000700, 110000200},
      {235959500, false, 240000500, 240000000}, // the hour is not wrapped
      {103045980, true, 103046030, 103046005},  // event data: 50 ms frames
      {105959980, true, 110000030, 110000005},
  };
  for (const Case& c : cases) {
    TempDir d;
    const FrameHeader h = encodeTimeStamp(20240517, c.stamp, 1);
    if (c.event) {
      EventWriter(d.file("e")).put(1, h, RawWords{}, 1);
    } else {
      SeriesWriter(d.file("e")).put(1, '2', h, RawWords{}, 1);
    }
    Session run;
    const Result r = run.integrate(d.file("e"), 1, 1);
    EXPECT_EQ(r.nframe, 1);
    EXPECT_EQ(r.jsts, c.stamp);
    EXPECT_EQ(r.jste, c.jste) << c.stamp;
    EXPECT_EQ(r.msjst, c.msjst) << c.stamp;
  }
}

TEST(Rddat34, AveragesBlanksAndLastFrameStatus) {
  TempDir d;
  const Frame a = randomFrame(2), b = randomFrame(3);
  Frame fa = a, fb = b;
  // The largest level in both frames shows that the sum is not kept in 16 bits: 131070 / 2 must
  // give 65535 again.
  for (int i = 1; i <= 84; ++i) fa.c(i, 85) = fb.c(i, 85) = static_cast<int16_t>(0xFFFF);
  fa.c(7, 85) = 100;
  fb.c(7, 85) = 301;
  {
    SeriesWriter sw(d.file("a"));
    sw.put(598, '1', encodeTimeStamp(20240517, 120000000, 1), words(fa), 598);
    // This record holds real words and a time but has flag '0'; if it were counted, the frame
    // count and the averages would change.
    sw.put(599, '0', encodeTimeStamp(20240517, 120001000, 1), words(a), 599);
    sw.put(601, '2', encodeTimeStamp(20240518, 120003000, 0), words(fb), 601);
    sw.putAbsent(602);
  }
  AntennaStatus st{};
  st[4] = 1; // antenna 5 out of use
  st[5] = 2; // antenna 6: only exactly 1 blanks
  Session run;
  const Result r = run.integrate(d.file("a"), 598, 602, st);
  EXPECT_EQ(r.nframe, 2);
  // Frame 602 is absent, hence status 0, while the date and nfreq come from 601, the last valid
  // frame.
  EXPECT_EQ(r.nstat, 0) << "status of the last frame asked for";
  EXPECT_EQ(r.ndjst, 20240518);
  EXPECT_EQ(r.nfreq, 17);
  EXPECT_EQ(r.jsts, 120000000);
  EXPECT_EQ(r.jste, 120004000);
  // Midway between the start of frame 598 and the end of frame 601, 12:00:00 and 12:00:04,
  // whatever gaps lie between.
  EXPECT_EQ(r.msjst, 120002000);
  EXPECT_EQ(r.corc(1, 85), 65535.0f);
  EXPECT_EQ(r.corc(7, 85), 200.5f);
  EXPECT_EQ(r.corc(5, 85), 65535.0f) << "a blanked antenna keeps its level";
  for (int row = 1; row <= 84; ++row) {
    for (int c = 1; c <= 84; ++c) {
      if (row == c) continue;
      const int lr = std::max(row, c), lc = std::min(row, c);
      // Sums of two 16-bit words and their halves are exact in float, so the comparison needs no
      // tolerance.
      float wc = (static_cast<float>(fa.c(lr, lc)) + static_cast<float>(fb.c(lr, lc))) / 2.0f;
      float ws = (static_cast<float>(fa.s(lr, lc)) + static_cast<float>(fb.s(lr, lc))) / 2.0f;
      if (row == 5 || c == 5) wc = ws = 0.0f;
      ASSERT_EQ(r.corc(row, c), wc) << row << "," << c;
      ASSERT_EQ(r.cors(row, c), ws) << row << "," << c;
    }
  }
  EXPECT_EQ(run.msg.str().find("no valid frame"), std::string::npos);
}

TEST(Rddat34, NoValidFrameGivesNoTimesAndZeroMatrices) {
  TempDir d;
  {
    SeriesWriter sw(d.file("n"));
    sw.putAbsent(1);
    sw.putAbsent(2);
  }
  Session run;
  // The second range runs backwards and so holds no frame. It goes through the same integrator,
  // and the message is cleared first so that each range must print its own.
  for (auto [a, b] : {std::pair{1, 2}, std::pair{5, 4}}) {
    run.msg.str("");
    const Result r = run.integrate(d.file("n"), a, b);
    EXPECT_EQ(r.nframe, 0);
    EXPECT_EQ(r.msjst, 0);
    EXPECT_EQ(r.jsts, 0);
    EXPECT_EQ(r.jste, 0);
    EXPECT_EQ(r.ndjst, 0);
    for (float v : r.corc.v) ASSERT_EQ(v, 0.0f);
    for (float v : r.cors.v) ASSERT_EQ(v, 0.0f);
    EXPECT_NE(run.msg.str().find(" there is no valid frame\n"), std::string::npos) << a;
  }
}
