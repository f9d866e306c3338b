// The publisher check: who signed the program, who signed the new file, and whether that signature holds.
#include "main/publisher.h"

#include <cstdint>
#include <cstring>

#include "main/retry.h"
#include "platform/platform.h"

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

namespace {

// Subject names run to a few hundred characters, in UTF-16; a longer one is taken as unreadable.
constexpr uint32_t kSubjectBytes = 2048;

// A signer's subject as the certificate spells it, in UTF-16: compared exactly, so that a
// look-alike ("Ｅxample" for "Example") that a code page's best fit would make equal is another.
struct Subject {
  char bytes[kSubjectBytes];
  uint32_t length;
};

enum class Signer {
  kNone,        // a whole program, its head read whole, with an empty certificate directory
  kNamed,       // signed, by the subject read
  kUnreadable,  // not a whole program, or a signature that cannot be read
  kUnread,      // a read failed or came back short: another process may hold it a moment
};

// The signer of the program in `file`, from the first entry of its certificate table: the
// entry's length and type, then the PKCS#7 signed data.
Signer ReadSigner(platform::FileHandle file, Subject& subject) {
  platform::FileFacts facts = {};
  unsigned char head[UPDATE_FINISHER_HEAD_BYTES];
  if (!platform::DescribeFile(file, &facts)) return Signer::kUnread;
  const uint32_t wanted = facts.size < sizeof head ? static_cast<uint32_t>(facts.size) : sizeof head;
  const uint32_t read = platform::ReadFromFileAt(file, 0, reinterpret_cast<char*>(head), sizeof head);
  if (read != wanted) return Signer::kUnread;
  unsigned long offset = 0;
  unsigned long size = 0;
  if (UpdateFinisherExamineProgram(head, read, facts.size, &offset, &size) == 0) return Signer::kUnreadable;
  if (size == 0) return Signer::kNone;
  unsigned char entry[8];
  if (platform::ReadFromFileAt(file, offset, reinterpret_cast<char*>(entry), sizeof entry) != sizeof entry) {
    return Signer::kUnread;
  }
  const unsigned long signatureLength = UpdateFinisherSignatureLength(entry, size);
  if (signatureLength == 0) return Signer::kUnreadable;
  ParameterText signedData;
  const int32_t dataBytes = static_cast<int32_t>(signatureLength);
  char* data = signedData.SetLength(dataBytes);
  if (platform::ReadFromFileAt(file, offset + sizeof entry, data, static_cast<uint32_t>(dataBytes)) !=
      static_cast<uint32_t>(dataBytes)) {
    return Signer::kUnread;
  }
  subject.length = platform::SignerSubject(data, static_cast<uint32_t>(dataBytes), subject.bytes, sizeof subject.bytes);
  return subject.length != 0 ? Signer::kNamed : Signer::kUnreadable;
}

// The program's signer, read while the old version may still run from it, sharing every way. A
// scanner or a backup may hold the file for a moment: it is read again within a short bound.
Signer ReadProgramSigner(const Target& target, Subject& subject) {
  Signer signer = Signer::kUnread;
  Retry(platform::Milliseconds(), kProgramReadLimitMs, [&target, &subject, &signer] {
    ParameterText path;
    HeldFile program;
    signer = program.Open(FetchTarget(target, path), platform::OpenFor::kReading) ? ReadSigner(program.Handle(), subject)
                                                                                  : Signer::kUnread;
    return signer == Signer::kUnread ? Attempt::kTryAgain : Attempt::kDone;
  });
  return signer;
}

}  // namespace

// A signed program runs with its publisher's trust, in Program Files often elevated, while its
// update waits where the user's other programs can write. Anything of theirs swapped in for it
// would be installed there and started: only the publisher's own file may take its place. The
// program counts as unsigned only when it was read whole and carries no signature: one that
// cannot be opened, read or understood (held by another process, locked, cut) counts as signed
// by someone no file can match.
bool SignedByTheProgramsPublisher(const Target& target, const HeldFile& newFile) {
  Subject programSigner;
  switch (ReadProgramSigner(target, programSigner)) {
    case Signer::kNone: return true;
    case Signer::kNamed: break;
    default: return false;
  }
  Subject newSigner;
  ParameterText path;
  ParameterText fullPath;
  GetFullPath(Fetch(kNewFileIndex, path), fullPath);
  return ReadSigner(newFile.Handle(), newSigner) == Signer::kNamed && newSigner.length == programSigner.length &&
         std::memcmp(programSigner.bytes, newSigner.bytes, programSigner.length) == 0 &&
         platform::SignatureIsValid(newFile.Handle(), fullPath.CString());
}
