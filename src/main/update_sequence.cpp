// The update sequence: the checks, the new version readied beside the program, the wait that swaps them, the start.
#include "main/update_sequence.h"

#include <cstdint>
#include <cstring>

#include "main/first_start.h"
#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"
#include "main/publisher.h"
#include "main/replacement.h"
#include "main/retry.h"
#include "main/target_lock.h"
#include "main/undo.h"
#include "platform/platform.h"

namespace {

// Messages are taken off and dispatched whatever they are; a quit message does not end the wait.
// Under a flood the queue never empties, so the clock is read every so many messages: past the
// wait's bound, the drain gives way to one more look. An empty queue costs one peek.
void DrainMessageQueue(uint64_t start, uint32_t limitMs = kWaitLimitMs) {
  for (uint32_t taken = 1; platform::PeekMessageRemove(); ++taken) {
    platform::TranslateMessageRecord();
    platform::DispatchMessageRecord();
    if (taken % kMessagesBetweenClockReads == 0 && BoundPassed(start, limitMs)) return;
  }
}

// How the wait for the old program to let go of the target ended.
enum class Wait { kPutInPlace, kReadOnly, kHopeless, kBoundPassed };

// Busy-waits until the replacement has taken the target's place: the old program's file can be
// replaced the moment the old program has gone, and not before. Gives up when waiting cannot
// help, or the bound has passed. An attempt is the rename alone: the target's folder and name
// were settled before the wait.
Wait WaitToPutInPlace(const Target& target, Replacement& replacement) {
  const uint64_t start = platform::Milliseconds();
  // A failure reason is looked into once, not at every attempt, to keep the attempts fast.
  bool classified = false;
  uint32_t classifiedError = 0;
  for (;;) {
    DrainMessageQueue(start);
    if (replacement.PutInPlaceOf(target)) return Wait::kPutInPlace;

    const uint32_t error = platform::LastError();
    if (!classified || error != classifiedError) {
      ParameterText text;
      switch (WaitingCanHelp(error, FetchTarget(target, text))) {
        case Replaceable::kByWaiting: break;
        case Replaceable::kReadOnly: return Wait::kReadOnly;
        case Replaceable::kNever: return Wait::kHopeless;
      }
      classified = true;
      classifiedError = error;
    }
    if (BoundPassed(start, kWaitLimitMs)) return Wait::kBoundPassed;
  }
}

// Whether the target's path still names `expected`, the file this run put there or checked:
// a link in the path pointed elsewhere meanwhile would start another folder's program. An
// identity all zero (some file systems have none) tells nothing.
bool TargetIsStill(const Target& target, const platform::FileIdentity& expected) {
  if (!IsKnown(expected)) return true;
  ParameterText text;
  HeldFile file;
  return file.Open(FetchTarget(target, text), platform::OpenFor::kLooking) && IsTheFile(file, expected);
}

// How a start of the target went.
enum class Start {
  kStarted,
  kRefused,     // the system would not start the file (not for this machine, not a program, held)
  kNotTheFile,  // the target's path names another file than the one expected, or cannot be looked at
};

// The program's command line: its path in quotes, so that the program sees it as one argument,
// then a blank and the hand-over's restart arguments, character for character, if there are any.
void RestartCommandLine(const char* path, ParameterText& commandLine) {
  ParameterText arguments;
  FetchRestartArguments(arguments);
  const int32_t length = static_cast<int32_t>(std::strlen(path));
  char* line = commandLine.SetLength(length + 2 + (arguments.Empty() ? 0 : 1 + arguments.Length()));
  line[0] = '"';
  std::memcpy(line + 1, path, static_cast<size_t>(length));
  line[length + 1] = '"';
  if (arguments.Empty()) return;
  line[length + 2] = ' ';
  std::memcpy(line + length + 3, arguments.CString(), static_cast<size_t>(arguments.Length()));
}

// The target is named as the program file itself, so no search runs a look-alike such as
// C:\Program.exe; `outcome`, what this run ends with, goes in its environment. It runs in the
// folder the hand-over's caller was in (this process's current folder), or in its own folder
// when that one is gone. Only the file `expected` is started. A scanner may hold the fresh file a
// moment; other refusals are final. `process`, when given, receives the started process.
Start StartTarget(const Target& target, ExitCode outcome, const platform::FileIdentity& expected,
                  platform::ProcessHandle* process = nullptr) {
  Start start = Start::kNotTheFile;
  Retry(platform::Milliseconds(), kStartLimitMs, [&target, outcome, &expected, process, &start] {
    if (!TargetIsStill(target, expected)) {
      start = Start::kNotTheFile;
      return Attempt::kHopeless;
    }
    ParameterText text;
    const char* path = FetchTarget(target, text);
    ParameterText commandLine;
    RestartCommandLine(path, commandLine);
    ParameterText ownFolder;
    if (!platform::CurrentFolderExists()) TargetFolder(target, ownFolder);
    start = platform::StartProgram(path, commandLine.Bytes(), ownFolder.Empty() ? nullptr : ownFolder.CString(),
                                   static_cast<uint32_t>(outcome), process)
                ? Start::kStarted
                : Start::kRefused;
    if (start == Start::kStarted) return Attempt::kDone;
    const uint32_t error = platform::LastError();
    return error == platform::kErrorSharingViolation || error == platform::kErrorAccessDenied ? Attempt::kTryAgain
                                                                                               : Attempt::kHopeless;
  });
  return start;
}

// A refusal that leaves the old program whole and untouched: the user, who asked for the update,
// gets it back, told why, instead of no program at all. Most refusals come while the old version
// is still ending, so it is started only once no process runs from its file, looked for within
// `limitMs`: never a second instance beside a running one, nor one whose state cannot be told,
// and only the file that was checked. The new file is let go first.
ExitCode StartAgainAfter(ExitCode refusal, const Target& target, HeldFile& newFile,
                         const platform::FileIdentity& checked, uint32_t limitMs = kWaitLimitMs) {
  newFile.Close();
  ParameterText text;
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    DrainMessageQueue(start, limitMs);
    const platform::Running running = platform::ProgramRunningFrom(FetchTarget(target, text));
    if (running == platform::Running::kNo) break;
    if (running == platform::Running::kUnknown || BoundPassed(start, limitMs)) return refusal;
    platform::Pause(kLookPauseMs);
  }
  StartTarget(target, refusal, checked);
  return refusal;
}

