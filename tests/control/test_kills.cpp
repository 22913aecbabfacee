// Runs killed at every step of their landing, and the next run killed at every
// step of what it does with what the first left, then a third run: the folder
// holds one whole set of products and calib.dat (the earlier one or a new one,
// never a mix), the inputs are as they were, and nothing else is left. The kills
// come from strace (SIGKILL injected at the k-th rename, unlink or link of the
// program), so the program needs no hook for them; also with `-C DIR` for one run
// and the folder itself for the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "run_fixture.h"
#include "runprog.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::Inp;
using lumtest::ProgResult;
using lumtest::TempDir;

namespace {

constexpr const char* kSyscalls[] = {"rename", "unlink", "link"};
const char* const kInputs[] = {"raw001", "ephem.par", "track.lst"};

// The run file of set A, B or C: one image of a 40-frame observation, centred on
// another frame for each set, so that every file of a set differs from the others'.
std::string runFile(char set) {
  Inp inp;
  inp.outf = "sim";
  inp.ist = set == 'A' ? "-11" : set == 'B' ? "-12" : "-13";
  inp.ien = "30";
  inp.imavg = "10";
  inp.iminc = "60";
  inp.ibox = "10";
  inp.dmpc = "YES";
  return inp.text();
}

struct Set {
  std::string cos, sin, cal;
};

// A program under strace: the leak checker of a sanitizer build cannot work under
// ptrace (it would end the run with its own fatal error), so it is off there.
const std::string kTraced = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

ProgResult shell(const fs::path& cwd, const std::string& script) {
  return lumtest::runProgram("/bin/sh", cwd.string(), {"-c", "LUM=\"$0\"; " + script, LUMCON34_BIN});
}

// The observation, made once, and the three sets made from it in clean folders.
class Observation {
 public:
  Observation() {
    lumtest::simulateInto(inputs_, 1, 40);
    for (char set : {'A', 'B', 'C'}) {
      TempDir d;
      place(d.path());
      d.write("lumcon34.inp", runFile(set));
      EXPECT_EQ(shell(d.path(), "$LUM --threads 1").status, 0);
      sets_[set] = {d.read("simc.fits"), d.read("sims.fits"), d.read("calib.dat")};
    }
  }
  // The inputs in `dir`: the raw file as a second link to the one made (its identity
  // shows whether a run touched it), the small ones copied.
  void place(const fs::path& dir) const {
    fs::create_directories(dir);
    fs::create_hard_link(inputs_.path() / "raw001", dir / "raw001");
    for (const char* n : {"ephem.par", "track.lst"}) fs::copy_file(inputs_.path() / n, dir / n);
  }
  const Set& set(char s) const { return sets_.at(s); }
  // Which set the products and calib.dat in `dir` are: 'A', 'B', 'C'; '-' when there
  // are none of them, '?' for anything else.
  char setIn(const fs::path& dir) const {
    const Set now{lumtest::readBytes(dir / "simc.fits"), lumtest::readBytes(dir / "sims.fits"),
                  lumtest::readBytes(dir / "calib.dat")};
    for (const auto& [name, s] : sets_)
      if (now.cos == s.cos && now.sin == s.sin && now.cal == s.cal) return name;
    const bool none = !fs::exists(dir / "simc.fits") && !fs::exists(dir / "sims.fits") &&
                      !fs::exists(dir / "calib.dat");
    return none ? '-' : '?';
  }
  std::map<std::string, std::string> inputIdentities(const fs::path& dir) const {
    std::map<std::string, std::string> r;
    for (const char* n : kInputs)
      r[n] = lum::fileIdentity((dir / n).string()) + " bytes " + std::to_string(std::hash<std::string>{}(lumtest::readBytes(dir / n)));
    return r;
  }

 private:
  TempDir inputs_;
  std::map<char, Set> sets_;
};

const Observation& observation() {
  static const Observation o;
  return o;
}

bool straceWorks() {
  TempDir d;
  return shell(d.path(), "strace -f -qq -o /dev/null -e inject=rename:signal=SIGKILL:when=1 /bin/true").status == 0;
}

// Where each run starts: in the folder itself, or outside it with -C.
enum class Where { Inside, Outside };

// One folder `day` (inside a folder of its own, for -C): the inputs, and with an
// old set, set A as a complete run left it.
class Scenario {
 public:
  explicit Scenario(bool old) {
    observation().place(day());
    if (old) {
      const Set& a = observation().set('A');
      root_.write("day/simc.fits", a.cos);
      root_.write("day/sims.fits", a.sin);
      root_.write("day/calib.dat", a.cal);
    }
    inputs_ = observation().inputIdentities(day());
  }
  fs::path day() const { return root_.path() / "day"; }

