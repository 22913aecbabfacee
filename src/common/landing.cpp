#include "common/landing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/interrupt.h"
#include "common/text.h"

namespace lum {

namespace {

constexpr std::string_view kRecordTitle = "lumcon34 landing record";
constexpr std::size_t kRecordCap = 64 * 1024;  // a record of three names is a few hundred bytes

std::string errorText(int e) { return std::error_code(e, std::generic_category()).message(); }

// `name` (relative to the folder `folder`) as a path.
std::string pathIn(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The start of every hidden name of `name`'s old file: ".NAME.lumcon34-old." beside it.
std::string hiddenStart(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  return dir + "." + lastPartOf(name) + std::string(kOldMark);
}

// Whether `hidden` is a hidden name of the documented form for `name` (the six
// characters mkstemp puts after the mark).
bool isHiddenNameOf(const std::string& hidden, const std::string& name) {
  const std::string start = hiddenStart(name);
  if (hidden.size() != start.size() + 6 || hidden.compare(0, start.size(), start) != 0) return false;
  return std::all_of(hidden.begin() + std::ptrdiff_t(start.size()), hidden.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// "inode:size:seconds.nanoseconds", as fileIdentity gives it.
bool isIdentity(const std::string& id) {
  std::size_t i = 0;
  for (const char sep : {':', ':', '.', '\0'}) {
    const std::size_t from = i;
    while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i])) != 0) ++i;
    if (i == from) return false;
    if (sep == '\0') return i == id.size();
    if (i >= id.size() || id[i] != sep) return false;
    ++i;
  }
  return false;
}

std::string recordText(LandingAction decision, const std::vector<LandingEntry>& entries) {
  std::string t = std::string(kRecordTitle) + "\ndecision " + landingActionName(decision) + "\n";
  for (const LandingEntry& e : entries) {
    t += "name " + e.name + "\nnew " + e.newId + "\n";
    t += "old " + (e.oldId.empty() ? std::string("-") : e.oldId) + "\n";
    t += "hidden " + (e.hidden.empty() ? std::string("-") : e.hidden) + "\n";
  }
  return t + "end\n";
}

// The record written as a whole file: under a temporary name, flushed, renamed over
// the record, the folder flushed. The system's reason when it could not be.
std::string writeRecord(const std::string& record, LandingAction decision,
                        const std::vector<LandingEntry>& entries) {
  PendingFile f(record);
  const std::string text = recordText(decision, entries);
  if (!f.ok() || !f.write(text.data(), text.size()) || !f.finish() || !f.commit(true))
    return f.error().empty() ? errorText(EIO) : f.error();
  syncDirectoryOf(record);
  return "";
}

// The value of line `k` after its `key` and a blank; false when the line is not so.
bool field(const std::vector<std::string>& lines, std::size_t k, std::string_view key, std::string& value) {
  if (k >= lines.size() || lines[k].size() <= key.size() || lines[k].compare(0, key.size(), key) != 0 ||
      lines[k][key.size()] != ' ')
    return false;
  value = lines[k].substr(key.size() + 1);
  return true;
}

// The decision and the entries of a record's text; the line that is not as a landing
// writes it (1-based), 0 when the text is a record.
std::size_t parseRecord(const std::string& text, LandingAction& decision,
                        std::vector<LandingEntry>& entries) {
  std::vector<std::string> lines;
  for (std::size_t b = 0, e; b < text.size(); b = e + 1) {
    e = text.find('\n', b);
    if (e == std::string::npos) return lines.size() + 1;  // a record ends with a line end
    lines.push_back(text.substr(b, e - b));
  }
  if (lines.empty() || lines[0] != kRecordTitle) return 1;
  std::string d;
  if (!field(lines, 1, "decision", d) || (d != "back" && d != "forward")) return 2;
  decision = d == "back" ? LandingAction::Back : LandingAction::Forward;
  std::size_t k = 2;
  for (; k + 4 < lines.size() + 1 && lines[k] != "end"; k += 4) {
    LandingEntry e;
    std::string old, hidden;
    if (!field(lines, k, "name", e.name)) return k + 1;
    if (!field(lines, k + 1, "new", e.newId) || !isIdentity(e.newId)) return k + 2;
    if (!field(lines, k + 2, "old", old) || (old != "-" && !isIdentity(old))) return k + 3;
    if (!field(lines, k + 3, "hidden", hidden) || ((hidden == "-") != (old == "-"))) return k + 4;
    if (old != "-") e.oldId = old, e.hidden = hidden;
    entries.push_back(std::move(e));
  }
  if (k >= lines.size() || lines[k] != "end" || k + 1 != lines.size()) return k + 1;
  return entries.empty() ? k + 1 : 0;
}

// The record's text; why it cannot be one (empty when it can). `found` false without one.
std::string readRecord(const std::string& record, std::string& text, bool& found) {
  const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  found = fd >= 0 || (errno != ENOENT && errno != ENOTDIR);
  if (fd < 0)
    return errno == ELOOP ? "is a link, not a record lumcon34 writes" : "cannot be read: " + errorText(errno);
  struct stat sb {};
  std::string why;
  if (::fstat(fd, &sb) != 0) {
    why = "cannot be read: " + errorText(errno);
  } else if (!S_ISREG(sb.st_mode)) {
    why = "is not a regular file";
  } else if (std::size_t(sb.st_size) > kRecordCap) {
    why = "is not a record lumcon34 writes (it is larger than 64 KiB)";
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= kRecordCap)
      text.append(buf, std::size_t(n));
    if (n < 0) why = "cannot be read: " + errorText(errno);
  }
  ::close(fd);
  return why;
}

