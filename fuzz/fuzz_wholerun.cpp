// The whole run: from the input a small observation is made in the scratch
// directory (run parameter file, ephemeris parameter line, tracking listing and
// raw frames, by the simulator's formatters and the project's raw writers) and
// the driver runs on it as the program does. A finding is a crash, a sanitizer
// report, an exit status outside 0-2, an exception other than an input error,
// an input of the run gone afterwards, and a product that is no sound FITS file:
// unreadable, not whole 2880-byte blocks, a NaN or an infinity among its values,
// or a date or time keyword whose value is no date or time of day. The
// dictionary wholerun.dict offers names for the run file's name lines: the run's
// own files cut by a NUL, control bytes, bytes that are no UTF-8.
//
// Input: a few bytes choose the run (calibration mode, frame or time mode, the
// frames, windows and increments, date and start time, flagged antennas, one
// line of the run file replaced by input text, the tracking listing's shift),
// then each frame takes a flag, its stamp's and frame number's damage and a
// few word changes from the bytes that follow.
#include <fitsio.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/packedtime.h"
#include "common/rundir.h"
#include "common/text.h"
#include "control/driver.h"
#include "fuzz_common.h"
#include "rawdata/rawwriter.h"
#include "sim/simulate.h"
#include "sim/sky.h"

namespace {

// The words of one frame of a quiet Sun with a source, seen through the
// simulator's gains without noise: the base every frame's words start from.
const lum::RawWords& baseWords() {
  static const lum::RawWords w = [] {
    lum::Sky sky;
    sky.sources.push_back({3.0, -2.0, 2500.0, 0.0});
    const lum::FrameSynth synth(sky);
    lum::Gaussian noise(1);
    lum::WordMatrix c{}, s{};
    synth.fill(lum::GainModel(1, 0.1, 30, false).at(0.0), 0.0, 0.0, noise, c, s);
    lum::RawWords r{};
    lum::unarrng(c, s, r);
    return r;
  }();
  return w;
}

struct Run {
  lum::SimOptions o;
  int32_t startSec = 0;
  int trackShift = 0;      // seconds the tracking period is moved
  bool describe = false;
  int lineReplaced = -1;   // line of the run file whose value is input text
  std::string lineText;
};

Run chooseRun(FuzzedDataProvider& in) {
  Run r;
  lum::SimOptions& o = r.o;
  o.mode = static_cast<lum::CalMode>(in.ConsumeIntegralInRange(0, 3));
  o.timeMode = in.ConsumeBool();
  o.dmpc = in.ConsumeBool();
  o.event = in.ConsumeIntegralInRange(0, 7) == 0;
  r.describe = in.ConsumeBool();
  o.frames = in.ConsumeIntegralInRange(1, 48);
  const int where = in.ConsumeIntegralInRange(0, 3);
  o.firstFrame = where == 0 ? 1 : where == 1 ? 560 + in.ConsumeIntegralInRange(0, 39) : 1 + in.ConsumeIntegralInRange(0, 1300);
  if (o.event) o.firstFrame = 1;
  o.imavg = in.ConsumeIntegralInRange(0, 16);
  o.iminc = in.ConsumeIntegralInRange(1, 30);
  o.ibox = in.ConsumeIntegralInRange(1, 24);
  o.calFrames = in.ConsumeIntegralInRange(1, 40);
  static constexpr int32_t kDates[] = {20240517, 19991231, 20000229, 20901231, 19910101, 20230301};
  o.date = kDates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kDates) - 1)];
  r.startSec = in.ConsumeIntegralInRange(0, 86399);
  o.start = (r.startSec / 3600) * 10000 + (r.startSec / 60 % 60) * 100 + r.startSec % 60;
  o.outf = "fz";
  for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k) o.flagged.push_back(in.ConsumeIntegralInRange(1, 84));
  r.trackShift = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange(-5, 5) : 0;
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    r.lineReplaced = in.ConsumeIntegralInRange(0, 18);
    r.lineText = in.ConsumeRandomLengthString(40);
  }
  return r;
}