  // lumcon34 with the run file of `set`, from `where`, killed at the k-th call of
  // `syscall` (k = 0: not killed).
  ProgResult run(char set, Where where, const std::string& options, const char* syscall = nullptr, int k = 0) {
    root_.write("day/lumcon34.inp", runFile(set));
    std::string cmd = "$LUM --threads 1 " + options + (where == Where::Outside ? " -C day" : "");
    if (k > 0)
      cmd = kTraced + "strace -f -qq -o /dev/null -e inject=" + std::string(syscall) + ":signal=SIGKILL:when=" +
            std::to_string(k) + " " + cmd;
    return shell(where == Where::Outside ? root_.path() : day(), cmd);
  }
  // What --check --json says the run will do with a record it finds: back, forward,
  // refuse, or none.
  std::string checkedLanding(char set, Where where, const std::string& options) {
    const ProgResult r = run(set, where, "--check --json " + options);
    for (const char* a : {"back", "forward", "refuse"})
      if (r.out.find(std::string("\"action\": \"") + a + "\"") != std::string::npos) return a;
    return "none";
  }
  // The inputs as they were, and nothing but the run file, the inputs and one set.
  ::testing::AssertionResult clean() const {
    if (observation().inputIdentities(day()) != inputs_) return ::testing::AssertionFailure() << "inputs changed";
    for (const auto& e : fs::directory_iterator(day())) {
      const std::string n = e.path().filename().string();
      static const std::vector<std::string> known = {"lumcon34.inp", "raw001",    "ephem.par", "track.lst",
                                                     "simc.fits",    "sims.fits", "calib.dat"};
      if (std::find(known.begin(), known.end(), n) == known.end())
        return ::testing::AssertionFailure() << "left behind: " << n;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  TempDir root_;
  std::map<std::string, std::string> inputs_;
};

struct Combination {
  bool old;
  Where first, next;
};

std::string describe(const Combination& c) {
  return std::string(c.old ? "over set A" : "in an empty folder") +
         (c.first == Where::Outside ? ", first run with -C" : "") +
         (c.next == Where::Outside ? ", next runs with -C" : "");
}

// The first run (set B, --overwrite) killed at `k1`-th `sys1`; the next (set C,
// --overwrite) at its `k2`-th `sys2` (0: not killed); then a third run (set C).
// Returns whether the second run got past what the first left (it printed its run
// report, or ended): later kills are those of its own landing, which the first run's
// kills over an old set show.
bool twoKills(const Combination& c, const char* sys1, int k1, const char* sys2, int k2, int& firstStatus) {
  Scenario s(c.old);
  firstStatus = s.run('B', c.first, "--overwrite", sys1, k1).status;
  if (firstStatus == 0) return true;
  EXPECT_EQ(firstStatus, 137);
  // What the check says the next run does with the record is what it does.
  const std::string action = s.checkedLanding('C', c.next, "--overwrite");
  EXPECT_NE(action, "refuse");
  const ProgResult second = s.run('C', c.next, "--overwrite", sys2, k2);
  EXPECT_TRUE(second.status == 0 || second.status == 137) << second.out << second.err;
  const ProgResult third = s.run('C', c.next, "");
  EXPECT_TRUE(third.status == 0 || (third.status == 1 && third.out.find("exist (--overwrite") != std::string::npos))
      << third.out << third.err;
  const char set = observation().setIn(s.day());
  // The set left: the one the first run's record decided on, or the third set.
  const std::string allowed = action == "back" ? (c.old ? "AC" : "C") : action == "forward" ? "BC" : (c.old ? "ABC" : "BC");
  EXPECT_NE(allowed.find(set), std::string::npos) << "set " << set << ", record: " << action;
  EXPECT_TRUE(s.clean());
  return second.status == 0 || second.out.find("The following processing") != std::string::npos;
}

// The combination as the test's name shows it (not as bytes).
[[maybe_unused]] void PrintTo(const Combination& c, std::ostream* os) { *os << describe(c); }

class Kills : public ::testing::TestWithParam<Combination> {};

} // namespace

TEST_P(Kills, EveryKillOfTwoRunsLeavesOneWholeSet) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here (no ptrace): the kills need it";
  const Combination c = GetParam();
  SCOPED_TRACE(describe(c));
  int combinations = 0;
  for (const char* sys1 : kSyscalls) {
    for (int k1 = 1; k1 < 40; ++k1) {
      int firstStatus = 0;
      // The next run killed at each of its calls until it has dealt with what the first left.
      for (const char* sys2 : kSyscalls) {
        for (int k2 = 1; k2 < 40; ++k2) {
          SCOPED_TRACE(std::string("first killed at ") + sys1 + " " + std::to_string(k1) + ", next at " + sys2 +
                       " " + std::to_string(k2));
          ++combinations;
          if (twoKills(c, sys1, k1, sys2, k2, firstStatus) || ::testing::Test::HasFailure()) break;
        }
        if (firstStatus == 0 || ::testing::Test::HasFailure()) break;
      }
      if (firstStatus == 0 || ::testing::Test::HasFailure()) break;
    }
  }
  std::printf("%d combinations of two kills\n", combinations);
}

INSTANTIATE_TEST_SUITE_P(
    Landings, Kills,
    ::testing::Values(Combination{true, Where::Inside, Where::Inside}, Combination{false, Where::Inside, Where::Inside},
                      Combination{true, Where::Outside, Where::Inside}, Combination{false, Where::Outside, Where::Inside},
                      Combination{true, Where::Inside, Where::Outside}, Combination{false, Where::Inside, Where::Outside}),
    [](const ::testing::TestParamInfo<Combination>& i) {
      return std::string(i.param.old ? "OverAnOldSet" : "InAnEmptyFolder") +
             (i.param.first == Where::Outside ? "FirstWithC" : i.param.next == Where::Outside ? "NextWithC" : "");
    });