// Whether the new version failed at its first start: it ended by itself within the bound with a
// status that means it could not live through it (the loader gave up, a fault, a fail-fast
// stop), or it did not. Any other exit, at any moment, is a program's own (one that passes its
// work to a running instance ends at once, a user may end it with Ctrl+C), and one still running
// at the bound has started. Messages are handled as they come; the wait itself takes no
// processor time.
bool FailedAtItsFirstStart(platform::ProcessHandle process) {
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    const uint64_t elapsed = platform::Milliseconds() - start;
    if (elapsed >= kWatchLimitMs) return false;
    switch (platform::WaitForProcessOrMessage(process, static_cast<uint32_t>(kWatchLimitMs - elapsed))) {
      case platform::Waited::kMessage: DrainMessageQueue(start, kWatchLimitMs); break;
      case platform::Waited::kEnded: {
        uint32_t code = 0;
        return platform::ProcessExitCode(process, &code) && CouldNotLiveThroughItsStart(code);
      }
      case platform::Waited::kTimedOut:
      case platform::Waited::kFailed: return false;  // what cannot be told is not undone
    }
  }
}

// The new version is started and watched through its first start, the lock kept: no other
// finisher is at work on the program meanwhile, but for the new version's own hand-over of the
// next update, which waits for the watch to end. One that cannot be started at all, or fails at
// its first start, is undone: the kept old version renamed back over it, and started, told so.
// Only while the program's file is still the one put there.
ExitCode StartAndWatch(const Target& target, ExitCode outcome, const platform::FileIdentity& putInPlace,
                       const platform::FileIdentity& checked, KeptVersion& kept) {
  platform::ProcessHandle process = nullptr;
  const Start start = StartTarget(target, outcome, putInPlace, &process);
  if (start == Start::kNotTheFile) return kExitLaunchFailed;
  if (start == Start::kStarted) {
    AdmitHandOverFrom(target, process);
    const bool failed = FailedAtItsFirstStart(process);
    platform::CloseProcess(process);
    if (!failed) return outcome;
  }
  if (!TargetIsStill(target, putInPlace) || !kept.PutBack(target)) {
    return start == Start::kStarted ? outcome : kExitLaunchFailed;
  }
  StartTarget(target, kExitUndone, checked);
  return kExitUndone;
}