// The names in the folder `dir`, "." and ".." left out.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::string listed(const std::vector<std::string>& names) {
  std::string r;
  for (const std::string& n : names) r += (r.empty() ? "" : ", ") + escapedText(n);
  return r;
}

// Why the record's names are not the run's own (empty when they are).
std::string foreignName(const std::vector<LandingEntry>& entries, const std::vector<std::string>& own) {
  std::vector<std::string> seen;
  for (const LandingEntry& e : entries) {
    const std::string n = escapedText(e.name);
    if (std::find(own.begin(), own.end(), e.name) == own.end())
      return "names " + n + ", which is none of this run's files (" + listed(own) + ")";
    if (std::find(seen.begin(), seen.end(), e.name) != seen.end()) return "names " + n + " twice";
    seen.push_back(e.name);
    if (!e.hidden.empty() && !isHiddenNameOf(e.hidden, e.name))
      return "gives " + n + " the hidden name " + escapedText(e.hidden) + ", which is not of the form " +
             escapedText(hiddenStart(e.name)) + "XXXXXX beside it";
  }
  return "";
}

// What a name or a hidden name holds, against the record's identities.
enum class Holds { Nothing, New, Old, Other };

Holds holdsAt(const std::string& path, const LandingEntry& e) {
  const std::string id = fileIdentity(path);
  if (id.empty()) return Holds::Nothing;
  if (id == e.newId) return Holds::New;
  if (!e.oldId.empty() && id == e.oldId) return Holds::Old;
  return Holds::Other;
}

// What acting on one entry does: first its old file put back or its new file removed,
// then (once every name is done) its hidden old file removed.
enum class First { Nothing, PutOldBack, RemoveNew };
struct EntryPlan {
  First first = First::Nothing;
  bool removeHidden = false;
  bool holdsAfter = false;
  std::string refused;  // why the files are not as a killed landing leaves them
};

EntryPlan planBack(const LandingEntry& e, Holds t, Holds h) {
  EntryPlan p;
  if (e.oldId.empty()) {
    p.first = t == Holds::New ? First::RemoveNew : First::Nothing;
    p.holdsAfter = t == Holds::Other;
    return p;
  }
  if (h == Holds::Nothing && t == Holds::New)
    p.refused = "the old " + escapedText(e.name) + ", kept under " + escapedText(e.hidden) + ", is gone";
  p.first = h == Holds::Old && (t == Holds::New || t == Holds::Nothing) ? First::PutOldBack : First::Nothing;
  p.removeHidden = h == Holds::Old && (t == Holds::Old || t == Holds::Other);
  p.holdsAfter = t != Holds::Nothing || h == Holds::Old;
  return p;
}

EntryPlan planForward(const LandingEntry& e, Holds t, Holds h) {
  EntryPlan p;
  p.holdsAfter = t != Holds::Nothing;
  if (e.oldId.empty()) return p;
  if (t == Holds::Old || (t == Holds::Nothing && h == Holds::Old))
    p.refused = escapedText(e.name) + " no longer holds the file the landing gave it";
  p.removeHidden = h == Holds::Old;
  return p;
}

