// The new version readied beside the program, put in its place in one rename, and the staged file removed.
#include "main/replacement.h"

#include "main/message_queue.h"
#include "main/retry.h"
#include "main/undo.h"
#include "platform/platform.h"

namespace {

enum class Leftover { kNone, kRemoved, kStranger, kBusy };

// Whether `path` names the new file itself (a hard link to it): the name does not open while
// the finisher holds that file, and would be waited for in vain.
bool NamesTheNewFile(const char* path, const HeldFile& newFile) {
  HeldFile found;
  platform::FileFacts newFacts = {};
  return platform::DescribeFile(newFile.Handle(), &newFacts) && found.Open(path, platform::OpenFor::kLooking) &&
         IsTheFile(found, newFacts.identity);
}

// What stands at the copy's name, if anything, is removed only when it is recognisably what a
// stopped run of the finisher left there: a copy of this very update, whole or cut short by the
// stop, so that every byte of it is a byte of the new file at the same place. Removing such a
// file loses nothing the held new file does not hold. Anything else (the user's own file of that
// name, a program of a sibling's name, an editor's backup, the new file itself under that name)
// is never deleted, renamed or written through. A link at the name is opened itself, never
// followed. A file another process holds may be a scanner's look at a copy of ours: waited for.
Leftover ClearLeftover(const char* path, const HeldFile& newFile) {
  HeldFile found;
  if (!found.Open(path, platform::OpenFor::kLeftover)) {
    const uint32_t error = platform::LastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) return Leftover::kNone;
    return NamesTheNewFile(path, newFile) ? Leftover::kStranger : Leftover::kBusy;
  }
  if (!platform::BeginsWith(newFile.Handle(), found.Handle())) return Leftover::kStranger;
  return platform::DeleteOnClose(found.Handle()) ? Leftover::kRemoved : Leftover::kBusy;
}

}  // namespace

// A read-only program could never be replaced again; the flush makes the new version survive
// a power cut once it is the program. A copy is read from the handle held since the checks,
// never from the new file's path again, so that the bytes copied are the bytes checked; it is
// made in the program's folder, whose access rights it takes, as a file moved in from elsewhere
// would not.
bool Replacement::MakeReady(const Target& target) {
  platform::FileFacts facts = {};
  if (!copying_) {
    platform::ClearReadOnly(newFile_.Handle());
    onDisk_ = platform::FlushFile(newFile_.Handle());
    if (platform::DescribeFile(newFile_.Handle(), &facts)) identity_ = facts.identity;
    return true;
  }
  // A disk that is full for a moment, or a leftover that will not go at once, is waited out
  // within bounds; a stranger at the name is left alone, and nothing is copied.
  const bool copied = Retry(platform::Milliseconds(), kCopyLimitMs, [this, &target] {
    ParameterText copyPath;
    CopyNameBeside(target.fullLong.CString(), copyPath);
    switch (ClearLeftover(copyPath.CString(), newFile_)) {
      case Leftover::kStranger: return Attempt::kHopeless;
      case Leftover::kBusy: return Attempt::kTryAgain;
      case Leftover::kNone:
      case Leftover::kRemoved: break;
    }
    if (!copy_.Create(copyPath.CString())) return Attempt::kTryAgain;
    NameCopyByItsIdentity(target);
    // Marked to go with this process until it is ready, where the file system takes the mark.
    platform::DeleteOnClose(copy_.Handle());
    if (platform::CopyFileData(newFile_.Handle(), copy_.Handle())) return Attempt::kDone;
    DiscardCopy();
    return Attempt::kTryAgain;
  });
  onDisk_ = copied && platform::FlushFile(copy_.Handle());
  if (copied && platform::DescribeFile(copy_.Handle(), &facts)) identity_ = facts.identity;
  return copied;
}

