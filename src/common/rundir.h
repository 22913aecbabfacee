// The directory a run works in: every file name of a run (the run file, the names
// it gives, calib.dat, the products) is taken relative to it, so that a run never
// depends on the process's working directory. Messages keep showing the names as
// the run file gives them.
#pragma once

#include <string>
#include <string_view>

namespace lum {

class RunDir {
 public:
  explicit RunDir(std::string dir = ".") : dir_(std::move(dir)) {}

  // `name` as a path: unchanged when absolute, empty or when the run works in ".".
  std::string resolve(std::string_view name) const {
    if (dir_ == "." || name.empty() || name.front() == '/') return std::string(name);
    std::string p = dir_;
    if (p.back() != '/') p += '/';
    p += name;
    return p;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

} // namespace lum
