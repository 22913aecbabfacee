// Shared pieces of the fuzz targets: a scratch directory made once per process
// and removed at its end, where each input is written as the file a reader
// opens, and the input formats that the targets and the seed generator agree on.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lumfuzz {

// The scratch directory's name as a plain array, usable after static destructors
// and in the guard process.
inline char scratchName[64];

// Removes everything inside `dir` (folders, FIFOs, files, at any depth) with
// plain system calls only; the directory itself stays.
inline void removeContents(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    char p[PATH_MAX];
    std::snprintf(p, sizeof p, "%s/%s", dir, e->d_name);
    if (unlink(p) != 0 && (errno == EISDIR || errno == EPERM)) {
      removeContents(p);
      rmdir(p);
    }
  }
  closedir(d);
}

inline void removeScratch() {
  if (scratchName[0] == '\0') return;
  removeContents(scratchName);
  rmdir(scratchName);
}

// A process that outlives the target: it waits until the target's end closes
// the pipe (whatever the end: a normal exit, libFuzzer's exit with its
// -error_exitcode after a finding, a sanitizer's report, a signal, a kill) and
// then removes the scratch directory. It ignores the signals that stop a
// fuzzing session, so that it is there to clean up after them.
inline void guardScratch() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    close(p[1]);
    char c;
    while (read(p[0], &c, 1) < 0 && errno == EINTR) {
    }
    removeScratch();
    _exit(0);
  }
  close(p[0]); // the write end stays open until the target ends
  if (pid < 0) close(p[1]);
}

// The scratch directory, made on first use (under /dev/shm when it exists) and
// removed when the process ends: at exit, and by the guard process otherwise.
inline const std::string& scratch() {
  static const std::string dir = [] {
    std::string t = access("/dev/shm", W_OK) == 0 ? "/dev/shm/lumfuzz.XXXXXX" : "/tmp/lumfuzz.XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    std::snprintf(scratchName, sizeof scratchName, "%s", t.c_str());
    std::atexit(removeScratch);
    guardScratch();
    return t;
  }();
  return dir;
}

// Removes whatever is at `path`: a file, a FIFO, or a folder with its contents.
inline void clearPath(const std::string& path) {
  if (unlink(path.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
    removeContents(path.c_str());
    rmdir(path.c_str());
  }
}

// Text inputs that begin with one of these lines are put in place of the file as
// a FIFO or as a folder instead: a reader must refuse either with an input
// error, and never block.
inline constexpr char kFifoMark[] = "\x01" "FIFO\n";
inline constexpr char kDirMark[] = "\x01" "DIR\n";

inline bool startsWith(const uint8_t* p, std::size_t n, const char* mark) {
  const std::size_t m = std::strlen(mark);
  return n >= m && std::memcmp(p, mark, m) == 0;
}

// Writes `n` bytes as scratch file `name` (replacing whatever is there); returns
// its path. With `special`, the marks above make a FIFO or a folder instead.
inline std::string put(const std::string& name, const uint8_t* p, std::size_t n, bool special = false) {
  std::string path = scratch() + "/" + name;
  clearPath(path);
  if (special && startsWith(p, n, kFifoMark)) {
    if (mkfifo(path.c_str(), 0644) != 0) std::abort();
    return path;
  }
  if (special && startsWith(p, n, kDirMark)) {
    if (mkdir(path.c_str(), 0755) != 0) std::abort();
    return path;
  }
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

// Whether a text input is put in place of the file as a FIFO or a folder.
inline bool special(const uint8_t* p, std::size_t n) { return startsWith(p, n, kFifoMark) || startsWith(p, n, kDirMark); }

// Whether the first line of a text input is longer than the readers take
// (64 KiB, and a line end): they must refuse it.
inline bool overlongFirstLine(const uint8_t* p, std::size_t n) {
  constexpr std::size_t kLimit = 65536 + 2;
  const void* nl = std::memchr(p, '\n', n < kLimit + 1 ? n : kLimit + 1);
  return nl == nullptr && n > kLimit;
}

// Inputs a reader must refuse: a FIFO or a folder, or an overlong first line.
inline bool mustRefuse(const uint8_t* p, std::size_t n) { return special(p, n) || overlongFirstLine(p, n); }

// A text input as the file a reader opens (see the marks above).
inline std::string putText(const std::string& name, const uint8_t* p, std::size_t n) {
  return put(name, p, n, true);
}

inline void drop(const std::string& name) { clearPath(scratch() + "/" + name); }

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
