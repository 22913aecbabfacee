#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/interrupt.h"

namespace lum {

namespace {

std::string identityText(const struct stat& sb) {
  return std::to_string(sb.st_ino) + ":" + std::to_string(sb.st_size) + ":" +
         std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
}

} // namespace

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fileIdentity(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0 ? identityText(sb) : std::string();
}

PendingFile::PendingFile(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_.find('\0') != std::string::npos) {
    error_ = "not a usable file name";
    return;
  }
  temp_ = path_ + std::string(kTempMark) + "XXXXXX";
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    temp_.clear();
    return;
  }
  // The permissions a plainly created file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool PendingFile::fail() {
  // The message of the error code, as strerror gives it, but safe to ask for on
  // two threads at once (the products may be written at once).
  error_ = std::error_code(errno, std::generic_category()).message();
  return false;
}

bool PendingFile::write(const void* p, std::size_t len) {
  const char* c = static_cast<const char*>(p);
  while (len > 0) {
    const ssize_t w = ::write(fd_, c, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return fail();
    }
    c += w;
    len -= static_cast<std::size_t>(w);
  }
  return true;
}

bool PendingFile::finish() {
  if (fd_ < 0) return false;
  const bool synced = ::fsync(fd_) == 0 || errno == EINVAL;  // EINVAL: a file system without sync
  const int err = errno;
  struct stat sb {};
  if (::fstat(fd_, &sb) == 0) identity_ = identityText(sb);
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced) errno = err;
  if (!synced || !closed) return fail();
  finished_ = true;
  return true;
}

bool PendingFile::commit(bool replace) {
  if (!finished_) return false;
  if (replace) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail();
  } else {
    // link() never replaces: an existing file of the final name stays as it is.
    if (::link(temp_.c_str(), path_.c_str()) != 0) return fail();
    ::unlink(temp_.c_str());
  }
  committed_ = true;
  return true;
}

void syncDirectoryOf(const std::string& path) {
  const int fd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void removeStaleTemporaries(const std::string& path) {
  const std::string dir = parentOf(path);
  const std::string start = lastPartOf(path) + std::string(kTempMark);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The six characters mkstemp puts after the mark, nothing else.
    if (name.size() == start.size() + 6 && name.compare(0, start.size(), start) == 0)
      stale.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& s : stale) {
    struct stat sb {};
    if (::lstat(s.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) ::unlink(s.c_str());
  }
}

RunLock::RunLock(std::string path) : lock_(std::move(path) + std::string(kLockMark)) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd_ = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      busy_ = errno == EWOULDBLOCK;
      error_ = busy_ ? "another run holds it" : std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The lock counts only when it is on the file that still has the name: a run
    // ending meanwhile removes its lock file.
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && ::lstat(lock_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return;
    ::close(fd_);
    fd_ = -1;
  }
  error_ = "the lock file keeps changing";
}

RunLock::~RunLock() {
  if (fd_ < 0) return;
  ::unlink(lock_.c_str());
  ::close(fd_);
}

} // namespace lum
