// The update sequence: checks before anything is touched, wait, copy, flush, clean-up, launch.
#include "main/update_sequence.h"

#include <cstdint>
#include <cstring>

#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"
#include "main/target_lock.h"
#include "platform/platform.h"

namespace {

bool IsHopelessError(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ||
         error == platform::kErrorInvalidName || error == platform::kErrorFilenameTooLong;
}

// After a failed deletion: false when no amount of waiting will make the target deletable.
bool WaitingCanHelp(uint32_t deletionError, const char* target) {
  if (IsHopelessError(deletionError)) return false;
  const uint32_t attributes = platform::FileAttributes(target);
  if (attributes == platform::kInvalidAttributes) return !IsHopelessError(platform::LastError());
  if ((attributes & (platform::kAttributeDirectory | platform::kAttributeReadOnly)) != 0) return false;
  if (deletionError != platform::kErrorAccessDenied) return true;
  // A running program's file opens for deletion; only deleting it is refused. Refused here as
  // well, the user has no right to delete it, and that does not change by waiting.
  HeldFile forDeletion;
  return forDeletion.Open(target, platform::OpenFor::kDeletion) ||
         platform::LastError() != platform::kErrorAccessDenied;
}

bool BoundPassed(uint64_t start, uint32_t limitMs) { return platform::Milliseconds() - start >= limitMs; }

// Messages are taken off and dispatched whatever they are; a quit message does not end the wait.
// Under a flood the queue never empties, so the clock is read every so many messages: past the
// bound, the drain gives way to one more attempt. An empty queue costs one peek, as before.
void DrainMessageQueue(uint64_t start) {
  for (uint32_t taken = 1; platform::PeekMessageRemove(); ++taken) {
    platform::TranslateMessageRecord();
    platform::DispatchMessageRecord();
    if (taken % kMessagesBetweenClockReads == 0 && BoundPassed(start, kWaitLimitMs)) return;
  }
}

enum class Wait { kTargetGone, kHopeless, kDeletionPending };

// A deletion that was accepted is only pending while another process holds the file (with
// delete sharing): the name, and the file, stay until it lets go. A copy onto that name would be
// lost with it, so the wait goes on, within the same bound, until the name is gone.
Wait WaitUntilNameGone(const char* target, uint64_t start) {
  while (!platform::NameIsGone(target)) {
    if (BoundPassed(start, kWaitLimitMs)) return Wait::kDeletionPending;
    DrainMessageQueue(start);
  }
  return Wait::kTargetGone;
}

// Busy-waits until the target has been deleted and its name is gone: the old program is gone
// the moment it can be. Gives up when waiting cannot help, or the bound has passed.
Wait WaitUntilTargetGone(const Target& target) {
  ParameterText text;
  const uint64_t start = platform::Milliseconds();
  // A failure reason is looked into once, not at every attempt, to keep the attempts fast.
  bool classified = false;
  uint32_t classifiedError = 0;
  for (;;) {
    DrainMessageQueue(start);
    const char* path = FetchTarget(target, text);
    if (platform::DeleteFileAt(path)) return WaitUntilNameGone(path, start);

    const uint32_t error = platform::LastError();
    if (!classified || error != classifiedError) {
      if (!WaitingCanHelp(error, path)) return Wait::kHopeless;
      classified = true;
      classifiedError = error;
    }
    if (BoundPassed(start, kWaitLimitMs)) return Wait::kHopeless;
  }
}

enum class Attempt { kDone, kTryAgain, kHopeless };

// Makes attempts until one is done or hopeless, or `limitMs` have passed since `start`, pausing
// in between.
template <typename MakeAttempt>
bool Retry(uint64_t start, uint32_t limitMs, MakeAttempt makeAttempt) {
  for (;;) {
    const Attempt attempt = makeAttempt();
    if (attempt != Attempt::kTryAgain) return attempt == Attempt::kDone;
    if (BoundPassed(start, limitMs)) return false;
    platform::Pause(kRetryPauseMs);
  }
}

// The copy creates a file of its own: a name found at the target's path (planted there since
// the deletion, perhaps a link to another file) is never written through. Its name is removed
// instead, which leaves a linked file's other names as they were, as is what a copy that failed
// part-way left (a full disk). A freshly written file is often held a moment by a scanner.
bool CopyNewFileOverTarget(const Target& target, uint64_t start) {
  return Retry(start, kCopyLimitMs, [&target] {
    ParameterText newFile;
    ParameterText text;
    const char* path = FetchTarget(target, text);
    if (platform::CopyToNewFile(Fetch(kNewFileIndex, newFile), path)) return Attempt::kDone;
    platform::DeleteFileAt(path);
    return Attempt::kTryAgain;
  });
}

// The copy carries the new file's attributes over; a read-only program could never be updated
// again (nor flushed), and a read-only new file could not be removed. False when the file may
// still be read-only.
bool ClearReadOnly(const char* path) {
  const uint32_t attributes = platform::FileAttributes(path);
  if (attributes == platform::kInvalidAttributes) return false;
  if ((attributes & platform::kAttributeReadOnly) == 0) return true;
  return platform::SetFileAttributesAt(path, attributes & ~platform::kAttributeReadOnly);
}

// The copy's data reach the disk before the new file, the other whole copy, goes: a power cut
// in the seconds after a copy can leave a file of the right size full of zeros. A scanner that
// holds the fresh file without write sharing is waited out within the copy's bound, and so is a
// read-only attribute that would not clear at once.
bool FlushTarget(const Target& target, uint64_t start) {
  return Retry(start, kCopyLimitMs, [&target] {
    ParameterText text;
    const char* path = FetchTarget(target, text);
    const bool writable = ClearReadOnly(path);
    HeldFile file;
    if (!file.Open(path, platform::OpenFor::kFlushing)) {
      const uint32_t error = platform::LastError();
      const bool passing = error == platform::kErrorSharingViolation || (error == platform::kErrorAccessDenied && !writable);
      return passing ? Attempt::kTryAgain : Attempt::kHopeless;
    }
    return platform::FlushFile(file.Handle()) ? Attempt::kDone : Attempt::kHopeless;
  });
}

void DeleteNewFile() {
  ParameterText newFile;
  ClearReadOnly(Fetch(kNewFileIndex, newFile));
  // A new file that stays behind costs only disk space; the update itself has succeeded.
  platform::DeleteFileAt(newFile.CString());
}

// The target is named as the program file itself, so no search runs a look-alike such as
// C:\Program.exe, and its command line is the path in quotes, so the program sees one argument.
// A scanner may hold the fresh copy a moment; other refusals are final.
bool StartTarget(const Target& target) {
  return Retry(platform::Milliseconds(), kStartLimitMs, [&target] {
    ParameterText text;
    const char* path = FetchTarget(target, text);
    const int32_t length = static_cast<int32_t>(std::strlen(path));
    ParameterText commandLine;
    char* quoted = commandLine.SetLength(length + 2);
    quoted[0] = '"';
    std::memcpy(quoted + 1, path, static_cast<size_t>(length));
    quoted[length + 1] = '"';
    if (platform::StartProgram(path, quoted)) return Attempt::kDone;
    const uint32_t error = platform::LastError();
    return error == platform::kErrorSharingViolation || error == platform::kErrorAccessDenied ? Attempt::kTryAgain
                                                                                               : Attempt::kHopeless;
  });
}

}  // namespace

