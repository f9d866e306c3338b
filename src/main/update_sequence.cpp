// The update sequence: the checks, the new version readied beside the program, the verdict, the wait that swaps them, the start.
#include "main/update_sequence.h"

#include "main/elevation.h"
#include "main/publisher.h"
#include "main/update.h"

const Refusal* Check(Update& update) {
  if (!CommandLineIsExact()) return &kRefusedSpelling;
  if (!TakeParameters(update)) return &kRefusedParameterCount;
  Target& target = update.target;
  NameTargetByItsLongForm(target);
  if (!MakeRestart(target, update.restart)) return &kRefusedArguments;
  // The elevated part works under the lock its user part holds.
  if (update.part != Part::kElevatedPart) {
    if (const Refusal* refusal = update.lock.Take(target)) return refusal;
  }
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
    case Replaceable::kNotByThisUser:
      if (!ElevationAsked(update)) return &kRefusedNeverReplaceable;
      update.part = Part::kUserPart;
      break;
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
  if (update.part != Part::kWhole && !MayBeElevated(update)) return &kRefusedNeverReplaceable;
  return nullptr;
}

ExitCode Refuse(const Refusal& refusal, Update& update) {
  if (platform::CallerListens()) {
    platform::TellCaller(refusal.callerError);
    return refusal.exitCode;
  }
  if (!refusal.startsAgain) return refusal.exitCode;
  return StartAgainAfter(refusal.exitCode, update.target, update.restart, update.newFile, update.checked);
}

namespace {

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

}  // namespace

// The elevated part starts nothing: its user part does, told how the wait ended.
ExitCode GiveUp(Wait wait, Update& update) {
  if (update.part == Part::kElevatedPart) return TellTheUserPartItGaveUp(wait);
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

ExitCode RunUpdateSequence() {
  Update update;
  if (const Refusal* refusal = Check(update)) return Refuse(*refusal, update);
  if (update.part == Part::kUserPart) return UpdateThroughTheElevatedPart(update);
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
  if (update.part == Part::kElevatedPart) return HandTheStartOver(update, replacement.Identity(), outcome, undoable ? &kept : nullptr);
  platform::ProcessHandle process = nullptr;
  const Start start = StartTarget(target, update.restart, outcome, replacement.Identity(), &process);
  replacement.RemoveStaged();
  const Undo undo = kept.AsUndo();
  return WatchFirstStart(start, process, target, update.restart, outcome, replacement.Identity(), update.checked,
                         undoable ? &undo : nullptr);
}
