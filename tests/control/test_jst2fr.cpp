// Time-to-frame lookup through the tracking listing.
#include <gtest/gtest.h>

#include <string>

#include "control/jst2fr.h"
#include "control_fixture.h"
#include "common/errors.h"
#include "rawdata/types.h"
#include "tempdir.h"

namespace {

using lumtest::trackLine;

// A status of 0 means a frame is expected. With any other value the lookup must return nothing,
// and frame is not compared.
struct LookupCase {
  const char* what;
  int h, m, s;
  int32_t status;
  int32_t frame;  // expected frame when status 0
};

// Every case runs against the same listing, written once, so a single line that made the lookup
// throw would fail the whole table.
void checkCases(const std::string& listing, const LookupCase* cases, std::size_t n) {
  lumtest::TempDir d;
  d.write("track.lst", listing);
  for (std::size_t i = 0; i < n; ++i) {
    const LookupCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::optional<int32_t> frame = lum::jst2fr(c.h, c.m, c.s, lum::padField(d.file("track.lst")));
    EXPECT_EQ(frame.has_value(), c.status == 0);
    if (frame) {
      EXPECT_EQ(*frame, c.frame);
    }
  }
}

// The frame is the period's first frame plus the seconds since its start: 10:30:00 gives 1 + 1800
// = 1801, and the closing second 10:59:59 gives 3600.
TEST(Jst2fr, OnePeriodBothEndsIncluded) {
  const std::string listing = "header line of the listing\n" +
                              trackLine(10, 0, 0, 10, 59, 59, 1) + "\n" +
                              "2024 note                                                     TRACKING\n";
  // Carried over, 10:09:60 would be 10:10:00, inside the period at frame 601, and 11:-30:00 would
  // be 10:30:00. Finding no frame shows that such fields are refused, not normalised.
  const LookupCase cases[] = {
      {"start", 10, 0, 0, 0, 1},           {"middle", 10, 30, 0, 0, 1801},
      {"end", 10, 59, 59, 0, 3600},        {"after", 11, 0, 0, 1, 0},
      {"before", 9, 59, 59, 1, 0},         {"minute 75 not rolled", 10, 75, 0, 1, 0},
      {"second 60", 10, 9, 60, 1, 0},      {"negative minute", 11, -30, 0, 1, 0},
      {"negative second", 10, 1, -1, 1, 0}, {"negative hour", -1, 0, 0, 1, 0},
  };
  checkCases(listing, cases, std::size(cases));
}

TEST(Jst2fr, LineSelectionRules) {
  std::string longLine = trackLine(14, 0, 0, 14, 59, 59, 500);
  // A decoy first frame on a valid line: 14:00:01 must still give 500 + 1 = 501.
  longLine += std::string(13, ' ') + "TRACK 999999 past column 80";
  std::string lower = trackLine(6, 0, 0, 7, 0, 0, 100, "track");
  std::string listing = lower + "\n" +
                        trackLine(8, 0, 0, 8, 59, 59, 1000) + "\r\n" +      // CRLF
                        trackLine(8, 30, 0, 9, 30, 0, 90000) + "\n" +        // overlaps: later
                        trackLine(23, 0, 0, 1, 0, 0, 7000) + "\n" +          // across midnight
                        trackLine(12, 0, 0, 12, 0, 0, 42) + "\n" +           // one second
                        "   free text with a bad number 99x in it" + std::string(22, ' ') + "TRAC\n" +
                        longLine + "\n" +
                        trackLine(6, 30, 0, 6, 40, 0, 2000);                 // no final newline
  // 8:45:00 lies in two periods, and the earlier line decides: 1000 + 2700, not 90000 + 900.
  // 6:40:00 also lies in the lower-case period, which would give 2500 instead of 2600.
  const LookupCase cases[] = {
      {"lower-case track ignored", 6, 10, 0, 1, 0},
      {"first covering line wins", 8, 45, 0, 0, 1000 + 45 * 60},
      {"only the later line covers", 9, 15, 0, 0, 90000 + 45 * 60},
      {"gap", 10, 0, 0, 1, 0},
      {"across midnight, late", 23, 30, 0, 1, 0},
      {"across midnight, early", 0, 30, 0, 1, 0},
      {"one-second period", 12, 0, 0, 0, 42},
      {"past column 80 ignored", 14, 0, 1, 0, 501},
      {"last line without newline", 6, 40, 0, 0, 2600},
  };
  checkCases(listing, cases, std::size(cases));
}

TEST(Jst2fr, BlankFieldsReadZero) {
  // A period written with blanks: " 0 0 0 - 0 1 0" from 0:00:00 to 0:01:00.
  std::string l = trackLine(0, 0, 0, 0, 1, 0, 5);
  l.replace(34, 6, "   0  ");
  // A blank first frame counts as 0, so 0:00:30 is frame 0 + 30.
  l.replace(48, 6, "      ");  // first frame blank: 0
  const LookupCase cases[] = {{"blank start and frame", 0, 0, 30, 0, 30}};
  checkCases(l + "\n", cases, std::size(cases));
}

// An empty listing is an ordinary "not found", unlike a missing one, which throws.
TEST(Jst2fr, NoTrackLineAtAll) {
  const LookupCase cases[] = {{"empty listing", 10, 0, 0, 1, 0}};
  checkCases("", cases, std::size(cases));
}

TEST(Jst2fr, BadListing) {
  lumtest::TempDir d;
  try {
    lum::jst2fr(10, 0, 0, lum::padField(d.file("none.lst")));
    ADD_FAILURE() << "no error";
  } catch (const lum::InputError& e) {
    // Only the start of the message is compared, so whatever follows "cannot open" is free.
    EXPECT_EQ(std::string(e.what()).rfind(d.file("none.lst") + ": cannot open", 0), 0u) << e.what();
  }
  std::string bad = trackLine(10, 0, 0, 10, 59, 59, 1);
  bad.replace(48, 6, "  1x2 ");
  d.write("bad.lst", "title\n" + bad + "\n");
  try {
    lum::jst2fr(10, 0, 0, lum::padField(d.file("bad.lst")));
    ADD_FAILURE() << "no error";
  } catch (const lum::InputError& e) {
    EXPECT_EQ(std::string(e.what()),
              d.file("bad.lst") + ": line 2, columns 49-54: not an integer: '1x2'");
  }
}

} // namespace
