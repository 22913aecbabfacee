// Shared pieces of the fuzz targets: a scratch directory made once per process,
// where each input is written as the file a reader opens, and the input formats
// that the targets and the seed generator agree on.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumfuzz {

// The scratch directory's name as a plain array, usable after static destructors.
inline char scratchName[64];

// The files the targets write, removed with the directory when the process ends.
inline void removeScratch() {
  char p[128];
  for (const char* f : {"fixcol.txt", "lumcon34.inp", "ephem.par", "track.lst", "event.dat",
                        "f001", "f002"}) {
    std::snprintf(p, sizeof p, "%s/%s", scratchName, f);
    unlink(p);
  }
  rmdir(scratchName);
}

// The scratch directory, made on first use (under /dev/shm when it exists).
inline const std::string& scratch() {
  static const std::string dir = [] {
    std::string t = access("/dev/shm", W_OK) == 0 ? "/dev/shm/lumfuzz.XXXXXX" : "/tmp/lumfuzz.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    std::snprintf(scratchName, sizeof scratchName, "%s", t.c_str());
    std::atexit(removeScratch);
    return t;
  }();
  return dir;
}

// Writes `n` bytes as scratch file `name` (replacing it); returns its path.
inline std::string put(const std::string& name, const uint8_t* p, std::size_t n) {
  std::string path = scratch() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  close(fd);
  return path;
}

inline void drop(const std::string& name) { unlink((scratch() + "/" + name).c_str()); }

// Frame reader input: byte 0 selects the layout (bit 0 set: one event-data file,
// else a series) ; byte 1 the number of frame requests (1 + b % 8), each 2 bytes
// little-endian; then, for a series, 4 bytes little-endian giving the length of
// file "001" (cut to what is there), file "002" being the rest; for event data
// the rest is the file.
inline constexpr std::size_t kFrameRequestsMax = 8;
// A request word to a frame number: around the first three files of a series
// (frames below 1 included), or the first records of an event-data file.
inline int32_t requestedFrame(bool event, uint16_t w) {
  return event ? int32_t(w % 10) - 1 : int32_t(w % 1300) - 50;
}

} // namespace lumfuzz
