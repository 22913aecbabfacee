// lumfloor: the floors of a run.
//
// Read floor: reads the frame records that the image windows of a run need (centres
// first, first + inc, ... up to last, each window centre - avg/2 .. centre + avg/2,
// as the program schedules them) from a series of 600-frame files with one plain
// positioned read per record, one file open at a time and its header record read
// once. A window that begins before frame 1 is skipped (the program drops it at
// once), and so are frames beyond the series. Prints the best of several passes over
// page-cached files.
//
// Write floor (--write): writes files of the given sizes into DIR the way a run
// lands its outputs: each beside its name, in chunks of 364 FITS blocks, synced,
// renamed into place, then the directory synced. Prints the best of
// several passes; the files are removed afterwards.
//
//   lumfloor PREFIX FIRST LAST INC AVG [PASSES]
//   lumfloor --write DIR BYTES... [--passes N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <cerrno>
#include <cstring>

#include "rawdata/rawlayout.h"
#include "rawdata/types.h"

namespace {

constexpr int kFramesPerFile = 600;
constexpr int kHeaderBytes = 28 + kFramesPerFile;
constexpr int kFrameBytes = lum::kRecordBytes - 4; // the last 4 bytes of a record are not read

int usage() {
  std::fputs("usage: lumfloor PREFIX FIRST LAST INC AVG [PASSES]\n"
             "       lumfloor --write DIR BYTES... [--passes N]\n",
             stderr);
  return 2;
}

bool toInt(const char* s, long& v) {
  char* end = nullptr;
  v = std::strtol(s, &end, 10);
  return end != s && *end == '\0';
}

// One pass of the write floor: seconds, or a negative value after a failure (errno
// set; the pass's files are removed either way).
double writePass(const std::string& dir, const std::vector<long>& sizes, std::vector<char>& chunk) {
  auto name = [&](std::size_t i) { return dir + "/lumfloor-" + std::to_string(i); };
  auto removeAll = [&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::remove(name(i).c_str());
      std::remove((name(i) + ".tmp").c_str());
    }
  };
  auto failed = [&](int fd) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    removeAll();
    errno = err;
    return -1.0;
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string tmp = name(i) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(-1);
    for (long left = sizes[i]; left > 0;) {
      const ssize_t w = ::write(fd, chunk.data(), static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size()))));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return failed(fd);
      }
      left -= w;
    }
    if (::fsync(fd) != 0) return failed(fd);
    if (::close(fd) != 0 || std::rename(tmp.c_str(), name(i).c_str()) != 0) return failed(-1);
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) return failed(dfd);
  ::close(dfd);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  removeAll();
  return s;
}

int writeFloor(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string dir = argv[2];
  std::vector<long> sizes;
  long passes = 3, total = 0;
  for (int i = 3; i < argc; ++i) {
    long v = 0;
    if (std::string(argv[i]) == "--passes") {
      if (i + 1 >= argc || !toInt(argv[++i], passes) || passes < 1) return usage();
    } else if (toInt(argv[i], v) && v >= 0) {
      sizes.push_back(v);
      total += v;
    } else {
      return usage();
    }
  }
  if (sizes.empty()) return usage();
  std::vector<char> chunk(364 * 2880);  // 364 FITS blocks (just under 1 MiB) of changing bytes
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  double best = 1e300;
  for (long pass = 0; pass < passes; ++pass) {
    const double s = writePass(dir, sizes, chunk);
    if (s < 0) {
      std::fprintf(stderr, "lumfloor: cannot write the floor's files in %s: %s\n", dir.c_str(),
                   std::strerror(errno));
      return 1;
    }
    best = std::min(best, s);
  }
  std::printf("bytes %ld seconds %.6f\n", total, best);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--write") return writeFloor(argc, argv);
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
