// Frame reader and word arrangement, on files made by the raw-frame writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <random>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "rawdata/rawlayout.h"
#include "rawdata/rawwriter.h"
#include "rawdata/rdfrm34.h"
#include "tempdir.h"

using namespace lum;
using lumtest::TempDir;

namespace {

// Word index (1-based) of the cosine word of the pair r > c, straight from the layout table.
int pairWord(int r, int c) {
  // Words 1 to 84 are the levels. The 28 x 56 cross pairs follow from word 85, two words each, and
  // end just before 3221. Pair (30, 2) gives 85 + 2 * (56 + 2 - 1) = 199.
  if (c <= 28 && r > 28) return 85 + 2 * ((c - 1) * 56 + (r - 28) - 1);
  if (r <= 28) { // north-south arm with itself
    int before = 0;
    // Column cc holds 28 - cc pairs below its diagonal. For (3, 2) column 1 contributes 27, so the
    // cosine word is 3221 + 54 = 3275; the arm's 378 pairs end before 3977.
    for (int cc = 1; cc < c; ++cc) before += 28 - cc;
    return 3221 + 2 * (before + (r - c - 1));
  }
  int before = 0; // east-west line with itself
  // The same count for antennas 29 to 84: pair (31, 30) has the 55 pairs of column 29 before it
  // and gives 3977 + 110 = 4087.
  for (int cc = 29; cc < c; ++cc) before += 84 - cc;
  return 3977 + 2 * (before + (r - c - 1));
}

// The seed fixes the words, so a test that uses the frame number as seed can make the expected
// words again instead of keeping them.
RawWords randomWords(uint32_t seed) {
  std::mt19937 g(seed);
  RawWords w{};
  for (auto& x : w) x = static_cast<uint16_t>(g());
  return w;
}

// Holds a whole read result, so that a copy taken before a call can be compared with the state
// after it.
struct Out : FrameStamp {
  WordMatrix icorc{}, icors{};
};

// If rdfrm34 throws, the assignment does not take place and o keeps the stamp of the read before.
void read(FrameReader& rd, int32_t frame, Out& o) {
  static_cast<FrameStamp&>(o) = rd.rdfrm34(frame, o.icorc, o.icors);
}

const FrameHeader kStamp = encodeTimeStamp(20240517, 103045123, 1);

std::string openLine(const std::string& name) { return " open file :" + padField(name, 60) + "\n"; }

} // namespace

TEST(Arrng, EveryPairFromItsWordsMirroredWithZeroDiagonal) {
  const RawWords w = randomWords(1);
  WordMatrix c, s;
  // The value 11 makes untouched cells visible: the diagonal must be overwritten with 0, while
  // column 85 of the sine matrix must still hold 11.
  c.fill(11);
  s.fill(11);
  arrng(w, c, s);
  for (int r = 1; r <= 84; ++r) {
    EXPECT_EQ(c(r, 85), static_cast<int16_t>(w[r - 1]));
    EXPECT_EQ(s(r, 85), 11) << "column 85 of ICORS is never touched";
    EXPECT_EQ(c(r, r), 0);
    EXPECT_EQ(s(r, r), 0);
    for (int col = 1; col < r; ++col) {
      const int k = pairWord(r, col);
      ASSERT_EQ(c(r, col), static_cast<int16_t>(w[k - 1])) << r << "," << col;
      ASSERT_EQ(s(r, col), static_cast<int16_t>(w[k])) << r << "," << col;
      ASSERT_EQ(c(col, r), c(r, col));
      ASSERT_EQ(s(col, r), s(r, col)) << "sine is not negated on the mirrored side";
    }
  }
  // unarrng is its inverse.
  RawWords back{};
  // The target starts as zeros and the whole array is compared, so a word that unarrng left out
  // would show up.
  unarrng(c, s, back);
  EXPECT_EQ(back, w);
  // The element-to-word table reads the same values straight from the words.
  for (int e = 0; e < kAnt * kAnt; ++e) {
    // The table counts words from 0, unlike pairWord, and the sine word follows its cosine word.
    // Elements without a pair, on the diagonal and in the level column, hold -1.
    const int word = rawlayout::kPairWord[e];
    ASSERT_EQ(word < 0 ? int16_t{0} : static_cast<int16_t>(w[word]), c.v[e]) << e;
    ASSERT_EQ(word < 0 ? int16_t{0} : static_cast<int16_t>(w[word + 1]), s.v[e]) << e;
  }
  for (int e = kAnt * kAnt; e < kMatSize; ++e) EXPECT_EQ(rawlayout::kPairWord[e], -1) << e;
}

