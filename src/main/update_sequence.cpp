// The update sequence: checks before anything is touched, the new version readied beside the program, the wait that swaps them, the launch.
#include "main/update_sequence.h"

#include <cstdint>
#include <cstring>

#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"
#include "main/publisher.h"
#include "main/replacement.h"
#include "main/retry.h"
#include "main/target_lock.h"
#include "platform/platform.h"

namespace {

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

// Busy-waits until the replacement has taken the target's place: the old program's file can be
// replaced the moment the old program has gone, and not before. Gives up when waiting cannot
// help, or the bound has passed.
bool WaitToPutInPlace(const Target& target, Replacement& replacement) {
  ParameterText text;
  const uint64_t start = platform::Milliseconds();
  // A failure reason is looked into once, not at every attempt, to keep the attempts fast.
  bool classified = false;
  uint32_t classifiedError = 0;
  for (;;) {
    DrainMessageQueue(start);
    const char* path = FetchTarget(target, text);
    if (replacement.PutInPlaceOf(path)) return true;

    const uint32_t error = platform::LastError();
    if (!classified || error != classifiedError) {
      if (!WaitingCanHelp(error, path)) return false;
      classified = true;
      classifiedError = error;
    }
    if (BoundPassed(start, kWaitLimitMs)) return false;
  }
}

// The target is named as the program file itself, so no search runs a look-alike such as
// C:\Program.exe, and its command line is the path in quotes, so the program sees one argument.
// A scanner may hold the fresh file a moment; other refusals are final.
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
  Target target;
  NameTargetByItsLongForm(target);
  if (!TakeTargetLock(target)) return kExitAnotherFinisher;
  // Held to the end, so that nobody can change, rename or delete it once it has been checked.
  HeldFile newFile;
  platform::FileFacts newFacts = {};
  const Staging staging = HoldNewFile(target, newFile, &newFacts);
  if (staging == Staging::kUnusable) return kExitNewFileUnusable;
  if (NamesOneFileTwice(target, newFacts.identity, TargetIdentity(target))) return kExitSameFile;
  if (!SignedByTheProgramsPublisher(target, newFile)) return kExitOtherPublisher;
  if (staging == Staging::kElsewhere && !TargetVolumeHasRoom(target, newFacts.size)) return kExitNoRoom;
  if (!TargetCanBeReplaced(target)) return kExitWaitGivenUp;

  Replacement replacement(newFile, staging);
  if (!replacement.MakeReady(target)) return kExitNotReadied;
  if (!WaitToPutInPlace(target, replacement)) return kExitWaitGivenUp;
  replacement.Finish();
  if (!StartTarget(target)) return kExitLaunchFailed;
  return replacement.OnDisk() ? kExitUpdated : kExitNotFlushed;
}
