// Finished files given their final names as one landing: all of them or none, and
// the record that lets the next run finish a landing that a killed process left.
//
// A landing checks every final name before any is replaced (it must not be a
// directory or a mount point, nor exist when it may not be replaced) and writes its
// record (`record`, e.g. "run1.lumcon34-landing") beside the first name. The record
// names each file relative to the record's own folder, with the identity (inode,
// size, modification time) of the new file, of the old file it replaces and the
// hidden name beside it (".NAME.lumcon34-old.XXXXXX") that keeps the old file
// meanwhile, and carries the decision the next run is to follow:
//
//   back     written before any file is moved: the old set is to come back;
//   forward  written once every new file has its name: the new set stays.
//
// The old files then get their hidden names, the new files their names, the record
// becomes "forward", the hidden old files are removed and the record last. A failure
// on the way puts the old set back. The record is written as a whole file (a
// temporary name, flushed, then renamed), so it always holds one decision.
//
// The next run of the same products reads the record and judges it before anything
// changes: it acts only on the names it owns (its products and calib.dat, given to it
// relative to the record's folder) and on hidden names of the documented form beside
// them, and only while they hold the files the record says. Anything else refuses the
// record as a whole, and nothing is touched.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/files.h"

namespace lum {

struct LandingItem {
  PendingFile* file;
  bool replace;                 // an existing file of the name may be replaced
  const char* point = nullptr;  // test point (interrupt.h) just before it gets its name
};
struct LandingResult {
  bool ok = true;
  std::size_t failed = 0;     // the item that failed
  std::string error;          // the system's reason
  bool recordFailed = false;  // the record itself could not be written: nothing was replaced
};
LandingResult landTogether(const std::vector<LandingItem>& items, const std::string& record);

// What a run does with a landing record it finds.
enum class LandingAction { None, Back, Forward, Refuse };
// "none", "back", "forward", "refuse".
const char* landingActionName(LandingAction a);

// One name of a landing as its record gives it (names relative to the record's folder).
struct LandingEntry {
  std::string name, hidden;  // hidden: empty when the name had no old file
  std::string newId, oldId;  // identities (fileIdentity); oldId empty without an old file
};

// A record judged against the files it names, before anything is changed.
struct LandingJudgement {
  LandingAction action = LandingAction::None;
  std::string why;  // Refuse: what is wrong with the record, naming what it names
  std::vector<LandingEntry> entries;
  std::vector<bool> after;  // per entry (Back, Forward): its name holds a file once acted on
  // Whether `name` (one of the record's names) holds a file once the record is acted on.
  bool holdsAfter(const std::string& name, bool holdsNow) const;
};

// Reads and judges the record `record` (None without one). `own`: the only names the
// run may act on, relative to the record's folder (nameInFolder). Changes nothing.
LandingJudgement judgeLanding(const std::string& record, const std::vector<std::string>& own);

// Carries out a judged Back or Forward and then removes the record; nothing else.
// Only a run that holds the locks covering the names may call it.
void finishLanding(const std::string& record, const LandingJudgement& j);

// `path` as a name relative to the folder `folder`: its last part when it lies in
// that folder as spelt, else the relative path between the real folders.
std::string nameInFolder(const std::string& folder, const std::string& path);

// Removes what a killed landing can leave of `path` besides its record: empty files
// of the hidden old names beside it (".NAME.lumcon34-old.XXXXXX", made to reserve the
// name). Only a run that holds the lock covering `path`, with no record left, may call it.
void removeEmptyHiddenNames(const std::string& path);

} // namespace lum