TEST(Rdfrm34, RoundTripSeriesAndEventData) {
  TempDir d;
  const RawWords w1 = randomWords(7), w2 = randomWords(8);
  {
    // Both writers end with this block, before a reader opens the files. The same frame number
    // gets different words in each, so that a mix-up of the two would be seen.
    SeriesWriter sw(d.file("run"));
    sw.put(3, '2', kStamp, w1, 3);
    EventWriter ew(d.file("ev.dat"));
    ew.put(3, kStamp, w2, 3);
  }
  for (const auto& [name, words, status] :
       {std::tuple{d.file("run"), w1, 2}, std::tuple{d.file("ev.dat"), w2, 3}}) {
    std::ostringstream msg;
    FrameReader rd(name, msg);
    Out o;
    // The reader leaves column 85 of the sine matrix alone. Filling it with 5 here and in s below
    // lets the two arrays be compared whole.
    o.icors.fill(5);
    read(rd, 3, o);
    EXPECT_EQ(o.nstat, status);
    EXPECT_EQ(o.frmhd, kStamp);
    EXPECT_EQ(o.ndjst, 20240517);
    EXPECT_EQ(o.msjst, 103045123);
    EXPECT_EQ(o.natt, 0);
    WordMatrix c, s;
    s.fill(5);
    arrng(words, c, s);
    EXPECT_EQ(o.icorc.v, c.v);
    EXPECT_EQ(o.icors.v, s.v);
  }
}

TEST(Rdfrm34, FramesAcrossFilesAndBackwards) {
  TempDir d;
  const std::string prefix = d.file("r");
  {
    SeriesWriter sw(prefix);
    for (int f : {599, 600, 601, 1234}) sw.put(f, '2', kStamp, randomWords(f), f);
  }
  std::ostringstream msg;
  FrameReader rd(prefix, msg);
  Out o;
  // With 600 frames to a file, 599 and 600 are in file 001, 601 in 002 and 1234 in 003. The last
  // step goes back, so 001 has to be opened again.
  for (int f : {599, 600, 601, 1234, 600}) {
    read(rd, f, o);
    EXPECT_EQ(o.nstat, 2) << f;
    WordMatrix c, s;
    arrng(randomWords(f), c, s);
    EXPECT_EQ(o.icorc.v, c.v) << f;
  }
  // An exact match also shows that two frames in a row from one file, 599 and 600, open it once.
  EXPECT_EQ(msg.str(), " data-file is 600-frame type\n" + openLine(prefix + "001") +
                           openLine(prefix + "002") + openLine(prefix + "003") +
                           openLine(prefix + "001"));
}

TEST(Rdfrm34, FileNamePrefixRules) {
  TempDir d;
  { SeriesWriter(d.file("ab")).put(1, '1', kStamp, RawWords{}, 1); }
  // Only the text before the first blank is the prefix.
  {
    std::ostringstream msg;
    FrameReader rd(padField(d.file("ab") + " trailing words"), msg);
    Out o;
    read(rd, 1, o);
    EXPECT_EQ(o.nstat, 1);
  }
  // A field without a blank: its whole text is the prefix (never the digits alone).
  {
    std::string field = d.file("ab");
    // Leading slashes lengthen the path without changing the file it names. The path must not be
    // longer than 80 characters, because the subtraction is unsigned.
    field = std::string(80 - field.size(), '/') + field; // "///.../tmp/...": 80 characters
    ASSERT_EQ(field.find(' '), std::string::npos);
    std::ostringstream msg;
    FrameReader rd(field, msg);
    Out o;
    read(rd, 1, o);
    EXPECT_EQ(o.nstat, 1);
  }
}

