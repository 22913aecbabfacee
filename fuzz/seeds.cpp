// Seed generator for the fuzz corpora: every seed is made by the project's own
// writers (run parameters, ephemeris line and tracking listing of the simulator,
// raw frames of the series and event-data writers). Usage: fuzz_seeds DIR;
// writes DIR/<target>/seed-N for each target.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "rawdata/rawwriter.h"
#include "sim/simulate.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path root;

void seed(const std::string& target, const Bytes& b) {
  fs::create_directories(root / target);
  int n = 0;
  for (const auto& e : fs::directory_iterator(root / target)) (void)e, ++n;
  std::ofstream(root / target / ("seed-" + std::to_string(n)), std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
void seed(const std::string& target, const std::string& s) { seed(target, Bytes(s.begin(), s.end())); }

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void le16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
void le32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
// The request word that gives `frame` (see requestedFrame).
uint16_t request(bool event, int32_t frame) { return uint16_t(event ? frame + 1 : frame + 50); }

lum::RawWords words(int k) {
  lum::RawWords w{};
  for (int i = 0; i < lum::kRawWords; ++i) w[i] = uint16_t((i * 37 + k * 101) % 4000 - 2000);
  return w;
}

void frameSeeds(const fs::path& tmp) {
  const lum::FrameHeader good = lum::encodeTimeStamp(20240517, 103045123, 1);
  lum::FrameHeader bad = good;
  bad[3] = 0xA7; // an hour tens nibble of 10
  {
    lum::SeriesWriter w((tmp / "s").string());
    w.put(1, '2', good, words(1), 1);
    w.put(2, '1', bad, words(2), 2);
    w.put(3, '3', good, words(3), 99); // recorded frame number wrong
    w.putAbsent(4);
    w.put(601, '2', good, words(4), 601);
    w.finish();
  }
  const Bytes f1 = readFile(tmp / "s001"), f2 = readFile(tmp / "s002");
  // Frames 1-4 of file 001 only.
  Bytes b = {0, 4};
  for (int32_t f : {1, 2, 3, 4}) le16(b, request(false, f));
  le32(b, uint32_t(f1.size()));
  b.insert(b.end(), f1.begin(), f1.end());
  seed("rdfrm34", b);
  // Across the boundary of files 001 and 002, and back.
  b = {2, 3};
  for (int32_t f : {600, 601, 1}) le16(b, request(false, f));
  le32(b, uint32_t(f1.size()));
  b.insert(b.end(), f1.begin(), f1.end());
  b.insert(b.end(), f2.begin(), f2.end());
  seed("rdfrm34", b);
  // An event-data file of two frames.
  {
    lum::EventWriter w((tmp / "e.dat").string());
    w.put(1, good, words(5), 1);
    w.put(2, bad, words(6), 2);
    w.finish();
  }
  const Bytes e = readFile(tmp / "e.dat");
  b = {1, 2};
  for (int32_t f : {1, 2}) le16(b, request(true, f));
  b.insert(b.end(), e.begin(), e.end());
  seed("rdfrm34", b);
}

// What every text reader must refuse: a first line over 64 KiB, a FIFO and a
// folder in place of the file (`head` goes before the text: the bytes a
// target takes first).
void refusalSeeds(const std::string& target, const std::string& head, const std::string& text) {
  seed(target, head + std::string(70000, 'x') + "\n" + text);
  seed(target, head + std::string(66000, ' ') + "\r\n" + text);
  seed(target, head + lumfuzz::kFifoMark + text);
  seed(target, head + lumfuzz::kDirMark);
}

// Whole runs: byte patterns the run's choices are taken from, from plain to varied.
void wholeRunSeeds() {
  seed("wholerun", Bytes(64, 0));
  seed("wholerun", Bytes(512, 0xff));
  std::mt19937 g(34);
  for (std::size_t n : {96u, 300u, 900u, 2000u, 4000u}) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(g());
    seed("wholerun", b);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  root = argv[1];
  fs::create_directories(root);
  const fs::path tmp = root / ".work";
  fs::create_directories(tmp);

  // Run parameter files of the simulator, in every mode, and one with CRLF ends.
  std::vector<std::string> inps;
  for (lum::CalMode m : {lum::CalMode::None, lum::CalMode::Fixed, lum::CalMode::PerFrame}) {
    for (bool timeMode : {false, true}) {
      lum::SimOptions o;
      o.mode = m;
      o.timeMode = timeMode;
      o.dmpc = timeMode;
      inps.push_back(lum::runParameters(o));
    }
  }
  for (const auto& s : inps) seed("runparams", s);
  std::string crlf;
  for (char c : inps[0]) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  seed("runparams", crlf);

  // Ephemeris parameter lines, with and without flagged antennas.
  lum::AntennaStatus st{};
  seed("rdpar", lum::ephemerisLine(20240517, st) + "\n");
  st[3] = 1;
  st[60] = 1;
  seed("rdpar", lum::ephemerisLine(19991231, st) + "\nsecond line\n");

  // Tracking listings, with a time inside and one outside the period.
  const std::string listing = lum::trackingListing(20240517, 36000, 39599, 1);
  seed("jst2fr", std::string("\x0a\x1e\x00", 3) + listing);
  seed("jst2fr", std::string("\x0b\x00\x00", 3) + listing + listing);

  // Field reader: lines of the three text files with field columns of each.
  seed("fixcol", std::string("\x70\x20\x25\x20\x22\x0a\x0c\x00", 8) + inps[1]);
  seed("fixcol", std::string("\xea\x00\x09\x0a\x13\x96\xe9\x05", 8) +
                     lum::ephemerisLine(20240517, st) + "\n");
  seed("fixcol", std::string("\x50\x22\x23\x30\x35\x3e\x42\x00", 8) + listing);

  refusalSeeds("runparams", "", inps[0]);
  refusalSeeds("rdpar", "", lum::ephemerisLine(20240517, st) + "\n");
  refusalSeeds("jst2fr", std::string("\x0a\x1e\x00", 3), listing);
  refusalSeeds("fixcol", std::string("\x50\x22\x23\x30\x35\x3e\x42\x00", 8), listing);
  wholeRunSeeds();

  frameSeeds(tmp);
  fs::remove_all(tmp);
  return 0;
}
