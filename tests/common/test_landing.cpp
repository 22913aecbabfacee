// A landing of several files killed after every new file had its name, and its
// record acted on afterwards: as it stands, changed to the other decision, and
// edited as a hand or another folder could edit it. A record that names anything
// but the run's own files, or that does not match them, is refused with nothing
// touched; else one whole set is left, and nothing else.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/landing.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::TempDir;

namespace {

// "old a" and "old b" replaced by "new a" and "new b" in a child process killed
// (SIGKILL at the test point "landed") after both new files have their names and
// before the record says so.
void killedLanding(const TempDir& d) {
  d.write("a", "old a");
  d.write("b", "old b");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("LUM_TEST_SIGNAL_AT", "landed:9", 1);
    lum::PendingFile a(d.file("a")), b(d.file("b"));
    const bool written = a.write("new a", 5) && b.write("new b", 5) && a.finish() && b.finish();
    if (written) lum::landTogether({{&a, true}, {&b, true}}, d.file("rec"));
    ::_exit(1);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
  ASSERT_EQ(d.read("a"), "new a");
  ASSERT_EQ(d.read("b"), "new b");
}

void replaceIn(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
}

std::string hiddenOf(const TempDir& d, const std::string& name) {
  for (const std::string& n : d.names())
    if (n.rfind("." + name + ".lumcon34-old.", 0) == 0) return n;
  return "";
}

} // namespace

TEST(Landing, RecordOfAKilledLandingLeavesOneWholeSetOrIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, std::string& record)> change;
    lum::LandingAction action;
    const char* a;  // the files afterwards
    const char* b;
    const char* why = "";  // part of the refusal
  };
  const Case cases[] = {
      {"as the killed landing left it: back", [](const TempDir&, std::string&) {},
       lum::LandingAction::Back, "old a", "old b"},
      {"decided forward", [](const TempDir&, std::string& r) { replaceIn(r, "decision back", "decision forward"); },
       lum::LandingAction::Forward, "new a", "new b"},
      {"forward, one old file removed already",
       [](const TempDir& d, std::string& r) {
         replaceIn(r, "decision back", "decision forward");
         fs::remove(d.path() / hiddenOf(d, "a"));
       },
       lum::LandingAction::Forward, "new a", "new b"},
      {"back, one old file put back already",
       [](const TempDir& d, std::string&) { fs::rename(d.path() / hiddenOf(d, "a"), d.path() / "a"); },
       lum::LandingAction::Back, "old a", "old b"},
      {"a name given another file since", [](const TempDir& d, std::string&) {
         fs::remove(d.path() / "b");
         d.write("b", "another b");
       },
       lum::LandingAction::Back, "old a", "another b"},
      {"back, but an old file is gone", [](const TempDir& d, std::string&) { fs::remove(d.path() / hiddenOf(d, "a")); },
       lum::LandingAction::Refuse, "new a", "new b", "does not match the files: the old a, kept under"},
      {"a hidden name holding another file",
       [](const TempDir& d, std::string&) {
         const std::string h = hiddenOf(d, "b");
         fs::remove(d.path() / h);
         d.write(h, "old b");  // the same bytes, another file: a copy
       },
       lum::LandingAction::Refuse, "new a", "new b", "holds another file than the old b the landing kept there"},
      {"another name", [](const TempDir&, std::string& r) { replaceIn(r, "name b\n", "name c\n"); },
       lum::LandingAction::Refuse, "new a", "new b", "names c, which is none of this run's files (a, b)"},
      {"a path climbing out", [](const TempDir&, std::string& r) { replaceIn(r, "name b\n", "name ../b\n"); },
       lum::LandingAction::Refuse, "new a", "new b", "names ../b, which is none"},
      {"an absolute path", [](const TempDir& d, std::string& r) { replaceIn(r, "name b\n", "name " + d.file("b") + "\n"); },
       lum::LandingAction::Refuse, "new a", "new b", "which is none of this run's files"},
      {"a hidden name of another form",
       [](const TempDir& d, std::string& r) { replaceIn(r, "hidden " + hiddenOf(d, "b"), "hidden a"); },
       lum::LandingAction::Refuse, "new a", "new b", "gives b the hidden name a, which is not of the form .b.lumcon34-old.XXXXXX"},
      {"cut short", [](const TempDir&, std::string& r) { r.resize(r.size() - 4); },
       lum::LandingAction::Refuse, "new a", "new b", "is not a record lumcon34 writes (line"},
      {"no decision", [](const TempDir&, std::string& r) { replaceIn(r, "decision back", "decision maybe"); },
       lum::LandingAction::Refuse, "new a", "new b", "is not a record lumcon34 writes (line 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    killedLanding(d);
    std::string record = d.read("rec");
    c.change(d, record);
    d.write("rec", record);
    const std::vector<std::string> before = d.names();
    const lum::LandingJudgement j = lum::judgeLanding(d.file("rec"), {"a", "b"});
    EXPECT_EQ(j.action, c.action) << j.why;
    EXPECT_NE(j.why.find(c.why), std::string::npos) << j.why;
    lum::finishLanding(d.file("rec"), j);
    EXPECT_EQ(d.read("a"), c.a);
    EXPECT_EQ(d.read("b"), c.b);
    if (c.action == lum::LandingAction::Refuse) {
      EXPECT_EQ(d.names(), before);  // nothing touched
    } else {
      EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "b"}));  // no record, no hidden file
    }
  }
}