TEST(Rdfrm34, TypeTestPrefersEventFileAndIgnoresDirectories) {
  TempDir d;
  // The series file is this name plus 001, so a directory or an event file can take the bare name
  // beside it.
  const std::string name = d.file("obs");
  { SeriesWriter(name).put(1, '1', kStamp, randomWords(1), 1); }
  {
    std::ostringstream msg;
    FrameReader rd(name, msg);
    Out o;
    read(rd, 1, o);
    EXPECT_EQ(o.nstat, 1);
    EXPECT_EQ(msg.str(), " data-file is 600-frame type\n" + openLine(name + "001"));
  }
  // A directory of that name is no event-data file.
  ASSERT_TRUE(std::filesystem::create_directory(name));
  {
    std::ostringstream msg;
    FrameReader rd(name, msg);
    Out o;
    read(rd, 1, o);
    EXPECT_EQ(o.nstat, 1);
    EXPECT_EQ(msg.str(), " data-file is 600-frame type\n" + openLine(name + "001"));
  }
  // The name must be free again before the event writer can create its file there.
  std::filesystem::remove(name);
  { EventWriter(name).put(1, kStamp, randomWords(2), 1); }
  std::ostringstream msg;
  FrameReader rd(name, msg);
  Out o;
  read(rd, 1, o);
  // Status 3 marks event data. The series file written at the start still exists, so this shows
  // which type is preferred.
  EXPECT_EQ(o.nstat, 3);
  WordMatrix c, s;
  arrng(randomWords(2), c, s);
  EXPECT_EQ(o.icorc.v, c.v);
  EXPECT_EQ(msg.str(), " data-file is event-data type\n" + openLine(name));
}

TEST(Rdfrm34, FlagsAbsentFrameCostsNoReadAndLeavesOutputs) {
  TempDir d;
  const std::string prefix = d.file("f");
  {
    SeriesWriter sw(prefix);
    sw.put(1, '1', kStamp, randomWords(1), 1);
    sw.put(2, ' ', kStamp, randomWords(2), 2);
    sw.putAbsent(600); // far beyond the end of the file: never read
  }
  // The file holds its header and frames 1 and 2. Frames 3 and 600 would be records 4 and 601,
  // past the end, so a reader that tried to fetch them would fail instead of returning status 0.
  ASSERT_EQ(std::filesystem::file_size(prefix + "001"), 3u * kRecordBytes);
  std::ostringstream msg;
  FrameReader rd(prefix, msg);
  Out o;
  read(rd, 2, o);
  // A blank has code 32, so the status is -16: not zero, and therefore present.
  EXPECT_EQ(o.nstat, ' ' - 48) << "a non-digit flag is present with its code minus 48";
  read(rd, 1, o);
  ASSERT_EQ(o.nstat, 1);
  const Out before = o;
  // Frame 3 was never put and frame 600 was put as absent; both must read alike and leave the last
  // good frame in place.
  for (int f : {3, 600}) {
    read(rd, f, o);
    EXPECT_EQ(o.nstat, 0);
    EXPECT_EQ(o.frmhd, before.frmhd);
    EXPECT_EQ(o.ndjst, before.ndjst);
    EXPECT_EQ(o.msjst, before.msjst);
    EXPECT_EQ(o.nfreq, before.nfreq);
    EXPECT_EQ(o.nfalt, before.nfalt);
    EXPECT_EQ(o.icorc.v, before.icorc.v);
    EXPECT_EQ(o.icors.v, before.icors.v);
  }
}

