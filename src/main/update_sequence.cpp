// The update sequence: parameter check, guards against losing the only copy, wait, copy, clean-up, launch.
#include "main/update_sequence.h"

#include <cstdint>
#include <cstring>

#include "cmdline/command_line.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kNewFileIndex = 1;
constexpr int32_t kTargetIndex = 2;

// Every use of a path fetches it afresh from the command line: nothing is kept between uses.
const char* Fetch(int32_t index, ParameterText& text) {
  GetParameter(index, text);
  return text.CString();
}

// False when the new file cannot be opened for reading (missing, a directory, no access): the
// wait would delete the target with nothing to put in its place.
bool ReadNewFileIdentity(platform::FileIdentity* identity) {
  ParameterText newFile;
  return platform::GetFileIdentity(Fetch(kNewFileIndex, newFile), true, identity);
}

// The wait deletes the target; were it the new file too, nothing would be left to copy.
bool TargetIsNewFile(const platform::FileIdentity& newIdentity) {
  ParameterText newFile;
  ParameterText target;
  if (platform::SameFullPath(Fetch(kNewFileIndex, newFile), Fetch(kTargetIndex, target))) return true;

  platform::FileIdentity targetIdentity;
  if (!platform::GetFileIdentity(Fetch(kTargetIndex, target), false, &targetIdentity)) return false;
  // Some file systems report no identity at all (all zero); that tells nothing.
  const bool known =
      newIdentity.volumeSerial != 0 || newIdentity.indexHigh != 0 || newIdentity.indexLow != 0;
  return known && newIdentity.volumeSerial == targetIdentity.volumeSerial &&
         newIdentity.indexHigh == targetIdentity.indexHigh &&
         newIdentity.indexLow == targetIdentity.indexLow;
}

bool IsMissingError(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ||
         error == platform::kErrorInvalidName;
}

// After a failed deletion: false when no amount of waiting will make the target deletable.
bool WaitingCanHelp(uint32_t deletionError, const char* target) {
  if (IsMissingError(deletionError)) return false;
  const uint32_t attributes = platform::FileAttributes(target);
  if (attributes == platform::kInvalidAttributes) return !IsMissingError(platform::LastError());
  return (attributes & (platform::kAttributeDirectory | platform::kAttributeReadOnly)) == 0;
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

// The target is gone by now, and a freshly written file is often held a moment by a scanner:
// retry for a while before giving up.
bool CopyNewFileOverTarget() {
  ParameterText newFile;
  ParameterText target;
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    if (platform::CopyFileOver(Fetch(kNewFileIndex, newFile), Fetch(kTargetIndex, target))) return true;
    if (platform::Milliseconds() - start >= kCopyLimitMs) return false;
    platform::Pause(kCopyRetryPauseMs);
  }
}

void DeleteNewFile() {
  ParameterText newFile;
  // A new file that stays behind costs only disk space; the update itself has succeeded.
  platform::DeleteFileAt(Fetch(kNewFileIndex, newFile));
}

// The target is named as the program file itself, so no search runs a look-alike such as
// C:\Program.exe, and its command line is the path in quotes, so the program sees one argument.
bool StartTarget() {
  ParameterText target;
  Fetch(kTargetIndex, target);
  ParameterText commandLine;
  char* quoted = commandLine.SetLength(target.Length() + 2);
  quoted[0] = '"';
  std::memcpy(quoted + 1, target.CString(), static_cast<size_t>(target.Length()));
  quoted[target.Length() + 1] = '"';
  return platform::StartProgram(target.CString(), quoted);
}

}  // namespace

ExitCode RunUpdateSequence() {
  if (CountParameters() != 2) return kExitWrongParameterCount;
  platform::FileIdentity newIdentity;
  if (!ReadNewFileIdentity(&newIdentity)) return kExitNewFileUnusable;
  if (TargetIsNewFile(newIdentity)) return kExitSameFile;
  if (!WaitUntilTargetDeleted()) return kExitWaitGivenUp;

  const bool copied = CopyNewFileOverTarget();
  if (copied) DeleteNewFile();
  // Even after a failed copy: something may have been put at the target path since the deletion.
  const bool started = StartTarget();

  if (!copied) return kExitCopyFailed;
  return started ? kExitUpdated : kExitLaunchFailed;
}
