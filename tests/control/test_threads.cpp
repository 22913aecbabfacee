// Block solves in parallel: whatever the number of threads, a run prints the same
// lines in the same order, writes the same calib.dat records and bit-identical
// products (with their plane tables) as a run on one thread, also when it ends on
// an error or a stop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/schedule.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::ProgResult;
using lumtest::runProgram;
using lumtest::TempDir;

namespace {

// Frames first..last as lumsim's comma-separated list.
std::string frameRange(int first, int last) {
  std::string s;
  for (int f = first; f <= last; ++f) s += (s.empty() ? "" : ",") + std::to_string(f);
  return s;
}

struct Case {
  const char* name;
  std::vector<std::string> sim;            // lumsim's options
  std::vector<const char*> mustPrint;      // lines the run shows (the case does what it says)
  std::function<void(const TempDir&)> damage = nullptr; // applied to the inputs after simulation
  const char* signalAt = nullptr;          // LUM_TEST_SIGNAL_AT of the runs
  int status = 0;
};

std::vector<Case> cases() {
  constexpr std::uintmax_t kRecord = 14136; // one record of a 600-frame file
  return {
      {"none", {"--mode", "none", "--frames", "900", "--iminc", "20", "--dmpc"}, {" File "}},
      {"fixed", {"--mode", "fixed", "--frames", "900", "--iminc", "20", "--dmpc"}, {" File "}},
      {"perframe-across-files",
       {"--mode", "perframe", "--frames", "760", "--iminc", "12", "--dmpc", "--noisy", "N07"},
       {" open file :raw001", " open file :raw002"}},
      {"perframe-phase", {"--mode", "perframe-phase", "--frames", "900", "--ibox", "7", "--iminc", "20", "--dmpc"}, {" File "}},
      {"overlapping-windows",
       {"--mode", "perframe", "--frames", "500", "--iminc", "3", "--imavg", "12", "--ibox", "9", "--dmpc"},
       {" File "}},
      {"event", {"--event", "--mode", "perframe", "--frames", "1200", "--iminc", "50", "--imavg", "20", "--dmpc"},
       {" data-file is event-data type"}},
      {"damaged",
       {"--mode", "perframe", "--frames", "800", "--iminc", "10", "--imavg", "12", "--dmpc", "--absent",
        "100,101,333,610", "--wrong-frame", "205,206,400,605", "--bad-stamp", "150,300,301,620"},
       {" frame number error", " time stamp error", " there is no valid frame"}},
      {"images-all-absent",
       {"--mode", "fixed", "--frames", "600", "--iminc", "6", "--imavg", "4", "--dmpc", "--absent",
        frameRange(150, 330)},
       {" there is no valid frame"}},
      {"raw-file-cut-short",
       {"--mode", "perframe", "--frames", "900", "--iminc", "15", "--dmpc"},
       {" open file :raw002"},
       [](const TempDir& d) { fs::resize_file(d.file("raw002"), kRecord * 120); },
       nullptr,
       2},
      {"stopped", {"--mode", "perframe", "--frames", "900", "--iminc", "15"}, {" open file :raw001"},
       nullptr, "first-image:15", 128 + 15}, // SIGTERM raised at the first image
      // The altitude flag of the first frames, and images at the end without a valid
      // frame: the header's fields come from the last frame read.
      {"altitude-flag-absent-tail",
       {"--mode", "perframe", "--frames", "900", "--iminc", "15", "--dmpc", "--altitude-flag",
        frameRange(1, 40), "--absent", frameRange(820, 900)},
       {" there is no valid frame"}},
  };
}

struct Outcome {
  ProgResult run;
  std::string dump, cosine, sine;
};

// lumcon34 run by `/bin/sh -c SCRIPT lumcon34` on a copy of the inputs.
Outcome runInCopy(const TempDir& inputs, const Case& c, const std::string& script) {
  TempDir d;
  for (const auto& e : fs::directory_iterator(inputs.path()))
    fs::copy_file(e.path(), d.path() / e.path().filename());
  if (c.signalAt != nullptr) setenv("LUM_TEST_SIGNAL_AT", c.signalAt, 1);
  Outcome o{runProgram("/bin/sh", d.path().string(), {"-c", script, LUMCON34_BIN}),
            d.read("calib.dat"), d.read("simc.fits"), d.read("sims.fits")};
  unsetenv("LUM_TEST_SIGNAL_AT");
  return o;
}

Outcome runWithThreads(const TempDir& inputs, const Case& c, int threads) {
  // Described products: the plane tables with each solution's quality come out the same too.
  return runInCopy(inputs, c, "exec \"$0\" --describe --threads " + std::to_string(threads));
}

void expectSameOutcome(const Outcome& many, const Outcome& one) {
  EXPECT_EQ(many.run.status, one.run.status);
  EXPECT_EQ(many.run.out, one.run.out);
  EXPECT_EQ(many.run.err, one.run.err);
  EXPECT_TRUE(many.dump == one.dump) << "calib.dat differs";
  EXPECT_TRUE(many.cosine == one.cosine) << "cosine product differs";
  EXPECT_TRUE(many.sine == one.sine) << "sine product differs";
}

void simulate(const TempDir& d, const Case& c) {
  std::vector<std::string> args = {"--out", d.path().string(), "--force", "--seed", "7"};
  args.insert(args.end(), c.sim.begin(), c.sim.end());
  const ProgResult sim = runProgram(std::string(LUM_TOOLS_DIR) + "/lumsim", ".", args);
  ASSERT_EQ(sim.status, 0) << sim.err;
  fs::remove(d.file("truth.txt"));
  if (c.damage) c.damage(d);
}

} // namespace

TEST(Threads, SameOutputsAsOneThread) {
  if (!fs::exists(std::string(LUM_TOOLS_DIR) + "/lumsim")) GTEST_SKIP() << "lumsim not built";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir inputs;
    simulate(inputs, c);
    const Outcome one = runWithThreads(inputs, c, 1);
    EXPECT_EQ(one.run.status, c.status) << one.run.out << one.run.err;
    for (const char* line : c.mustPrint)
      EXPECT_NE(one.run.out.find(line), std::string::npos) << line;
    EXPECT_EQ(one.cosine.empty(), c.status != 0);
    for (int threads = 2; threads <= 8; ++threads) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      expectSameOutcome(runWithThreads(inputs, c, threads), one);
    }
  }
}

// Fewer threads than asked for to be had: every thread's stack is as large as the
// stack limit (1 GiB), and the address space limit (1.5 GiB) holds at most one of
// them besides the run, so most of the eight threads cannot be started. The run
// solves on those it got and comes out as on one thread.
TEST(Threads, RunOnTheThreadsToBeHadWhenNotAllAre) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  if (!fs::exists(std::string(LUM_TOOLS_DIR) + "/lumsim")) GTEST_SKIP() << "lumsim not built";
  const Case c = cases()[2];
  ASSERT_STREQ(c.name, "perframe-across-files");
  TempDir inputs;
  simulate(inputs, c);
  const Outcome one = runWithThreads(inputs, c, 1);
  ASSERT_EQ(one.run.status, 0) << one.run.out << one.run.err;
  expectSameOutcome(runInCopy(inputs, c,
                              "ulimit -s 1048576 && ulimit -v 1572864 && "
                              "exec \"$0\" --describe --threads 8"),
                    one);
}

TEST(Threads, ThreadCounts) {
  EXPECT_GE(lum::resolveThreads(0), 1);
  EXPECT_EQ(lum::resolveThreads(5), 5);
}