TEST(Rdfrm34, TimeStampDecodingAndErrors) {
  struct Case {
    std::array<uint8_t, 8> bytes;
    int32_t ndjst, msjst, nfreq, nfalt;
    std::string message; // without the frame part
  };
  // Two decimal digits to a byte: year, month, day, hour, minute, second, then three millisecond
  // digits and a last nibble whose low bits give nfreq and nfalt. In 0x31 the 3 ends the
  // millisecond and the 1 selects 34. Year 95 is 1995 but 90 is 2090, so the century changes
  // between them.
  const Case cases[] = {
      {{0x24, 0x05, 0x17, 0x10, 0x30, 0x45, 0x12, 0x31}, 20240517, 103045123, 34, 0, ""},
      {{0x24, 0x05, 0x17, 0x10, 0x30, 0x45, 0x12, 0x3F}, 20240517, 103045123, 34, 1, ""},
      {{0x24, 0x05, 0x17, 0x10, 0x30, 0x45, 0x12, 0x32}, 20240517, 103045123, 17, 1, ""},
      {{0x95, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99, 0x90}, 19951231, 235959999, 17, 0, ""},
      {{0x90, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 20900101, 0, 17, 0, ""},
      // units nibble above 9 counts as 9
      {{0x24, 0x05, 0x17, 0x10, 0x30, 0x4B, 0x12, 0x31}, 20240517, 103049123, 34, 0,
       "   24051710304b123 -> 240517103049.123"},
      // tens nibble 12 is not clamped: minute 123 overflows its two columns
      {{0x24, 0x05, 0x17, 0x10, 0xC3, 0x05, 0x12, 0x31}, 20240517, 112305123, 34, 0,
       "   24051710c305123 -> 24051710** 5.123"},
      // the millisecond's last digit alone bad (0xA, counts as 9)
      {{0x24, 0x05, 0x17, 0x10, 0x30, 0x45, 0x12, 0xA1}, 20240517, 103045129, 34, 0,
       "   24051710304512a -> 240517103045.129"},
      // seconds 125: too wide for six columns; millisecond units 0xA count as 9
      {{0x24, 0x05, 0x17, 0x10, 0x30, 0xC5, 0x12, 0xA1}, 20240517, 103125129, 34, 0,
       "   2405171030c512a -> 2405171030******"},
  };
  TempDir d;
  const std::string name = d.file("ts.dat");
  {
    EventWriter ew(name);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      FrameHeader h{};
      std::copy(cases[i].bytes.begin(), cases[i].bytes.end(), h.begin());
      h[9] = 0xEE;                                          // EXT1/EXT2 returned unchanged
      // The stored number equals the frame asked for, so no frame number error mixes with the
      // messages under test.
      ew.put(static_cast<int32_t>(i + 1), h, RawWords{}, static_cast<int32_t>(i + 1));
    }
  }
  std::ostringstream msg;
  FrameReader rd(name, msg);
  Out o;
  // The type and open messages are printed on this first read; afterwards msg holds just what the
  // stamp of each case causes.
  read(rd, 1, o); // type test messages
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    msg.str("");
    const int32_t f = static_cast<int32_t>(i + 1);
    read(rd, f, o);
    const Case& c = cases[i];
    EXPECT_EQ(o.ndjst, c.ndjst) << i;
    EXPECT_EQ(o.msjst, c.msjst) << i;
    EXPECT_EQ(o.nfreq, c.nfreq) << i;
    EXPECT_EQ(o.nfalt, c.nfalt) << i;
    EXPECT_EQ(o.nstat, 3);
    EXPECT_EQ(o.frmhd[9], 0xEE);
    // Frame numbers are right-justified in six columns. The blanks here fit one digit, which is
    // enough for the nine cases.
    const std::string want =
        c.message.empty() ? "" : " time stamp error : frame =     " + std::to_string(f) + c.message + "\n";
    EXPECT_EQ(msg.str(), want) << i;
  }
}

TEST(Rdfrm34, FrameNumberMismatchIsReportedAndUsed) {
  TempDir d;
  { SeriesWriter(d.file("m")).put(5, '2', kStamp, randomWords(5), 1234567); }
  std::ostringstream msg;
  FrameReader rd(d.file("m"), msg);
  Out o;
  read(rd, 5, o);
  EXPECT_EQ(o.nstat, 2);
  EXPECT_EQ(o.msjst, 103045123);
  // The stored number 1234567 has seven digits and does not fit the six columns, hence the
  // asterisks.
  EXPECT_NE(msg.str().find(" frame number error : frame =     5 -> ******\n"), std::string::npos)
      << msg.str();
}

TEST(Rdfrm34, OutOfRangeFramesAreAbsentWithoutTouchingFiles) {
  TempDir d;
  std::ostringstream msg;
  FrameReader rd(d.file("none"), msg);
  Out o;
  for (int f : {0, -1, -600}) {
    read(rd, f, o);
    EXPECT_EQ(o.nstat, 0);
  }
  EXPECT_EQ(msg.str(), "") << "no type test for a frame no file holds";
  // Files are numbered with three digits and 999 * 600 = 599400, so this is the first frame beyond
  // file 999. The type test runs, but no open line follows.
  read(rd, 599401, o); // would be file "1000"
  EXPECT_EQ(o.nstat, 0);
  EXPECT_EQ(msg.str(), " data-file is 600-frame type\n");
  EXPECT_EQ(o.ndjst, 0); // no frame read yet
}

