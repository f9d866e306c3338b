// The target's lock: named after its folder's final path as the system resolves it, and its own name as stored.
#include "main/target_lock.h"

#include <cstdint>
#include <cstring>

#include "main/bounds.h"
#include "main/held_file.h"
#include "main/preflight.h"
#include "platform/platform.h"

namespace {

// The path of what `path` names as the system resolves it, in the plain form a full path has
// (C:\... or \\server\...); false when it cannot be had.
bool GetFinalPath(const char* path, platform::OpenFor purpose, ParameterText& resolved) {
  HeldFile opened;
  return opened.Open(path, purpose) && FinalPathOf(opened.Handle(), resolved);
}

// The name of the flag a finisher shows while it watches the process `watched` under the lock
// `lockName`: "<lock>-watching-<process id>-<creation time>", in hexadecimal. Numbers are used
// again, creation times with them are not.
void AdmissionName(const char* lockName, const platform::ProcessFacts& watched, ParameterText& name) {
  constexpr char kWatching[] = "-watching-";
  constexpr int32_t kDigits = 8 + 1 + 16;
  const int32_t lockLength = static_cast<int32_t>(std::strlen(lockName));
  char* bytes = name.SetLength(lockLength + static_cast<int32_t>(sizeof kWatching) - 1 + kDigits);
  std::memcpy(bytes, lockName, static_cast<size_t>(lockLength));
  char* digits = bytes + lockLength;
  std::memcpy(digits, kWatching, sizeof kWatching - 1);
  digits += sizeof kWatching - 1;
  for (int digit = 0; digit < 8; ++digit) *digits++ = HexDigit(watched.id >> (4 * (7 - digit)));
  *digits++ = '-';
  for (int digit = 0; digit < 16; ++digit) *digits++ = HexDigit(watched.created >> (4 * (15 - digit)));
}

// This finisher was started by the new version another finisher watches: its own hand-over of
// the next update. Its parent is that very process (the flag names its number and creation time)
// and runs the program's file (no other process can show a flag that admits its own finisher).
// The flag outlives that finisher's hold of the lock, so a lock still held with no flag shown is
// another finisher's at work. `admission`: the flag; `handedOverBy`: the parent's file.
bool StartedByTheWatchedVersion(const Target& target, const char* lockName, ParameterText& admission,
                                platform::FileIdentity& handedOverBy) {
  platform::ProcessFacts parent = {};
  if (!platform::DescribeParent(&parent) || !SameKnownIdentity(parent.image, TargetIdentity(target))) return false;
  AdmissionName(lockName, parent, admission);
  handedOverBy = parent.image;
  if (platform::IsFlagShown(admission.CString())) return true;
  admission.Clear();
  return false;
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
const Refusal* TargetLock::Take(Target& target) {
  ParameterText given;
  ParameterText full;
  if (!GetFullPath(FetchTarget(target, given), full)) {
    // No ANSI call reaches a path too long for them: nothing can be touched through it, so
    // there is nothing to guard, and the look at the target refuses it.
    return platform::LastError() == platform::kErrorFilenameTooLong ? nullptr : &kRefusedAnotherFinisher;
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
  char lockName[] = "Local\\update-finisher-................";
  for (int digit = 0; digit < 16; ++digit) lockName[sizeof lockName - 2 - digit] = HexDigit(hash >> (4 * digit));
  target.lockName.Assign(lockName, static_cast<int32_t>(sizeof lockName - 1));
  taken_ = platform::TakeNamedLock(lockName);
  if (taken_) return nullptr;
  if (StartedByTheWatchedVersion(target, lockName, admission_, handedOverBy_)) return nullptr;
  // The watch may have ended, and its lock gone, in between.
  taken_ = platform::TakeNamedLock(lockName);
  return taken_ ? nullptr : &kRefusedAnotherFinisher;
}

// Raising the flag tells the watching finisher, which ends the watch and lets go of the lock; it may
// have ended by itself meanwhile, and shows no flag then.
const Refusal* TargetLock::TakeOnceReady(const Target& target) {
  if (admission_.Empty()) return nullptr;
  platform::RaiseNamedFlag(admission_.CString());
  taken_ = platform::TakeNamedLockWithin(target.lockName.CString(), kWatchedHandOverLimitMs);
  if (!taken_) return &kRefusedAnotherFinisher;
  // Undone meanwhile, the version that handed over is gone from the program's place: its update
  // would land over the old version the user runs now.
  return SameKnownIdentity(TargetIdentity(target), handedOverBy_) ? nullptr : &kRefusedUndoneHandOver;
}

void AdmitHandOverFrom(const Target& target, platform::ProcessHandle process) {
  platform::ProcessFacts watched = {};
  if (target.lockName.Empty() || !platform::DescribeProcess(process, &watched)) return;
  ParameterText admission;
  AdmissionName(target.lockName.CString(), watched, admission);
  platform::ShowNamedFlag(admission.CString());
}

// In this order: a hand-over that finds the lock still held finds the flag shown too.
TargetLock::~TargetLock() {
  if (!taken_) return;
  platform::LetGoOfNamedLock();
  platform::HideNamedFlag();
}