// What a killed landing can leave besides its record: the empty files that reserved
// hidden names, removed by the next run; hidden names of other files and other
// forms, and a hidden name that holds data, are left alone.
TEST(Landing, EmptyReservedHiddenNamesAreRemovedAndNothingElse) {
  TempDir d;
  d.write("a", "a");
  d.write(".a.lumcon34-old.Ab12Cd", "");
  d.write(".a.lumcon34-old.Ef34Gh", "kept data");
  d.write(".a.lumcon34-old.short", "");
  d.write(".b.lumcon34-old.Ab12Cd", "");
  lum::removeEmptyHiddenNames(d.file("a"));
  EXPECT_EQ(d.names(), (std::vector<std::string>{".a.lumcon34-old.Ef34Gh", ".a.lumcon34-old.short",
                                                 ".b.lumcon34-old.Ab12Cd", "a"}));
}

// Names in a record are relative to its folder: the same record serves a run that
// names the folder from outside and one started inside it.
TEST(Landing, NamesAreRelativeToTheRecordsFolder) {
  TempDir d;
  fs::create_directories(d.path() / "day" / "out");
  const std::string day = d.file("day");
  EXPECT_EQ(lum::nameInFolder(day, day + "/simc.fits"), "simc.fits");
  EXPECT_EQ(lum::nameInFolder(day + "/out", day + "/calib.dat"), "../calib.dat");
  EXPECT_EQ(lum::nameInFolder(".", "calib.dat"), "calib.dat");
}

// A landing whose second file cannot take its name (its finished temporary file
// is gone when its turn comes) is undone: the first name holds its old file
// again, and neither a record nor a hidden name is left.
TEST(Landing, ALandingThatFailsHalfWayIsUndone) {
  TempDir d;
  d.write("a", "old a");
  d.write("b", "old b");
  lum::PendingFile a(d.file("a")), b(d.file("b"));
  ASSERT_TRUE(a.write("new a", 5) && b.write("new b", 5) && a.finish() && b.finish());
  for (const std::string& n : d.names()) {
    if (n.rfind("b.lumcon34-tmp.", 0) == 0) {
      ASSERT_EQ(::unlink(d.file(n).c_str()), 0) << n;
    }
  }
  const lum::LandingResult r = lum::landTogether({{&a, true}, {&b, true}}, d.file("rec"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(d.read("a"), "old a");
  EXPECT_EQ(d.read("b"), "old b");
  EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "b"}));
}
