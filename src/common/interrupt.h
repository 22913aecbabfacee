// Stopping a run cleanly: SIGTERM and SIGINT ask the run to stop (the stages look
// at the request between images and before the products are given their names),
// SIGPIPE is ignored so that a closed standard output is a write error, not a
// silent death. The request is the program's one piece of process-wide state: a
// signal handler can reach nothing else.
#pragma once

#include <exception>

namespace lum {

// Installs the handlers (once, from main).
void installStopHandlers();

// The signal that asked the run to stop, 0 while none did.
int stopSignal();

// Thrown where the run notices a stop request; main ends with 128 + signal.
class Stopped : public std::exception {
 public:
  explicit Stopped(int sig) : sig_(sig) {}
  int signal() const { return sig_; }
  const char* what() const noexcept override { return "stopped by a signal"; }

 private:
  int sig_;
};

// Throws Stopped when a stop was asked for.
inline void stopIfAsked() {
  if (const int sig = stopSignal(); sig != 0) throw Stopped(sig);
}

// A test hook: when the environment variable LUM_TEST_SIGNAL_AT is "POINT:N" and
// `point` is POINT, raises signal N here. The fault tests stop runs at named
// points with it; without the variable it does nothing.
void testPoint(const char* point);

} // namespace lum
