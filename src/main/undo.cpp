// The kept old version: made by a hard link before the wait, held after the swap, put back or let go after the first start.
#include "main/undo.h"

#include <cstring>
#include <initializer_list>

#include "main/preflight.h"
#include "main/retry.h"

namespace {

constexpr char kKeptMark[] = ".~uf";
constexpr int32_t kMarkDigits = 8;

// 32-bit FNV-1a of the identity's twelve bytes: a stranger's file at a kept name would need an
// identity that gives exactly the digits its name carries, which no file gets by chance.
uint32_t IdentityMark(const platform::FileIdentity& identity) {
  uint32_t hash = 2166136261u;
  for (const uint32_t part : {identity.volumeSerial, identity.indexHigh, identity.indexLow}) {
    for (int byte = 0; byte < 4; ++byte) hash = (hash ^ ((part >> (8 * byte)) & 0xFF)) * 16777619u;
  }
  return hash;
}

// The identity's mark in hexadecimal, into `digits` (kMarkDigits of them, no NUL).
void WriteMark(const platform::FileIdentity& identity, char* digits) {
  const uint32_t mark = IdentityMark(identity);
  for (int32_t digit = 0; digit < kMarkDigits; ++digit) digits[digit] = HexDigit(mark >> (4 * (kMarkDigits - 1 - digit)));
}

// The program's name and ".~uf" in `name`, with room after them for the digits, which it returns.
char* KeptNameWithRoom(const char* programName, ParameterText& name) {
  const int32_t length = static_cast<int32_t>(std::strlen(programName));
  constexpr int32_t kMarkLength = sizeof kKeptMark - 1;
  char* bytes = name.SetLength(length + kMarkLength + kMarkDigits);
  std::memcpy(bytes, programName, static_cast<size_t>(length));
  std::memcpy(bytes + length, kKeptMark, kMarkLength);
  return bytes + length + kMarkLength;
}

// Whether the file open as `found` is the one a kept name that ends in `digits` was made for. A
// file whose identity cannot be told (FAT, some shares) proves nothing, whatever its name.
bool ProvesItself(const HeldFile& found, const char* digits) {
  platform::FileFacts facts = {};
  if (!platform::DescribeFile(found.Handle(), &facts) || !IsKnown(facts.identity)) return false;
  char mark[kMarkDigits];
  WriteMark(facts.identity, mark);
  return std::memcmp(mark, digits, kMarkDigits) == 0;
}

// What stands at `name` in the program's folder goes only when it proves itself the finisher's
// own: opened itself (a link at the name is not followed), shared for reading only meanwhile.
void RemoveIfOurs(const Target& target, const char* name) {
  const size_t length = std::strlen(name);
  if (length < static_cast<size_t>(kMarkDigits)) return;
  HeldFile found;
  if (OpenBeside(found, target, name, platform::OpenFor::kLeftover) && ProvesItself(found, name + length - kMarkDigits)) {
    platform::DeleteOnClose(found.Handle());
  }
}

struct Leftovers {
  const Target& target;
  int32_t nameLength;  // a kept name of this program is exactly this long
};

}  // namespace

void KeptName(const char* programName, const platform::FileIdentity& identity, ParameterText& name) {
  if (IsKnown(identity)) {
    WriteMark(identity, KeptNameWithRoom(programName, name));
  } else {
    name.Clear();
  }
}

// Every name that begins as this program's kept names do, in any letter case (a run that named
// the program App.exe left App.exe.~uf...), is looked at; only one of exactly their length whose
// file proves itself goes.
void ClearKeptLeftovers(const Target& target) {
  if (!target.folder.IsOpen()) return;
  ParameterText prefix;
  KeptNameWithRoom(TargetName(target), prefix);
  Leftovers leftovers = {target, prefix.Length()};
  prefix.SetLength(prefix.Length() - kMarkDigits);
  platform::VisitNamesIn(
      target.folder.Handle(), target.folderPath.CString(), prefix.CString(),
      [](const char* name, void* context) {
        const Leftovers& found = *static_cast<const Leftovers*>(context);
        if (static_cast<int32_t>(std::strlen(name)) == found.nameLength) RemoveIfOurs(found.target, name);
      },
      &leftovers);
}

void KeptVersion::Keep(const Target& target, const platform::FileIdentity& program) {
  KeptName(TargetName(target), program, name_);
  HeldFile forDeletion;
  if (name_.Empty() || !target.folder.IsOpen() ||
      !OpenBeside(forDeletion, target, TargetName(target), platform::OpenFor::kDeletion)) {
    return;
  }
  forDeletion.Close();
  const bool made = platform::MakeHardLinkIn(target.folder.Handle(), target.folderPath.CString(), name_.CString(),
                                             TargetName(target));
  // A link made now names whatever the program's name named at that instant, which may be a file
  // put there since the program was looked at: such a name could never prove itself, and goes at
  // once (only the name; the file stays as it is). One there already is a stopped run's second
  // name, which could not go while the old version ran from it.
  HeldFile found;
  linked_ = OpenBeside(found, target, name_.CString(), platform::OpenFor::kLooking) && IsTheFile(found, program);
  made_ = made && linked_;
  if (made && !linked_ && OpenBeside(found, target, name_.CString(), platform::OpenFor::kLeftover)) {
    platform::DeleteOnClose(found.Handle());
  }
}

// Only a name this run made: one that was there may be another finisher's, which it still needs.
void KeptVersion::Drop(const Target& target) {
  if (made_) RemoveIfOurs(target, name_.CString());
  linked_ = false;
  made_ = false;
}

// The kept name must still name the very file that was checked.
bool KeptVersion::Hold(const Target& target, const platform::FileIdentity& program) {
  if (!linked_) return false;
  if (OpenBeside(file_, target, name_.CString(), platform::OpenFor::kLeftover) && IsTheFile(file_, program) &&
      platform::DeleteOnClose(file_.Handle())) {
    return true;
  }
  // No undo: what was kept goes now if it can, else with the next hand-over.
  file_.Close();
  RemoveIfOurs(target, name_.CString());
  return false;
}

bool KeptVersion::PutBack(const Target& target) {
  if (!file_.IsOpen() || !platform::KeepOnClose(file_.Handle())) return false;
  const bool back = Retry(platform::Milliseconds(), kUndoLimitMs, [this, &target] {
    return platform::RenameInto(file_.Handle(), target.folder.Handle(), TargetName(target), true) ? Attempt::kDone
                                                                                                  : Attempt::kTryAgain;
  });
  // Not back: the old version does not stay beside the new one.
  if (!back) platform::DeleteOnClose(file_.Handle());
  file_.Close();
  return back;
}