// The run file: the simulator's 19 lines, one value replaced when asked.
std::string runFile(const Run& r) {
  std::istringstream lines(lum::runParameters(r.o));
  std::string text, line;
  for (int k = 0; std::getline(lines, line); ++k) {
    if (k == r.lineReplaced) line = line.substr(0, std::min<std::size_t>(line.size(), 32)) + r.lineText;
    text += line + "\n";
  }
  return text;
}

// Frame k's words, stamp and flag from the input, written by the raw writers.
void writeFrames(FuzzedDataProvider& in, const Run& r, const std::string& dir) {
  const lum::SimOptions& o = r.o;
  const int32_t dtMs = o.event ? 50 : 1000;
  lum::SeriesWriter series(dir + "/" + lum::kSimRawPrefix);
  std::unique_ptr<lum::EventWriter> event;
  if (o.event) event = std::make_unique<lum::EventWriter>(dir + "/" + lum::kSimEventFile);
  for (int32_t k = 0; k < o.frames; ++k) {
    const int32_t f = o.firstFrame + k;
    const int kind = in.ConsumeIntegralInRange(0, 11);
    if (!o.event && kind == 10) {
      series.putAbsent(f);
      continue;
    }
    const int64_t ms = (int64_t{r.startSec} * 1000 + int64_t{k} * dtMs) % 86400000;
    lum::FrameHeader h = lum::encodeTimeStamp(o.date, lum::msToPacked(int32_t(ms)), 0x1);
    if (kind == 11) h[in.ConsumeIntegralInRange<std::size_t>(0, h.size() - 1)] = in.ConsumeIntegral<uint8_t>();
    const int32_t nfrm = kind == 9 ? f + in.ConsumeIntegralInRange(-2, 2) : f;
    lum::RawWords w = baseWords();
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
      w[in.ConsumeIntegralInRange<std::size_t>(0, w.size() - 1)] = in.ConsumeIntegral<uint16_t>();
    const char flag = kind == 7 ? '1' : kind == 8 ? '3' : '2';
    if (event != nullptr) event->put(f, h, w, nfrm);
    else series.put(f, flag, h, w, nfrm);
  }
  series.finish();
  if (event != nullptr) event->finish();
}