// Named as the kept old version is, by its own identity: a copy a stopped run left after it was made
// ready (killed, a logoff while the old version lingers) proves itself the finisher's own, and the
// next hand-over removes it with what else stopped runs kept, where a copy under the name it was
// made by would stand in the way of every other update. A name too long for that stays as it was.
void Replacement::NameCopyByItsIdentity(const Target& target) {
  platform::FileFacts facts = {};
  ParameterText name;
  if (platform::DescribeFile(copy_.Handle(), &facts)) KeptName(TargetName(target), facts.identity, name);
  if (!name.Empty()) platform::RenameInto(copy_.Handle(), target.folder.Handle(), name.CString(), false);
}

bool Replacement::Commit() { return !copying_ || platform::KeepOnClose(copy_.Handle()); }

// No attempt while a process that runs the program's file lives: its end is waited for, using no
// processor time, and the rename follows at once. What holds the file otherwise (a scanner, an
// indexer, a process this user may not look at) gets attempts at a pace.
Wait Replacement::WaitToPutInPlaceOf(const Target& target, platform::ProcessHandle caller) {
  const uint64_t start = platform::Milliseconds();
  // Through a hand-over, the process that heard "ready" ends first.
  if (caller != nullptr && !WaitForProcessesToEnd(&caller, 1, start, kWaitLimitMs)) return Wait::kBoundPassed;
  // A failure's reason is looked into once per error code, not at every attempt.
  bool classified = false;
  uint32_t classifiedError = 0;
  // The processes that run the program's file are looked for at the first failure (by hand, the old
  // version most likely still runs), and again now and then while the file stays held.
  uint64_t lookAt = 0;
  uint64_t spinUntil = platform::Milliseconds() + kSpinMs;
  uint32_t pause = 0;
  for (;;) {
    DrainMessageQueue(start, kWaitLimitMs);
    if (platform::RenameInto(copying_ ? copy_.Handle() : newFile_.Handle(), target.folder.Handle(), TargetName(target),
                             true)) {
      return Wait::kPutInPlace;
    }
    const uint32_t error = platform::LastError();
    if (!classified || error != classifiedError) {
      ParameterText text;
      switch (WaitingCanHelp(error, FetchTarget(target, text))) {
        case Replaceable::kByWaiting: break;
        case Replaceable::kReadOnly: return Wait::kReadOnly;
        case Replaceable::kNotByThisUser:
        case Replaceable::kNever: return Wait::kHopeless;
      }
      classified = true;
      classifiedError = error;
    }
    const uint64_t now = platform::Milliseconds();
    if (now - start >= kWaitLimitMs) return Wait::kBoundPassed;
    if (now >= lookAt) {
      lookAt = now + kLookAgainMs;
      platform::ProcessHandle running[kMostProcessesWaitedFor];
      ParameterText text;
      const int32_t found = platform::OpenProcessesRunning(FetchTarget(target, text), running, kMostProcessesWaitedFor);
      if (found > 0) {
        if (!WaitForProcessesToEnd(running, static_cast<uint32_t>(found), start, kWaitLimitMs)) return Wait::kBoundPassed;
        spinUntil = platform::Milliseconds() + kSpinMs;
        if (lookAt < spinUntil) lookAt = spinUntil;
        pause = 0;
        continue;
      }
    }
    if (now < spinUntil) continue;
    pause = pause == 0 ? 1 : pause * 2 < kPaceMs ? pause * 2 : kPaceMs;
    platform::Pause(pause);
  }
}

void Replacement::LetGoOfTheProgram() {
  copy_.Close();
  if (!copying_) newFile_.Close();
}

void Replacement::RemoveStaged() {
  if (copying_ && onDisk_) {
    // A read-only file would refuse to go.
    platform::ClearReadOnly(newFile_.Handle());
    platform::DeleteOnClose(newFile_.Handle());
  }
  newFile_.Close();
}

void Replacement::DiscardCopy() {
  if (!copy_.IsOpen()) return;
  platform::DeleteOnClose(copy_.Handle());
  copy_.Close();
}