// Made ready, the old version kept, waited for and put in place; then the new version is started.
ExitCode ReplaceAndStart(const Target& target, HeldFile& newFile, Staging staging,
                         const platform::FileIdentity& checked) {
  Replacement replacement(newFile, staging);
  if (!replacement.MakeReady(target)) {
    replacement.DiscardCopy();
    return StartAgainAfter(kExitNotReadied, target, newFile, checked);
  }
  KeptVersion kept;
  kept.Keep(target, checked);
  const Wait wait = WaitToPutInPlace(target, replacement);
  if (wait != Wait::kPutInPlace) {
    kept.Drop(target);
    replacement.DiscardCopy();
    switch (wait) {
      case Wait::kReadOnly: return StartAgainAfter(kExitProgramReadOnly, target, newFile, checked);
      // Still held past the bound, by the old version or by a reader that never lets go: the
      // file is whole and untouched, so the old version comes back if it no longer runs.
      case Wait::kBoundPassed: return StartAgainAfter(kExitWaitGivenUp, target, newFile, checked, 0);
      default: return kExitWaitGivenUp;
    }
  }
  const bool undoable = kept.Hold(target, checked);
  replacement.Finish();
  const ExitCode outcome = replacement.OnDisk() ? kExitUpdated : kExitNotFlushed;
  if (undoable) return StartAndWatch(target, outcome, replacement.Identity(), checked, kept);
  return StartTarget(target, outcome, replacement.Identity()) == Start::kStarted ? outcome : kExitLaunchFailed;
}

}  // namespace

ExitCode RunUpdateSequence() {
  if (!CommandLineIsExact() || !RestartArgumentsAreExact()) return kExitCommandLineNotExact;
  if (CountParameters() != 2) return kExitWrongParameterCount;
  Target target;
  NameTargetByItsLongForm(target);
  const TargetLock lock(target);
  if (!lock.Taken()) return kExitAnotherFinisher;
  HoldTargetFolder(target);
  const platform::FileIdentity checked = TargetIdentity(target);
  ClearKeptLeftovers(target);
  // Held to the end, so that nobody can change, rename or delete it once it has been checked.
  HeldFile newFile;
  platform::FileFacts newFacts = {};
  const Staging staging = HoldNewFile(target, newFile, &newFacts);
  // A stop between the swap and the start leaves no staged file: the program may well be the
  // update already, and is started as it is.
  if (staging == Staging::kMissing) return StartAgainAfter(kExitNothingToHandOver, target, newFile, checked);
  if (staging == Staging::kUnusable) return StartAgainAfter(kExitNewFileUnusable, target, newFile, checked);
  switch (NameTwoFiles(target, newFacts.identity, checked)) {
    case Naming::kThisProgramTwice: return kExitSameFile;
    case Naming::kOneFile: return StartAgainAfter(kExitSameFile, target, newFile, checked);
    case Naming::kTwoFiles: break;
  }
  switch (TargetCanBeReplaced(target)) {
    case Replaceable::kByWaiting: break;
    case Replaceable::kReadOnly: return StartAgainAfter(kExitProgramReadOnly, target, newFile, checked);
    case Replaceable::kNever: return kExitWaitGivenUp;
  }
  if (!SignedByTheProgramsPublisher(target, newFile)) {
    return StartAgainAfter(kExitOtherPublisher, target, newFile, checked);
  }
  if (staging == Staging::kElsewhere && !TargetVolumeHasRoom(target, newFacts.size)) {
    return StartAgainAfter(kExitNoRoom, target, newFile, checked);
  }
  return ReplaceAndStart(target, newFile, staging, checked);
}
