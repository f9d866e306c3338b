// The target's lock: named after its folder's final path as the system resolves it, and its own name as stored.
#include "main/target_lock.h"

#include <cstdint>

#include "main/held_file.h"
#include "platform/platform.h"

namespace {

// The path of what `path` names as the system resolves it, in the plain form a full path has
// (C:\... or \\server\...); false when it cannot be had.
bool GetFinalPath(const char* path, platform::OpenFor purpose, ParameterText& resolved) {
  HeldFile opened;
  return opened.Open(path, purpose) && FinalPathOf(opened.Handle(), resolved);
}

}  // namespace

// Two finishers for one target (two instances of a program handing over the same update, or a
// launcher that names it by another route) would take turns. The name comes from the target's
// path, not its identity, which changes when the new version takes its place: its folder as the
// system resolves it (junctions, subst drives, short names and letter case followed), which
// exists whether the program's file does or not, and the file's own name in its long form, as
// the disk stores it while it exists. A folder whose final path cannot be had (some virtual
// disks refuse the query) is named by its full path instead. A hash keeps the name within its
// limit whatever the path's length.
bool TakeTargetLock(Target& target) {
  ParameterText given;
  ParameterText full;
  if (!GetFullPath(FetchTarget(target, given), full)) {
    // No ANSI call reaches a path too long for them: nothing can be touched through it, so
    // there is nothing to guard, and the look at the target refuses it.
    return platform::LastError() == platform::kErrorFilenameTooLong;
  }
  ParameterText folder;
  folder.Assign(full.CString(), FolderLength(full.CString()));
  // The file's name as the disk stores it, letter case and all, while it exists.
  ParameterText stored;
  const char* fileName = full.CString() + folder.Length();
  if (GetFinalPath(full.CString(), platform::OpenFor::kLooking, stored)) {
    fileName = stored.CString() + FolderLength(stored.CString());
  }
  ParameterText path;
  if (GetFinalPath(folder.CString(), platform::OpenFor::kFolder, path)) {
    AppendFileName(path, fileName);
  } else {
    path.Assign(full.CString(), full.Length());
  }
  // NTFS takes names without regard to letter case; where it keeps case beyond ASCII, the final
  // paths have already brought the folder's and the file's to the case stored on the disk.
  FoldAsciiCase(path);
  uint64_t hash = 14695981039346656037u;  // 64-bit FNV-1a
  for (const char* c = path.CString(); *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
  }
  char lockName[] = "Local\\update-finisher-0123456789abcdef";
  for (int digit = 0; digit < 16; ++digit) {
    lockName[sizeof lockName - 2 - digit] = "0123456789abcdef"[(hash >> (4 * digit)) & 0xF];
  }
  target.lockName.Assign(lockName, static_cast<int32_t>(sizeof lockName - 1));
  return platform::TakeNamedLock(lockName);
}

void LetGoOfTargetLock() { platform::LetGoOfNamedLock(); }

bool TakeTargetLockAgain(const Target& target) {
  return !target.lockName.Empty() && platform::TakeNamedLock(target.lockName.CString());
}
