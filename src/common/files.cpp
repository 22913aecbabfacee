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

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string errorText(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string identityText(const struct stat& sb) {
  return std::to_string(sb.st_ino) + ":" + std::to_string(sb.st_size) + ":" +
         std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
}

// The identity of the file `path` names (not following a link); empty when none.
std::string identityOf(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0 ? identityText(sb) : std::string();
}

} // namespace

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
  const int fd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void removeStaleTemporaries(const std::string& path) {
  const std::string dir = dirOf(path);
  const std::string start = baseOf(path) + std::string(kTempMark);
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

namespace {

// One name of a landing: the new file's identity, and the old file's identity and
// hidden name (empty when there was no old file).
struct LandingStep {
  std::string target, old;
  std::string newId, oldId;  // identities (identityOf)
};

// Why `target` cannot be given a new file (0: it can); `st` tells what is there.
int refusedTarget(const std::string& target, bool replace, struct stat& st, bool& exists) {
  exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists) return errno == ENOENT ? 0 : errno;
  if (!replace) return EEXIST;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  struct stat dir {};
  if (::stat(dirOf(target).c_str(), &dir) == 0 && dir.st_dev != st.st_dev) return EBUSY;
  return 0;  // a mount point above: rename would fail with EBUSY or EXDEV
}

// A free hidden name beside `target` for its old file.
bool reserveOldName(LandingStep& s) {
  std::string name = dirOf(s.target) + "/." + baseOf(s.target) + std::string(kOldMark) + "XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  s.old = std::move(name);
  return true;
}

// The record: per name the new inode, the old inode, the old name and the name,
// each ended by a NUL (a name may hold any other byte).
std::string journalText(const std::vector<LandingStep>& steps) {
  std::string t;
  for (const LandingStep& s : steps) {
    for (const std::string& f : {s.newId, s.oldId, s.old, s.target}) {
      t += f;
      t += '\0';
    }
  }
  return t;
}

std::vector<LandingStep> readJournal(const std::string& journal, bool& found) {
  std::vector<LandingStep> steps;
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  found = fd >= 0;
  if (fd < 0) return steps;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, std::size_t(n));
  ::close(fd);
  std::vector<std::string> f;
  for (std::size_t b = 0, e; (e = text.find('\0', b)) != std::string::npos; b = e + 1)
    f.push_back(text.substr(b, e - b));
  for (std::size_t i = 0; i + 4 <= f.size(); i += 4) {
    LandingStep s;
    s.newId = f[i];
    s.oldId = f[i + 1];
    s.old = f[i + 2];
    s.target = f[i + 3];
    steps.push_back(std::move(s));
  }
  return steps;
}

void syncDirectories(const std::vector<LandingStep>& steps) {
  for (const LandingStep& s : steps) syncDirectoryOf(s.target);
}

// Every old file back under its name where the name still holds the new file;
// a new file without an old one removed.
void undoLanding(const std::vector<LandingStep>& steps) {
  for (const LandingStep& s : steps) {
    const std::string now = identityOf(s.target);
    const bool oursThere = !now.empty() && now == s.newId;
    const bool oldKept = !s.old.empty() && identityOf(s.old) == s.oldId;
    if (s.old.empty()) {
      if (oursThere) ::unlink(s.target.c_str());
    } else if (oldKept && (oursThere || now.empty())) {
      ::rename(s.old.c_str(), s.target.c_str());
    } else if (oldKept) {
      ::unlink(s.old.c_str());
    }
  }
  syncDirectories(steps);
}

// The hidden old files removed: the new set stays.
void completeLanding(const std::vector<LandingStep>& steps) {
  for (const LandingStep& s : steps)
    if (!s.old.empty() && identityOf(s.old) == s.oldId) ::unlink(s.old.c_str());
}

LandingResult landingFailed(std::size_t item, int err) {
  return {false, item, errorText(err)};
}

// Every name checked and its old file's hidden name chosen, before anything changes.
LandingResult planLanding(const std::vector<LandingItem>& items, std::vector<LandingStep>& steps) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].file->finished()) return landingFailed(i, EIO);
    LandingStep s;
    s.target = items[i].file->path();
    s.newId = items[i].file->identity();
    struct stat st {};
    bool exists = false;
    if (const int e = refusedTarget(s.target, items[i].replace, st, exists); e != 0)
      return landingFailed(i, e);
    if (exists) {
      s.oldId = identityText(st);
      if (!reserveOldName(s)) return landingFailed(i, errno);
    }
    steps.push_back(std::move(s));
  }
  return {};
}

bool writeJournal(const std::string& journal, const std::vector<LandingStep>& steps) {
  PendingFile j(journal);
  const std::string text = journalText(steps);
  if (!j.ok() || !j.write(text.data(), text.size()) || !j.finish() || !j.commit(true)) {
    errno = EIO;
    return false;
  }
  syncDirectoryOf(journal);
  return true;
}

} // namespace

LandingResult landTogether(const std::vector<LandingItem>& items, const std::string& journal) {
  std::vector<LandingStep> steps;
  if (LandingResult r = planLanding(items, steps); !r.ok) return r;
  if (!writeJournal(journal, steps)) return landingFailed(0, errno);
  auto fail = [&](std::size_t i, int err) {
    undoLanding(steps);
    ::unlink(journal.c_str());
    return landingFailed(i, err);
  };
  // The old files stay under their names until the new ones replace them.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (!steps[i].old.empty() && ::link(steps[i].target.c_str(), steps[i].old.c_str()) != 0)
      return fail(i, errno);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].point != nullptr) testPoint(items[i].point);
    if (!items[i].file->commit(items[i].replace)) return fail(i, errno);
  }
  syncDirectories(steps);
  testPoint("landed");
  completeLanding(steps);
  ::unlink(journal.c_str());
  syncDirectoryOf(journal);
  return {};
}

void recoverLanding(const std::string& journal) {
  bool found = false;
  const std::vector<LandingStep> steps = readJournal(journal, found);
  if (!found) return;
  // While every old file is still kept, the landing had not ended: the old set
  // comes back. Once one is gone, the new files were all in place.
  bool allKept = true;
  for (const LandingStep& s : steps)
    if (!s.old.empty() && identityOf(s.old) != s.oldId) allKept = false;
  if (allKept) {
    undoLanding(steps);
  } else {
    completeLanding(steps);
  }
  ::unlink(journal.c_str());
  syncDirectoryOf(journal);
}

} // namespace lum