ExitCode RunUpdateSequence() {
  if (!CommandLineIsExact()) return kExitCommandLineNotExact;
  if (CountParameters() != 2) return kExitWrongParameterCount;
  if (!TakeTargetLock()) return kExitAnotherFinisher;
  Target target;
  NameTargetByItsLongForm(target);
  // Held until it has been copied, so that nobody can take it away while the target is deleted.
  HeldFile newFile;
  platform::FileFacts newFacts = {};
  if (!HoldNewFile(newFile, &newFacts)) return kExitNewFileUnusable;
  const platform::FileFacts targetFacts = LookAtTarget(target);
  if (NamesOneFileTwice(target, newFacts.identity, targetFacts.identity)) return kExitSameFile;
  if (!TargetVolumeHasRoom(target, newFacts.size, targetFacts)) return kExitNoRoom;
  switch (WaitUntilTargetGone(target)) {
    case Wait::kHopeless: return kExitWaitGivenUp;
    case Wait::kDeletionPending: return kExitCopyFailed;  // it goes when its holder lets go; the new file is kept
    case Wait::kTargetGone: break;
  }

  const uint64_t copyStart = platform::Milliseconds();
  if (!CopyNewFileOverTarget(target, copyStart)) return kExitCopyFailed;  // the new file is kept, nothing started
  // Unflushed, the copy may not survive a power cut: the new file then stays as the other copy.
  const bool onDisk = FlushTarget(target, copyStart);
  newFile.Close();
  if (onDisk) DeleteNewFile();
  if (!StartTarget(target)) return kExitLaunchFailed;
  return onDisk ? kExitUpdated : kExitNotFlushed;
}
