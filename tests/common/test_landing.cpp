// A landing of several files killed after every new file had its name, and its
// record acted on afterwards: whatever the moment, one whole set is left.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using lumtest::TempDir;

namespace {

// "old a" and "old b" replaced by "new a" and "new b" in a child process killed
// (SIGKILL at the test point "landed") after both new files have their names.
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

} // namespace

TEST(Landing, RecordOfAKilledLandingLeavesOneWholeSet) {
  struct Case {
    const char* name;
    const char* hiddenRemoved;  // an old file's hidden name removed before the record is read
    const char* replacedAfter;  // a name given another file after the kill
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      // Every old file still kept: the landing had not ended, the old set comes back.
      {"old files all kept", nullptr, nullptr, "old a", "old b"},
      // One already removed: the new files were all in place, the new set stays.
      {"old files being removed", ".a.lumcon34-old.", nullptr, "new a", "new b"},
      // A name that holds another file since is left as it is.
      {"a name replaced since", nullptr, "b", "old a", "another b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    killedLanding(d);
    std::vector<std::string> before = d.names();
    EXPECT_TRUE(std::count_if(before.begin(), before.end(), [](const std::string& n) {
                  return n.find(".lumcon34-old.") != std::string::npos;
                }) == 2);
    for (const std::string& n : before)
      if (c.hiddenRemoved != nullptr && n.rfind(c.hiddenRemoved, 0) == 0) fs::remove(d.path() / n);
    if (c.replacedAfter != nullptr) {
      fs::remove(d.path() / c.replacedAfter);
      d.write(c.replacedAfter, "another b");
    }
    lum::recoverLanding(d.file("rec"));
    EXPECT_EQ(d.read("a"), c.a);
    EXPECT_EQ(d.read("b"), c.b);
    EXPECT_EQ(d.names(), (std::vector<std::string>{"a", "b"}));  // no record, no hidden file
  }
}
