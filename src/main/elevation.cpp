// The route through the elevated part: the user part, which starts it and makes every start, and the elevated part's own last steps.
#include "main/elevation.h"

#include "main/message_queue.h"
#include "main/publisher.h"

namespace {

constexpr int32_t kChannelIndex = 3;
constexpr uint32_t kErrorCancelled = 1223;

// The channel's number, in decimal as the user part writes it, and nothing else.
bool ReadNumber(const char* text, uint32_t* number) {
  uint64_t value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*digit - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  *number = static_cast<uint32_t>(value);
  return *text != '\0';
}

// The undo for the watch of the user part: asked of the elevated part, which keeps the old version.
// `asked` is set once it was.
bool AskTheElevatedPartToPutBack(void* asked, const Target&) {
  *static_cast<bool*>(asked) = true;
  platform::TellPartner({platform::Said::kUndo, 0, {}});
  platform::PartnerMessage heard;
  return platform::HearPartner(&heard) && heard.said == platform::Said::kBack;
}

// The staged file outside the program's folder is the user's, and goes with the user's rights once its
// copy in the program's place is on the disk: only the very file that was checked, a link at its
// name opened itself, never followed.
void RemoveStagedFile(const Update& update, ExitCode outcome) {
  if (update.staging != Staging::kElsewhere || outcome != kExitUpdated) return;
  ParameterText path;
  HeldFile staged;
  if (staged.Open(Fetch(kNewFileIndex, path), platform::OpenFor::kLeftover) && IsTheFile(staged, update.newFacts.identity)) {
    platform::ClearReadOnly(staged.Handle());
    platform::DeleteOnClose(staged.Handle());
  }
}

// The elevated part's verdict, told on to the hand-over, whose answer goes back: the verdict is one
// decision, which the hand-over may have taken first by giving up. False, with the exit code in
// `ended`, when the update ends here.
bool TellTheVerdictOn(Update& update, platform::ProcessHandle elevated, ExitCode* ended) {
  platform::PartnerMessage heard;
  if (!platform::HearPartner(&heard) || heard.said != platform::Said::kVerdict) {
    *ended = Refuse(kRefusedElevatedPartEnded, update);
    return false;
  }
  if (heard.code != 0) {
    platform::TellCaller(heard.code);
    platform::TellPartner({platform::Said::kAbandon, 0, {}});
    // Its own exit code, once it has ended, says which refusal it was.
    platform::Waited waited;
    while ((waited = platform::WaitForProcessOrMessage(elevated, kWatchLimitMs)) == platform::Waited::kMessage) {
      DrainMessages(kMessagesBetweenClockReads);
    }
    uint32_t code = kExitWaitGivenUp;
    if (waited != platform::Waited::kEnded || !platform::ProcessExitCode(elevated, &code)) code = kExitWaitGivenUp;
    *ended = static_cast<ExitCode>(code);
    return false;
  }
  // The elevated part waits for the program's processes itself.
  const bool told = platform::TellCaller(0);
  platform::TellPartner({told ? platform::Said::kGo : platform::Said::kAbandon, 0, {}});
  *ended = kExitHandOverGaveUp;
  return told;
}

}  // namespace

bool TakeParameters(Update& update) {
  const int32_t count = CountParameters();
  if (count == 2) return true;
  ParameterText text;
  uint32_t channel = 0;
  if (count != 3 || !ReadNumber(Fetch(kChannelIndex, text), &channel) || !platform::OpenChannelFromParent(channel)) {
    return false;
  }
  update.part = Part::kElevatedPart;
  return true;
}

bool ElevationAsked(const Update& update) { return update.part == Part::kWhole && platform::ElevationAsked(); }

bool MayBeElevated(const Update& update) {
  const Target& target = update.target;
  HeldFile beside;
  platform::FileFacts finisher = {};
  if (!ProgramIsSigned(target) || !OpenBeside(beside, target, "update-finisher.exe", platform::OpenFor::kLooking) ||
      !platform::DescribeFile(beside.Handle(), &finisher) || !SameKnownIdentity(finisher.identity, OwnIdentity())) {
    return false;
  }
  if (update.part == Part::kElevatedPart) return true;
  ParameterText folder;
  ParameterText own;
  TargetFolder(target, folder);
  return !platform::ChangeableByThisUser(folder.CString()) && !platform::ChangeableByThisUser(Fetch(0, own));
}

ExitCode UpdateThroughTheElevatedPart(Update& update) {
  // That part holds the new file from its own checks, sharing neither writes nor deletion.
  update.newFile.Close();
  const platform::ProcessHandle elevated = platform::StartElevatedPart();
  if (elevated == nullptr) {
    return Refuse(platform::LastError() == kErrorCancelled ? kRefusedDeclined : kRefusedNeverReplaceable, update);
  }
  ExitCode ended = kExitWaitGivenUp;
  const bool ready = TellTheVerdictOn(update, elevated, &ended);
  platform::CloseProcess(elevated);
  if (!ready) return ended;
  // Ended without a word (killed), that part leaves a whole program, the old version or the new: the
  // old one is started where it can be, only that file.
  platform::PartnerMessage heard = {platform::Said::kGaveUp, static_cast<uint32_t>(Wait::kBoundPassed), {}};
  platform::HearPartner(&heard);
  if (heard.said != platform::Said::kPutInPlace && heard.said != platform::Said::kPutInPlaceNoUndo) {
    return GiveUp(heard.said == platform::Said::kGaveUp ? static_cast<Wait>(heard.code) : Wait::kBoundPassed, update);
  }
  const ExitCode outcome = static_cast<ExitCode>(heard.code);
  platform::ProcessHandle process = nullptr;
  const Start start = StartTarget(update.target, update.restart, outcome, heard.identity, &process);
  RemoveStagedFile(update, outcome);
  bool asked = false;
  const Undo undo = {AskTheElevatedPartToPutBack, &asked};
  const ExitCode result = WatchFirstStart(start, process, update.target, update.restart, outcome, heard.identity,
                                          update.checked, heard.said == platform::Said::kPutInPlace ? &undo : nullptr);
  if (!asked) platform::TellPartner({platform::Said::kKeep, 0, {}});
  return result;
}

ExitCode HandTheStartOver(Update& update, const platform::FileIdentity& putInPlace, ExitCode outcome, KeptVersion* kept) {
  update.newFile.Close();
  platform::TellPartner({kept != nullptr ? platform::Said::kPutInPlace : platform::Said::kPutInPlaceNoUndo,
                         static_cast<uint32_t>(outcome), putInPlace});
  platform::PartnerMessage asked;
  if (kept == nullptr || !platform::HearPartner(&asked) || asked.said != platform::Said::kUndo) return outcome;
  const bool back = kept->PutBack(update.target);
  platform::TellPartner({back ? platform::Said::kBack : platform::Said::kNotBack, 0, {}});
  return back ? kExitUndone : outcome;
}

ExitCode TellTheUserPartItGaveUp(Wait wait) {
  platform::TellPartner({platform::Said::kGaveUp, static_cast<uint32_t>(wait), {}});
  return kExitWaitGivenUp;
}
