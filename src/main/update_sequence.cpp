// The update sequence: the checks, the new version readied beside the program, the verdict, the wait that swaps them, the start.
#include "main/update_sequence.h"

#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"
#include "main/publisher.h"
#include "main/refusals.h"
#include "main/replacement.h"
#include "main/start.h"
#include "main/target_lock.h"
#include "main/undo.h"
#include "platform/platform.h"

namespace {

// What one update holds from its checks to its end.
struct Update {
  Target target;
  TargetLock lock;
  // Held to the end, so that nobody can change, rename or delete it once it has been checked.
  HeldFile newFile;
  platform::FileFacts newFacts = {};
  Staging staging = Staging::kMissing;
  platform::FileIdentity checked = {};  // the program's file, as it was before anything was touched
  // All the start needs is made before anything is touched: nothing is left between the old
  // program's end and the new one's start but the rename.
  Restart restart;
  // The hand-over's caller, which heard "ready": its end is waited for (null: started by hand).
  platform::ProcessHandle caller = nullptr;
};

// Every check, in order, before anything is touched: the first refusal, or none.
const Refusal* Check(Update& update) {
  if (!CommandLineIsExact()) return &kRefusedSpelling;
  if (CountParameters() != 2) return &kRefusedParameterCount;
  Target& target = update.target;
  NameTargetByItsLongForm(target);
  if (!MakeRestart(target, update.restart)) return &kRefusedArguments;
  if (const Refusal* refusal = update.lock.Take(target)) return refusal;
  HoldTargetFolder(target);
  update.checked = TargetIdentity(target);
  ClearKeptLeftovers(target);
  update.staging = HoldNewFile(target, update.newFile, &update.newFacts);
  switch (update.staging) {
    // A stop between the swap and the start leaves no staged file: the program may well be the
    // update already, and is started as it is.
    case Staging::kMissing: return &kRefusedNothingStaged;
    case Staging::kUnreadable: return &kRefusedUnreadable;
    case Staging::kNotWhole: return &kRefusedNotWhole;
    case Staging::kBesideTarget:
    case Staging::kElsewhere: break;
  }
  switch (NameTwoFiles(target, update.newFacts.identity, update.checked)) {
    case Naming::kThisProgramTwice: return &kRefusedTargetIsThisFinisher;
    case Naming::kThisProgram: return &kRefusedThisFinisher;
    case Naming::kOneFile: return &kRefusedTheProgramItself;
    case Naming::kTwoFiles: break;
  }
  switch (TargetCanBeReplaced(target)) {
    case Replaceable::kByWaiting: break;
    case Replaceable::kReadOnly: return &kRefusedReadOnly;
    case Replaceable::kNever: return &kRefusedNeverReplaceable;
  }
  // A program that stages its download afresh at every start would hand over its own bytes
  // again once updated; it is told so while it runs. By hand, the update goes on as ever: the
  // same two paths handed over again after a stop complete the update they belong to.
  if (platform::CallerListens() && HoldsTheTargetsBytes(target, update.newFile)) return &kRefusedSameBytes;
  if (!SignedByTheProgramsPublisher(target, update.newFile)) return &kRefusedOtherPublisher;
  if (update.staging == Staging::kElsewhere && !TargetVolumeHasRoom(target, update.newFacts.size)) {
    return &kRefusedNoRoom;
  }
  return nullptr;
}

// A refusal before the wait touches nothing. A hand-over that waits for the verdict is told,
// and its program runs on; with nobody told, the old version is started again once it has ended
// where the refusal left it as it was, as the user asked for the program.
ExitCode Refuse(const Refusal& refusal, Update& update) {
  if (platform::CallerListens()) {
    platform::TellCaller(refusal.callerError);
    return refusal.exitCode;
  }
  if (!refusal.startsAgain) return refusal.exitCode;
  return StartAgainAfter(refusal.exitCode, update.target, update.restart, update.newFile, update.checked);
}

// The same, once something was made beside the program: it goes first.
ExitCode RefuseOnceReady(const Refusal& refusal, Update& update, Replacement& replacement, KeptVersion& kept) {
  replacement.DiscardCopy();
  kept.Drop(update.target);
  return Refuse(refusal, update);
}

// All before the wait is done: the lock taken by an admitted hand-over, the copy kept, and a
// hand-over that waits for the verdict told "ready", its caller, opened first to be waited for, to
// end now. The verdict is one decision, which that hand-over may have taken first by giving up:
// what was made goes then. False, with the exit code in `ended`, when the update ends here.
bool TellReady(Update& update, Replacement& replacement, KeptVersion& kept, ExitCode* ended) {
  const Refusal* refusal = update.lock.TakeOnceReady(update.target);
  if (refusal == nullptr && !replacement.Commit()) refusal = &kRefusedNoCopy;
  if (refusal != nullptr) {
    *ended = RefuseOnceReady(*refusal, update, replacement, kept);
    return false;
  }
  if (!platform::CallerListens()) return true;
  update.caller = platform::OpenCaller();
  if (platform::TellCaller(0)) return true;
  if (update.caller != nullptr) platform::CloseProcess(update.caller);
  replacement.DiscardCopy();
  kept.Drop(update.target);
  *ended = kExitHandOverGaveUp;
  return false;
}

// The old program has ended, or not let go within the bound, without the swap. Nothing of the
// update is left, and the old version comes back where it can.
ExitCode GiveUp(Wait wait, Update& update) {
  switch (wait) {
    case Wait::kReadOnly:
      return StartAgainAfter(kExitProgramReadOnly, update.target, update.restart, update.newFile, update.checked);
    // Still held past the bound, by the old version or by a reader that never lets go: the file
    // is whole and untouched, so the old version comes back if it no longer runs.
    case Wait::kBoundPassed:
      return StartAgainAfter(kExitWaitGivenUp, update.target, update.restart, update.newFile, update.checked, 0);
    default: return kExitWaitGivenUp;
  }
}

}  // namespace

ExitCode RunUpdateSequence() {
  Update update;
  if (const Refusal* refusal = Check(update)) return Refuse(*refusal, update);
  const Target& target = update.target;
  Replacement replacement(update.newFile, update.staging);
  if (!replacement.MakeReady(target)) return Refuse(kRefusedNoCopy, update);
  KeptVersion kept;
  kept.Keep(target, update.checked);
  const ExitCode outcome = replacement.OnDisk() ? kExitUpdated : kExitNotFlushed;
  platform::PrepareStart(static_cast<uint32_t>(outcome));
  if (ExitCode ended; !TellReady(update, replacement, kept, &ended)) return ended;
  const Wait wait = replacement.WaitToPutInPlaceOf(target, update.caller);
  if (wait != Wait::kPutInPlace) {
    kept.Drop(target);
    replacement.DiscardCopy();
    return GiveUp(wait, update);
  }
  replacement.LetGoOfTheProgram();
  // The old version, kept, goes with this process from here on, whatever ends it.
  const bool undoable = kept.Hold(target, update.checked);
  platform::ProcessHandle process = nullptr;
  const Start start = StartTarget(target, update.restart, outcome, replacement.Identity(), &process);
  replacement.RemoveStaged();
  return WatchFirstStart(start, process, target, update.restart, outcome, replacement.Identity(), update.checked,
                         undoable ? &kept : nullptr);
}