TEST(Rdfrm34, EventRecordsBeyond32BitOffsets) {
  TempDir d;
  const std::string name = d.file("big.dat");
  const int32_t f = 200000; // byte offset above 2^31
  {
    EventWriter ew(name);
    ew.put(f, kStamp, randomWords(3), f);
  }
  std::ostringstream msg;
  FrameReader rd(name, msg);
  Out o;
  // A record fetched from a wrong offset would give other words or another frame number, and both
  // are checked below.
  read(rd, f, o);
  WordMatrix c, s;
  arrng(randomWords(3), c, s);
  EXPECT_EQ(o.icorc.v, c.v);
  EXPECT_EQ(msg.str().find("frame number error"), std::string::npos);
}

TEST(Rdfrm34, UnreadableFilesAndRecordsNameFileFrameAndRecord) {
  TempDir d;
  const std::string prefix = d.file("t");
  {
    SeriesWriter sw(prefix);
    sw.put(1, '2', kStamp, randomWords(1), 1);
    sw.put(2, '2', kStamp, randomWords(2), 2);
    sw.put(601, '2', kStamp, randomWords(3), 601);
  }
  // Record 1 is the header, so frame 1 is record 2 and stays whole, while frame 2, record 3, keeps
  // just 100 bytes.
  ASSERT_EQ(::truncate((prefix + "001").c_str(), 2 * kRecordBytes + 100), 0); // mid-record
  ASSERT_EQ(::truncate((prefix + "002").c_str(), 300), 0);                    // mid-header
  // Expects an InputError whose text holds both the file name and the place. Another type of
  // exception is not caught here and fails the test.
  const auto expectError = [](const std::function<void()>& fn, const std::string& file,
                              const std::string& where) {
    try {
      fn();
      ADD_FAILURE() << "no error for " << file << " " << where;
    } catch (const InputError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(file), std::string::npos) << m;
      EXPECT_NE(m.find(where), std::string::npos) << m;
    }
  };
  std::ostringstream msg;
  FrameReader rd(prefix, msg);
  Out o;
  read(rd, 1, o);
  const Out before = o;
  expectError([&] { read(rd, 2, o); }, prefix + "001", "frame 2, record 3");
  EXPECT_EQ(o.icorc.v, before.icorc.v) << "no frame from stale words";
  EXPECT_EQ(o.msjst, before.msjst);
  expectError([&] { read(rd, 601, o); }, prefix + "002", "frame 601, record 1");
  // File 003 was never written; the message still names the record the frame would have, the first
  // after the header.
  expectError([&] { read(rd, 1201, o); }, prefix + "003", "frame 1201, record 2");
  read(rd, 1, o); // the reader goes on after a failure
  EXPECT_EQ(o.nstat, 2);

  const std::string ev = d.file("ev");
  { EventWriter(ev).put(2, kStamp, randomWords(1), 2); }
  std::ostringstream m2;
  FrameReader er(ev, m2);
  // Event files have no header record, so frame 3 is record 3, one past the end of this file.
  expectError([&] { read(er, 3, o); }, ev, "frame 3, record 3");
}

TEST(SeriesWriter, FramesInAnyOrderKeepEveryFilesFlags) {
  TempDir d;
  const std::string prefix = d.file("w");
  {
    SeriesWriter sw(prefix);
    // The frames alternate between files 001 and 002, so the writer must not lose the flags it has
    // already set in a file when it comes back to it.
    sw.put(601, '2', kStamp, randomWords(601), 601);
    sw.put(1, '1', kStamp, randomWords(1), 1);
    sw.put(602, '3', kStamp, randomWords(602), 602);
    sw.put(2, '2', kStamp, randomWords(2), 2);
  }
  std::ostringstream msg;
  FrameReader rd(prefix, msg);
  Out o;
  for (auto [f, status] : {std::pair{1, 1}, {2, 2}, {3, 0}, {601, 2}, {602, 3}, {603, 0}}) {
    read(rd, f, o);
    EXPECT_EQ(o.nstat, status) << f;
    // An absent frame leaves the matrices of the frame before in o, so there is nothing to
    // compare.
    if (status == 0) continue;
    WordMatrix c, s;
    arrng(randomWords(f), c, s);
    EXPECT_EQ(o.icorc.v, c.v) << f;
  }
}