void writeText(const char* name, const std::string& text) {
  lumfuzz::put(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// "yyyy-mm-dd" of a calendar date.
bool isDateText(const std::string& s) {
  int y = 0, m = 0, d = 0;
  char a = 0, b = 0;
  return s.size() == 10 && std::sscanf(s.c_str(), "%4d%c%2d%c%2d", &y, &a, &m, &b, &d) == 5 && a == '-' && b == '-' &&
         lum::isCalendarDate(y * 10000 + m * 100 + d);
}

// "hh:mm:ss.mmm" of a time of day.
bool isTimeText(const std::string& s) {
  int h = 0, m = 0, sec = 0, ms = 0;
  char a = 0, b = 0, c = 0;
  return s.size() == 12 && std::sscanf(s.c_str(), "%2d%c%2d%c%2d%c%3d", &h, &a, &m, &b, &sec, &c, &ms) == 7 &&
         a == ':' && b == ':' && c == '.' && h >= 0 && m >= 0 && sec >= 0 && ms >= 0 &&
         lum::isTimeOfDay(h * 10000000 + m * 100000 + sec * 1000 + ms);
}

// A product as a FITS reader and fitsverify see it.
void checkProduct(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || sb.st_size == 0 || sb.st_size % 2880 != 0) __builtin_trap();
  fitsfile* f = nullptr;
  int st = 0;
  ffdkopn(&f, path.c_str(), READONLY, &st);
  if (st != 0) __builtin_trap();
  int naxis = 0, bitpix = 0;
  long naxes[3] = {0, 0, 0};
  ffgipr(f, 3, &bitpix, &naxis, naxes, &st);
  if (st != 0 || naxis != 3) __builtin_trap();
  std::vector<float> v(std::size_t(naxes[0] * naxes[1] * naxes[2]));
  int anynul = 0;
  if (!v.empty()) ffgpve(f, 0, 1, LONGLONG(v.size()), 0.0f, v.data(), &anynul, &st);
  for (float x : v)
    if (!std::isfinite(x)) __builtin_trap();
  for (const char* k : {"DATE-OBS", "JSTDATE"}) {
    char val[FLEN_VALUE] = "";
    int ks = 0;
    if (ffgkys(f, k, val, nullptr, &ks) == 0 && !isDateText(val)) __builtin_trap();
  }
  for (const char* k : {"TIME-OBS", "STRT-OBS", "END-OBS", "JSTTIME", "JST-STRT", "JST-END"}) {
    char val[FLEN_VALUE] = "";
    int ks = 0;
    if (ffgkys(f, k, val, nullptr, &ks) == 0 && !isTimeText(val)) __builtin_trap();
  }
  int hdus = 0;
  ffthdu(f, &hdus, &st);
  for (int h = 2; h <= hdus; ++h) ffmahd(f, h, nullptr, &st);
  if (st != 0) __builtin_trap();
  ffclos(f, &st);
  if (st != 0) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& dir = lumfuzz::scratch();
  lumfuzz::removeContents(dir.c_str()); // the last run's products, dump, locks and inputs
  FuzzedDataProvider in(data, size);
  const Run r = chooseRun(in);
  lum::AntennaStatus st{};
  for (int a : r.o.flagged) st[std::size_t(a - 1)] = 1;
  const int32_t span = int32_t((int64_t{r.o.frames - 1} * (r.o.event ? 50 : 1000) + 999) / 1000);
  try {
    writeText(lum::kSimParFile, runFile(r));
    writeText(lum::kSimEphemFile, lum::ephemerisLine(r.o.date, st) + "\n");
    writeText(lum::kSimTrackFile, lum::trackingListing(r.o.date, r.startSec + r.trackShift,
                                                       r.startSec + span + r.trackShift, r.o.firstFrame));
    writeFrames(in, r, dir);
  } catch (const std::exception&) {
    return 0; // an observation the formatters do not make: no run
  }
  std::vector<std::string> inputs;
  for (const auto& e : std::filesystem::directory_iterator(dir)) inputs.push_back(e.path().string());
  std::ostringstream out, warn;
  int status = 0;
  try {
    lum::Driver d(warn);
    lum::RunOptions opt;
    opt.describe = r.describe;
    opt.threads = 1;
    status = d.run(lum::RunDir(dir), out, opt);
  } catch (const lum::InputError&) {
    status = lum::kExitInputError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wholerun: exception escaped the run: %s\n", e.what());
    __builtin_trap();
  }
  if (status < 0 || status > 2) __builtin_trap();
  // The run's inputs are all still there: no name a run makes or removes (a lock,
  // a product) may reach the system as one of them.
  for (const std::string& input : inputs)
    if (!std::filesystem::exists(input)) __builtin_trap();
  int products = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".fits") {
      checkProduct(e.path().string());
      ++products;
    }
  // LUMFUZZ_SHOW set: each run's status, products and the run's last line
  // (LUMFUZZ_SHOW=all: the run file and everything the run printed).
  static const char* show = std::getenv("LUMFUZZ_SHOW");
  if (show != nullptr && std::string(show) == "all")
    std::fprintf(stderr, "%s%s%s", runFile(r).c_str(), out.str().c_str(), warn.str().c_str());
  if (show != nullptr) {
    const std::string o = out.str();
    const auto end = o.find_last_not_of('\n');
    const auto start = end == std::string::npos ? 0 : o.rfind('\n', end) + 1;
    std::fprintf(stderr, "wholerun: status %d, %d products: %s\n", status, products,
                 end == std::string::npos ? "" : o.substr(start, end - start + 1).c_str());
  }
  return 0;
}
