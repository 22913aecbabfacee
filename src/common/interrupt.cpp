/*
 * Keeps the latest SIGTERM or SIGINT number for the run to poll, and lets tests raise signals at
 * named points.
 */
#include "common/interrupt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace lum {

namespace {

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void askToStop(int sig) { gStopSignal = sig; }

} // namespace

void installStopHandlers() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, askToStop);
  std::signal(SIGINT, askToStop);
}

int stopSignal() { return gStopSignal; }

void testPoint(const char* point) {
  const char* v = std::getenv("LUM_TEST_SIGNAL_AT");
  if (v == nullptr) return;
  const std::string_view setting(v);
  // The last colon splits, so "a:b:15" means point "a:b", signal 15.
  const std::size_t colon = setting.rfind(':');
  if (colon == std::string_view::npos || setting.substr(0, colon) != point) return;
  const int sig = std::atoi(v + colon + 1);
  // atoi gives 0 when no number follows the colon, so nothing is raised.
  if (sig > 0) std::raise(sig);
}

} // namespace lum
