// The new version readied beside the program, put in its place in one rename, and the staged file removed.
#include "main/replacement.h"

#include "main/retry.h"
#include "platform/platform.h"

// A read-only program could never be replaced again; the flush makes the new version survive
// a power cut once it is the program. A copy is read from the handle held since the checks,
// never from the new file's path again, so that the bytes copied are the bytes checked; it is
// made in the program's folder, whose access rights it takes, as a file moved in from elsewhere
// would not.
bool Replacement::MakeReady(const Target& target) {
  if (!copying_) {
    platform::ClearReadOnly(newFile_.Handle());
    onDisk_ = platform::FlushFile(newFile_.Handle());
    return true;
  }
  // A disk that is full for a moment, or a name that will not go, is waited out within bounds.
  const bool copied = Retry(platform::Milliseconds(), kCopyLimitMs, [this, &target] {
    ParameterText text;
    ParameterText copyPath;
    NameCopyBeside(FetchTarget(target, text), copyPath);
    // Left by a finisher that was stopped, or put there by someone: removed, never written through.
    platform::DeleteFileAt(copyPath.CString());
    if (!copy_.Create(copyPath.CString())) return Attempt::kTryAgain;
    if (platform::CopyFileData(newFile_.Handle(), copy_.Handle())) return Attempt::kDone;
    DiscardCopy();
    return Attempt::kTryAgain;
  });
  onDisk_ = copied && platform::FlushFile(copy_.Handle());
  return copied;
}

bool Replacement::PutInPlaceOf(const char* target) {
  return platform::RenameOver(copying_ ? copy_.Handle() : newFile_.Handle(), target);
}

void Replacement::Finish() {
  copy_.Close();
  if (copying_ && onDisk_) {
    // A read-only file would refuse to go.
    platform::ClearReadOnly(newFile_.Handle());
    platform::DeleteOnClose(newFile_.Handle());
  }
  newFile_.Close();
}

void Replacement::DiscardCopy() {
  if (!copy_.IsOpen()) return;
  platform::DeleteOnClose(copy_.Handle());
  copy_.Close();
}