EntryPlan planEntry(LandingAction decision, const std::string& folder, const LandingEntry& e) {
  const Holds t = holdsAt(pathIn(folder, e.name), e);
  const Holds h = e.hidden.empty() ? Holds::Nothing : holdsAt(pathIn(folder, e.hidden), e);
  EntryPlan p = decision == LandingAction::Back ? planBack(e, t, h) : planForward(e, t, h);
  if (h == Holds::Other || h == Holds::New)
    p.refused = escapedText(e.hidden) + " holds another file than the old " + escapedText(e.name) +
                " the landing kept there";
  return p;
}

// The entries acted on as planned: every name first, the hidden old files after.
void actOn(const std::string& folder, const std::vector<LandingEntry>& entries,
           const std::vector<EntryPlan>& plans) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string target = pathIn(folder, entries[i].name);
    if (plans[i].first == First::PutOldBack)
      ::rename(pathIn(folder, entries[i].hidden).c_str(), target.c_str());
    if (plans[i].first == First::RemoveNew) ::unlink(target.c_str());
  }
  for (const LandingEntry& e : entries) syncDirectoryOf(pathIn(folder, e.name));
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (plans[i].removeHidden) ::unlink(pathIn(folder, entries[i].hidden).c_str());
}

std::vector<EntryPlan> planAll(LandingAction decision, const std::string& folder,
                               const std::vector<LandingEntry>& entries) {
  std::vector<EntryPlan> plans;
  for (const LandingEntry& e : entries) plans.push_back(planEntry(decision, folder, e));
  return plans;
}

} // namespace

const char* landingActionName(LandingAction a) {
  switch (a) {
    case LandingAction::Back: return "back";
    case LandingAction::Forward: return "forward";
    case LandingAction::Refuse: return "refuse";
    case LandingAction::None: break;
  }
  return "none";
}

bool LandingJudgement::holdsAfter(const std::string& name, bool holdsNow) const {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name && i < after.size()) return after[i];
  return holdsNow;
}

LandingJudgement judgeLanding(const std::string& record, const std::vector<std::string>& own) {
  LandingJudgement j;
  std::string text;
  bool found = false;
  j.why = readRecord(record, text, found);
  if (!found) return j;
  j.action = LandingAction::Refuse;
  if (!j.why.empty()) return j;
  LandingAction decision = LandingAction::Back;
  if (const std::size_t line = parseRecord(text, decision, j.entries); line != 0) {
    j.why = "is not a record lumcon34 writes (line " + std::to_string(line) + ")";
    return j;
  }
  if (j.why = foreignName(j.entries, own); !j.why.empty()) return j;
  const std::vector<EntryPlan> plans = planAll(decision, parentOf(record), j.entries);
  for (const EntryPlan& p : plans) {
    if (!p.refused.empty()) {
      j.why = "does not match the files: " + p.refused +
              " (the folder copied, or the files changed, since the landing was cut short)";
      return j;
    }
    j.after.push_back(p.holdsAfter);
  }
  j.action = decision;
  return j;
}

void finishLanding(const std::string& record, const LandingJudgement& j) {
  if (j.action != LandingAction::Back && j.action != LandingAction::Forward) return;
  const std::string folder = parentOf(record);
  actOn(folder, j.entries, planAll(j.action, folder, j.entries));
  ::unlink(record.c_str());
  syncDirectoryOf(record);
}

std::string nameInFolder(const std::string& folder, const std::string& path) {
  if (parentOf(path) == folder) return lastPartOf(path);
  namespace fs = std::filesystem;
  std::error_code ec1, ec2;
  const fs::path from = fs::weakly_canonical(folder, ec1), to = fs::weakly_canonical(parentOf(path), ec2);
  const fs::path rel = to.lexically_relative(from);
  if (ec1 || ec2 || rel.empty()) return path;
  return rel == "." ? lastPartOf(path) : (rel / lastPartOf(path)).string();
}

void removeEmptyHiddenNames(const std::string& path) {
  const std::string dir = parentOf(path);
  const std::string name = lastPartOf(path);
  for (const std::string& n : namesIn(dir)) {
    struct stat sb {};
    const std::string p = pathIn(dir, n);
    if (isHiddenNameOf(n, name) && ::lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == 0)
      ::unlink(p.c_str());
  }
}

