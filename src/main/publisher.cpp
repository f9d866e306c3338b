// The publisher check: who signed the program, who signed the new file, and whether that signature holds.
#include "main/publisher.h"

#include <cstdint>

#include "main/retry.h"
#include "platform/platform.h"

namespace {

// Who signed the program in the open `file`, by the first entry of its certificate table, where the
// hand-over header's rules find it.
void ReadSigner(platform::FileHandle file, UpdateFinisherSigner& signer) {
  platform::FileFacts facts = {};
  UpdateFinisherSize offset = 0;
  unsigned long length = 0;
  signer.subjectBytes = 0;
  signer.kind = platform::DescribeFile(file, &facts)
                    ? UpdateFinisherFindSignature(ReadThroughPlatform, file, facts.size, &offset, &length)
                    : UPDATE_FINISHER_UNREAD;
  if (signer.kind != UPDATE_FINISHER_SIGNED) return;
  ParameterText signedData;
  char* data = signedData.SetLength(static_cast<int32_t>(length));
  if (platform::ReadFromFileAt(file, offset, data, static_cast<uint32_t>(length)) != length) {
    signer.kind = UPDATE_FINISHER_UNREAD;
    return;
  }
  platform::SignerSubject(data, static_cast<uint32_t>(length), &signer);
}

// The program's signer, read while the old version may still run from it, sharing every way. A
// scanner or a backup may hold the file for a moment: it is read again within a short bound.
void ReadProgramSigner(const Target& target, UpdateFinisherSigner& signer) {
  Retry(platform::Milliseconds(), kProgramReadLimitMs, [&target, &signer] {
    ParameterText path;
    HeldFile program;
    if (program.Open(FetchTarget(target, path), platform::OpenFor::kReading)) {
      ReadSigner(program.Handle(), signer);
    } else {
      signer.kind = UPDATE_FINISHER_UNREAD;
    }
    return signer.kind == UPDATE_FINISHER_UNREAD ? Attempt::kTryAgain : Attempt::kDone;
  });
}

}  // namespace

bool IsAWholeProgram(platform::FileHandle file, uint64_t size) {
  unsigned long certificateOffset = 0;
  unsigned long certificateSize = 0;
  return UpdateFinisherExamineFile(ReadThroughPlatform, file, size, &certificateOffset, &certificateSize) == 1;
}

// A signed program runs with its publisher's trust, in Program Files often elevated, while its
// update waits where the user's other programs can write. Anything of theirs swapped in for it
// would be installed there and started: only the publisher's own file may take its place, by the
// rule the hand-over header keeps for both sides. The program counts as unsigned only when it was
// read whole and carries no signature.
bool SignedByTheProgramsPublisher(const Target& target, const HeldFile& newFile) {
  UpdateFinisherSigner signers[2];
  ReadProgramSigner(target, signers[0]);
  // The new file's signer matters only where the program is signed: it is read only then.
  signers[1].kind = UPDATE_FINISHER_UNREAD;
  if (signers[0].kind != UPDATE_FINISHER_UNSIGNED) ReadSigner(newFile.Handle(), signers[1]);
  switch (UpdateFinisherPublisherAccepts(&signers[0], 1, &signers[1])) {
    case UPDATE_FINISHER_ACCEPTED: return true;
    case UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS: {
      ParameterText path;
      ParameterText fullPath;
      GetFullPath(Fetch(kNewFileIndex, path), fullPath);
      return platform::SignatureIsValid(newFile.Handle(), fullPath.CString());
    }
    default: return false;
  }
}

bool ProgramIsSigned(const Target& target) {
  UpdateFinisherSigner signer;
  ReadProgramSigner(target, signer);
  return signer.kind == UPDATE_FINISHER_SIGNED;
}
