// The update sequence: checks before anything is touched, wait, copy, clean-up, launch.
#include "main/update_sequence.h"

#include <cstdint>
#include <cstring>

#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"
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

// Messages are taken off and dispatched whatever they are; a quit message does not end the wait.
void DrainMessageQueue() {
  while (platform::PeekMessageRemove()) {
    platform::TranslateMessageRecord();
    platform::DispatchMessageRecord();
  }
}

// Busy-waits until the target has been deleted: the old program is gone the moment it can be.
// False when it gave up: waiting cannot help, or the bound has passed.
bool WaitUntilTargetDeleted() {
  ParameterText target;
  const uint64_t start = platform::Milliseconds();
  // A failure reason is looked into once, not at every attempt, to keep the attempts fast.
  bool classified = false;
  uint32_t classifiedError = 0;
  for (;;) {
    DrainMessageQueue();
    if (platform::DeleteFileAt(Fetch(kTargetIndex, target))) return true;

    const uint32_t error = platform::LastError();
    if (!classified || error != classifiedError) {
      if (!WaitingCanHelp(error, target.CString())) return false;
      classified = true;
      classifiedError = error;
    }
    if (platform::Milliseconds() - start >= kWaitLimitMs) return false;
  }
}

enum class Attempt { kDone, kTryAgain, kHopeless };

// Makes attempts until one is done or hopeless, or `limitMs` have passed, pausing in between.
template <typename MakeAttempt>
bool Retry(uint32_t limitMs, MakeAttempt makeAttempt) {
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    const Attempt attempt = makeAttempt();
    if (attempt != Attempt::kTryAgain) return attempt == Attempt::kDone;
    if (platform::Milliseconds() - start >= limitMs) return false;
    platform::Pause(kRetryPauseMs);
  }
}

// The target is gone by now, and a freshly written file is often held a moment by a scanner.
bool CopyNewFileOverTarget() {
  return Retry(kCopyLimitMs, [] {
    ParameterText newFile;
    ParameterText target;
    if (platform::CopyFileOver(Fetch(kNewFileIndex, newFile), Fetch(kTargetIndex, target))) return Attempt::kDone;
    // A copy that failed part-way (a full disk) may have left what it wrote: never a program to
    // start or to leave behind. Nothing else can have put a file there: the lock keeps other
    // finishers out, and the old program is gone.
    platform::DeleteFileAt(target.CString());
    return Attempt::kTryAgain;
  });
}

// The copy carries the new file's attributes over; a read-only program could never be updated
// again, and a read-only new file could not be removed.
void ClearReadOnly(int32_t index) {
  ParameterText path;
  const uint32_t attributes = platform::FileAttributes(Fetch(index, path));
  if (attributes != platform::kInvalidAttributes && (attributes & platform::kAttributeReadOnly) != 0) {
    platform::SetFileAttributesAt(path.CString(), attributes & ~platform::kAttributeReadOnly);
  }
}

void DeleteNewFile() {
  ClearReadOnly(kNewFileIndex);
  ParameterText newFile;
  // A new file that stays behind costs only disk space; the update itself has succeeded.
  platform::DeleteFileAt(Fetch(kNewFileIndex, newFile));
}

// The target is named as the program file itself, so no search runs a look-alike such as
// C:\Program.exe, and its command line is the path in quotes, so the program sees one argument.
// A scanner may hold the fresh copy a moment; other refusals are final.
bool StartTarget() {
  return Retry(kStartLimitMs, [] {
    ParameterText target;
    Fetch(kTargetIndex, target);
    ParameterText commandLine;
    char* quoted = commandLine.SetLength(target.Length() + 2);
    quoted[0] = '"';
    std::memcpy(quoted + 1, target.CString(), static_cast<size_t>(target.Length()));
    quoted[target.Length() + 1] = '"';
    if (platform::StartProgram(target.CString(), quoted)) return Attempt::kDone;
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
  // Held until it has been copied, so that nobody can take it away while the target is deleted.
  HeldFile newFile;
  platform::FileFacts newFacts = {};
  if (!HoldNewFile(newFile, &newFacts)) return kExitNewFileUnusable;
  const platform::FileFacts targetFacts = LookAtTarget();
  if (TargetIsNewFile(newFacts.identity, targetFacts.identity)) return kExitSameFile;
  if (!TargetVolumeHasRoom(newFacts.size, targetFacts.size)) return kExitNoRoom;
  if (!WaitUntilTargetDeleted()) return kExitWaitGivenUp;

  if (!CopyNewFileOverTarget()) return kExitCopyFailed;  // the new file is kept, and nothing is started
  ClearReadOnly(kTargetIndex);
  newFile.Close();
  DeleteNewFile();
  return StartTarget() ? kExitUpdated : kExitLaunchFailed;
}
