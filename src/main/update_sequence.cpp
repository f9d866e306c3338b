// The update sequence: the checks, the new version readied beside the program, the wait that swaps them, the start.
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
// C:\Program.exe, and its command line is the path in quotes, so the program sees one argument;
// `outcome`, what this run ends with, goes in its environment. A scanner may hold the fresh file
// a moment; other refusals are final.
bool StartTarget(const Target& target, ExitCode outcome) {
  return Retry(platform::Milliseconds(), kStartLimitMs, [&target, outcome] {
    ParameterText text;
    const char* path = FetchTarget(target, text);
    const int32_t length = static_cast<int32_t>(std::strlen(path));
    ParameterText commandLine;
    char* quoted = commandLine.SetLength(length + 2);
    quoted[0] = '"';
    std::memcpy(quoted + 1, path, static_cast<size_t>(length));
    quoted[length + 1] = '"';
    if (platform::StartProgram(path, quoted, static_cast<uint32_t>(outcome))) return Attempt::kDone;
    const uint32_t error = platform::LastError();
    return error == platform::kErrorSharingViolation || error == platform::kErrorAccessDenied ? Attempt::kTryAgain
                                                                                               : Attempt::kHopeless;
  });
}

// A refusal before the wait leaves the old program whole and untouched: the user, who asked for
// the update, gets it back, told why, instead of no program at all. Most refusals come while the
// old version is still ending, so it is started only once its file shows it has ended, within
// the wait's bound: never a second instance beside a running one, nor one whose state cannot be
// told.
ExitCode StartAgainAfter(ExitCode refusal, const Target& target, HeldFile& newFile) {
  newFile.Close();
  ParameterText text;
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    DrainMessageQueue(start);
    if (platform::ProgramFileIsIdle(FetchTarget(target, text))) break;
    if (platform::LastError() != platform::kErrorSharingViolation || BoundPassed(start, kWaitLimitMs)) return refusal;
  }
  StartTarget(target, refusal);
  return refusal;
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
  if (staging == Staging::kUnusable) return StartAgainAfter(kExitNewFileUnusable, target, newFile);
  switch (NameTwoFiles(target, newFacts.identity, TargetIdentity(target))) {
    case Naming::kThisProgramTwice: return kExitSameFile;
    case Naming::kOneFile: return StartAgainAfter(kExitSameFile, target, newFile);
    case Naming::kTwoFiles: break;
  }
  if (!SignedByTheProgramsPublisher(target, newFile)) return StartAgainAfter(kExitOtherPublisher, target, newFile);
  if (staging == Staging::kElsewhere && !TargetVolumeHasRoom(target, newFacts.size)) {
    return StartAgainAfter(kExitNoRoom, target, newFile);
  }
  if (!TargetCanBeReplaced(target)) return kExitWaitGivenUp;

  Replacement replacement(newFile, staging);
  if (!replacement.MakeReady(target)) return StartAgainAfter(kExitNotReadied, target, newFile);
  if (!WaitToPutInPlace(target, replacement)) return kExitWaitGivenUp;
  replacement.Finish();
  const ExitCode outcome = replacement.OnDisk() ? kExitUpdated : kExitNotFlushed;
  return StartTarget(target, outcome) ? outcome : kExitLaunchFailed;
}
