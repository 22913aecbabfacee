// Files that appear whole or not at all, and the lock that keeps two runs from
// writing the same files.
//
// A PendingFile is written under a temporary name beside its final name (the final
// name followed by ".lumcon34-tmp." and six random characters, which no reader
// takes for a product or a calib.dat) and given its final name only by commit(),
// after it was flushed to disk. Until then the destructor removes it, so a run that
// fails or is stopped leaves nothing under a final name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace lum {

inline constexpr std::string_view kTempMark = ".lumcon34-tmp.";
inline constexpr std::string_view kLockMark = ".lumcon34-lock";
inline constexpr std::string_view kOldMark = ".lumcon34-old.";
inline constexpr std::string_view kLandingMark = ".lumcon34-landing";

class PendingFile {
 public:
  // Creates the temporary file beside `path`; ok() tells whether it could be made
  // (error() then holds the system's reason).
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool ok() const { return fd_ >= 0 || committed_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

  // Writes all of `len` bytes; false with error() set on a failure.
  bool write(const void* p, std::size_t len);
  // Flushes the contents to disk and closes the file; false with error() set.
  bool finish();
  // Gives the finished file its final name: over an existing file only when
  // `replace`, else an existing file is kept and the commit fails (EEXIST).
  bool commit(bool replace);
  // The finished file's identity (inode, size and modification time), for a
  // landing's record: an inode number alone may be given again to another file.
  const std::string& identity() const { return identity_; }
  bool finished() const { return finished_; }

 private:
  bool fail();
  std::string path_, temp_, error_, identity_;
  int fd_ = -1;
  bool finished_ = false;
  bool committed_ = false;
};

// The folder holding `path` ("." for a plain name) and its last part.
std::string parentOf(const std::string& path);
std::string lastPartOf(const std::string& path);

// The identity of the file `path` names, not following a link ("inode:size:mtime");
// empty when there is none.
std::string fileIdentity(const std::string& path);

// Flushes a directory entry change (a commit) of the directory holding `path` to disk.
void syncDirectoryOf(const std::string& path);

// Removes the temporary files of `path` that an earlier run left (the final name
// followed by kTempMark). Only a run that holds the lock covering `path` may call
// it: then no other run writes them, so their owners are gone.
void removeStaleTemporaries(const std::string& path);

// An exclusive lock on `path + kLockMark`, taken without waiting. held() is false
// when another run holds it. Released, and the lock file removed, on destruction.
class RunLock {
 public:
  explicit RunLock(std::string path);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Not held because another run holds it (rather than a lock file that cannot be made).
  bool busy() const { return busy_; }
  const std::string& lockPath() const { return lock_; }
  const std::string& error() const { return error_; }

 private:
  std::string lock_, error_;
  int fd_ = -1;
  bool busy_ = false;
};

} // namespace lum
