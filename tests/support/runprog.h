// Runs a program in a given working directory and captures its standard output,
// standard error and exit status. The program is started directly (no shell),
// with the arguments given; standard input is /dev/null.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumtest {

struct ProgResult {
  int status = -1;   // exit status; 128 + signal number when killed by a signal; -1 when not started
  std::string out;   // standard output
  std::string err;   // standard error
};

inline ProgResult runProgram(const std::string& program, const std::string& workdir,
                             const std::vector<std::string>& args = {}) {
  ProgResult r;
  int po[2], pe[2];
  if (pipe(po) != 0) return r;
  if (pipe(pe) != 0) {
    close(po[0]);
    close(po[1]);
    return r;
  }
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]);
    close(po[1]);
    close(pe[0]);
    close(pe[1]);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(po[1]);
  close(pe[1]);
  if (pid < 0) {
    close(po[0]);
    close(pe[0]);
    return r;
  }
  // Read both pipes until both are closed, so that neither can fill and block.
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_ = 2;
  char buf[4096];
  while (open_ > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  else if (WIFSIGNALED(ws)) r.status = 128 + WTERMSIG(ws);
  return r;
}

// The lines of a text, without their '\n' (a last line without '\n' counts too).
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return lines;
}

// Debian's python with astropy and numpy, for the tests that read products as
// another FITS reader does; false when it is not there (the test is skipped then).
inline bool astropyAvailable(const std::string& workdir) {
  return std::filesystem::exists("/usr/bin/python3") &&
         runProgram("/usr/bin/python3", workdir, {"-c", "import astropy.io.fits, numpy"}).status == 0;
}

// Runs `script` (as check.py in `workdir`) with Debian's python; a script prints
// "ok" when its checks hold.
inline ProgResult runPythonCheck(const std::string& workdir, const std::string& script) {
  std::ofstream(std::filesystem::path(workdir) / "check.py", std::ios::binary) << script;
  return runProgram("/usr/bin/python3", workdir, {"check.py"});
}

} // namespace lumtest