// ---- the landing itself ----

namespace {

struct Step {
  LandingEntry entry;
  std::string target, hidden;  // paths
};

LandingResult landingFailed(std::size_t item, int err) { return {false, item, errorText(err), false}; }

// Why `target` cannot be given a new file (0: it can); `st` tells what is there.
int refusedTarget(const std::string& target, bool replace, struct stat& st, bool& exists) {
  exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists) return errno == ENOENT ? 0 : errno;
  if (!replace) return EEXIST;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  struct stat dir {};
  if (::stat(parentOf(target).c_str(), &dir) == 0 && dir.st_dev != st.st_dev) return EBUSY;
  return 0;  // a mount point above: rename would fail with EBUSY or EXDEV
}

// A free hidden name beside `s.target` for its old file. A process killed here leaves
// an empty file of that name (removeEmptyHiddenNames).
bool reserveHiddenName(Step& s, const std::string& folder) {
  std::string path = pathIn(folder, hiddenStart(s.entry.name)) + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  s.hidden = path;
  s.entry.hidden = lastPartOf(path);
  if (const std::size_t slash = s.entry.name.rfind('/'); slash != std::string::npos)
    s.entry.hidden = s.entry.name.substr(0, slash + 1) + s.entry.hidden;
  return true;
}

// Every name checked and its old file's hidden name chosen, before anything changes.
LandingResult planLanding(const std::vector<LandingItem>& items, const std::string& folder,
                          std::vector<Step>& steps) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].file->finished()) return landingFailed(i, EIO);
    Step s;
    s.target = items[i].file->path();
    s.entry.name = nameInFolder(folder, s.target);
    s.entry.newId = items[i].file->identity();
    if (s.entry.name.find('\n') != std::string::npos) return landingFailed(i, EINVAL);
    struct stat st {};
    bool exists = false;
    if (const int e = refusedTarget(s.target, items[i].replace, st, exists); e != 0)
      return landingFailed(i, e);
    if (exists) {
      s.entry.oldId = fileIdentity(s.target);
      if (!reserveHiddenName(s, folder)) return landingFailed(i, errno);
    }
    steps.push_back(std::move(s));
  }
  return {};
}

std::vector<LandingEntry> entriesOf(const std::vector<Step>& steps) {
  std::vector<LandingEntry> r;
  for (const Step& s : steps) r.push_back(s.entry);
  return r;
}

// The old set back, as a next run would put it back, and the record removed.
void undoLanding(const std::string& record, const std::vector<Step>& steps) {
  const std::string folder = parentOf(record);
  const std::vector<LandingEntry> entries = entriesOf(steps);
  actOn(folder, entries, planAll(LandingAction::Back, folder, entries));
  ::unlink(record.c_str());
  syncDirectoryOf(record);
}

} // namespace

LandingResult landTogether(const std::vector<LandingItem>& items, const std::string& record) {
  const std::string folder = parentOf(record);
  std::vector<Step> steps;
  if (LandingResult r = planLanding(items, folder, steps); !r.ok) return r;
  const std::vector<LandingEntry> entries = entriesOf(steps);
  if (std::string e = writeRecord(record, LandingAction::Back, entries); !e.empty())
    return {false, 0, std::move(e), true};
  auto fail = [&](std::size_t i, int err) {
    undoLanding(record, steps);
    return landingFailed(i, err);
  };
  // The old files stay under their names until the new ones replace them.
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (!steps[i].hidden.empty() && ::link(steps[i].target.c_str(), steps[i].hidden.c_str()) != 0)
      return fail(i, errno);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].point != nullptr) testPoint(items[i].point);
    if (!items[i].file->commit(items[i].replace)) return fail(i, errno);
  }
  for (const Step& s : steps) syncDirectoryOf(s.target);
  testPoint("landed");
  if (std::string e = writeRecord(record, LandingAction::Forward, entries); !e.empty()) {
    undoLanding(record, steps);
    return {false, 0, std::move(e), true};
  }
  for (const Step& s : steps)
    if (!s.hidden.empty()) ::unlink(s.hidden.c_str());
  ::unlink(record.c_str());
  syncDirectoryOf(record);
  return {};
}

} // namespace lum
