// The kept old version: made by a hard link before the wait, held after the swap, put back or let go after the first start.
#include "main/undo.h"

#include "main/preflight.h"
#include "main/retry.h"

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

namespace {

enum class Found { kNothing, kRemoved, kStranger, kBusy };

// What stands at the kept name goes only when it is the finisher's own (above). The name is one
// of update-finisher's own making (app.~uf), which nobody else gives a program; a whole program
// there that is not the program's file is the old version a stopped run kept.
Found RemoveIfOurs(const char* path, const platform::FileIdentity& program) {
  HeldFile found;
  if (!found.Open(path, platform::OpenFor::kLeftover)) {
    const uint32_t error = platform::LastError();
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ? Found::kNothing : Found::kBusy;
  }
  platform::FileFacts facts = {};
  if (!platform::DescribeFile(found.Handle(), &facts)) return Found::kBusy;
  bool ours = SameKnownIdentity(facts.identity, program);
  if (!ours) {
    unsigned char head[UPDATE_FINISHER_HEAD_BYTES];
    const uint32_t read = platform::ReadFromFileAt(found.Handle(), 0, reinterpret_cast<char*>(head), sizeof head);
    ours = UpdateFinisherIsWholeProgram(head, read, facts.size) != 0;
  }
  if (!ours) return Found::kStranger;
  return platform::DeleteOnClose(found.Handle()) ? Found::kRemoved : Found::kBusy;
}

}  // namespace

void ClearKeptLeftover(const Target& target, const platform::FileIdentity& program) {
  ParameterText programPath;
  ParameterText name;
  PathInHeldFolder(target, programPath);
  NameBeside(programPath.CString(), Beside::kKept, name);
  if (!name.Empty()) RemoveIfOurs(name.CString(), program);
}

bool KeptVersion::Keep(const Target& target, const platform::FileIdentity& program) {
  ParameterText programPath;
  PathInHeldFolder(target, programPath);
  NameBeside(programPath.CString(), Beside::kKept, path_);
  HeldFile forDeletion;
  if (path_.Empty() || !forDeletion.Open(programPath.CString(), platform::OpenFor::kDeletion)) return false;
  forDeletion.Close();
  const ParameterText& name = path_;
  linked_ = Retry(platform::Milliseconds(), kKeepLimitMs, [&name, &programPath, &program] {
    switch (RemoveIfOurs(name.CString(), program)) {
      case Found::kStranger: return Attempt::kHopeless;
      case Found::kBusy: return Attempt::kTryAgain;
      case Found::kNothing:
      case Found::kRemoved: break;
    }
    if (platform::MakeHardLink(name.CString(), programPath.CString())) return Attempt::kDone;
    const uint32_t error = platform::LastError();
    return error == platform::kErrorAlreadyExists || error == platform::kErrorFileExists ? Attempt::kTryAgain
                                                                                         : Attempt::kHopeless;
  });
  return linked_;
}

void KeptVersion::Drop(const platform::FileIdentity& program) {
  if (!linked_) return;
  RemoveIfOurs(path_.CString(), program);
  linked_ = false;
}

// The link was made through paths: it must name the very file that was checked.
bool KeptVersion::Hold(const platform::FileIdentity& program) {
  if (!linked_) return false;
  platform::FileFacts facts = {};
  if (file_.Open(path_.CString(), platform::OpenFor::kLeftover) && platform::DescribeFile(file_.Handle(), &facts) &&
      SameKnownIdentity(facts.identity, program) && platform::DeleteOnClose(file_.Handle())) {
    return true;
  }
  // No undo: what was kept goes now if it can, else with the next hand-over.
  file_.Close();
  RemoveIfOurs(path_.CString(), program);
  return false;
}

bool KeptVersion::PutBack(const Target& target) {
  if (!file_.IsOpen() || !platform::KeepOnClose(file_.Handle())) return false;
  const bool back = Retry(platform::Milliseconds(), kUndoLimitMs, [this, &target] {
    return platform::RenameInto(file_.Handle(), target.folder.Handle(), TargetName(target)) ? Attempt::kDone
                                                                                            : Attempt::kTryAgain;
  });
  if (!back) platform::DeleteOnClose(file_.Handle());
  file_.Close();
  return back;
}
