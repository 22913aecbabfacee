// lumfloor: the raw-read floor of a run. Reads the frame records that the image
// windows of a run need (centres first, first + inc, ... up to last, each window
// centre - avg/2 .. centre + avg/2, as the program schedules them) from a series of
// 600-frame files with one plain positioned read per record, one file open at a
// time and its header record read once. A window that begins before frame 1 is
// skipped (the program drops it at once), and so are frames beyond the series.
// Prints the best of several passes over page-cached files.
//
//   lumfloor PREFIX FIRST LAST INC AVG [PASSES]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rawdata/rawlayout.h"
#include "rawdata/types.h"

namespace {

constexpr int kFramesPerFile = 600;
constexpr int kHeaderBytes = 28 + kFramesPerFile;
constexpr int kFrameBytes = lum::kRecordBytes - 4; // the last 4 bytes of a record are not read

int usage() {
  std::fputs("usage: lumfloor PREFIX FIRST LAST INC AVG [PASSES]\n", stderr);
  return 2;
}

bool toInt(const char* s, long& v) {
  char* end = nullptr;
  v = std::strtol(s, &end, 10);
  return end != s && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) return usage();
  long first = 0, last = 0, inc = 0, avg = 0, passes = 5;
  if (!toInt(argv[2], first) || !toInt(argv[3], last) || !toInt(argv[4], inc) ||
      !toInt(argv[5], avg) || (argc == 7 && !toInt(argv[6], passes)) || inc <= 0 || avg < 0 ||
      passes < 1)
    return usage();
  const std::string prefix = argv[1];
  alignas(64) static std::array<uint8_t, lum::kRecordBytes> buf;

  double best = 1e300;
  long frames = 0;
  for (long pass = 0; pass < passes; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = -1;
    long open = 0;
    frames = 0;
    long images = 0;
    for (long c = first; c <= last && images < 600; c += inc, ++images) {
      // The program drops a window at its first frame that lies before frame 1.
      if (c - avg / 2 < 1) continue;
      for (long f = c - avg / 2; f <= c + avg / 2; ++f) {
        const long k = (f - 1) / kFramesPerFile + 1;
        const long p = (f - 1) % kFramesPerFile + 1;
        if (k != open) {
          if (fd >= 0) ::close(fd);
          char num[24];
          std::snprintf(num, sizeof num, "%03ld", k);
          const std::string name = prefix + num;
          fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            open = 0;
            continue; // beyond the series
          }
          if (::pread(fd, buf.data(), kHeaderBytes, 0) != kHeaderBytes) {
            std::fprintf(stderr, "lumfloor: cannot read the header of %s\n", name.c_str());
            return 1;
          }
          open = k;
        }
        if (::pread(fd, buf.data(), kFrameBytes, static_cast<off_t>(p) * lum::kRecordBytes) !=
            kFrameBytes) {
          std::fprintf(stderr, "lumfloor: cannot read frame %ld\n", f);
          return 1;
        }
        ++frames;
      }
    }
    if (fd >= 0) ::close(fd);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  std::printf("frames %ld seconds %.6f frames_per_s %.0f\n", frames, best,
              best > 0 ? frames / best : 0.0);
  return 0;
}
