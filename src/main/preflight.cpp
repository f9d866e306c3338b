// The checks made before anything is touched: the command line, the new file, the target and its volume.
#include "main/preflight.h"

#include <cstring>

#include "main/publisher.h"

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

namespace {

bool GetFoldedFullPath(const char* path, ParameterText& full) {
  if (!GetFullPath(path, full)) return false;
  FoldAsciiCase(full);
  return true;
}

}  // namespace

// This program's own file: passed as the new file, it would put a copy of the finisher in the
// program's place; passed as the target, it could never be deleted.
platform::FileIdentity OwnIdentity() {
  ParameterText own;
  HeldFile file;
  platform::FileFacts facts = {};
  if (!file.Open(Fetch(0, own), platform::OpenFor::kLooking) || !platform::DescribeFile(file.Handle(), &facts)) {
    return {};
  }
  return facts.identity;
}

bool IsKnown(const platform::FileIdentity& identity) {
  return identity.volumeSerial != 0 || identity.indexHigh != 0 || identity.indexLow != 0;
}

bool SameKnownIdentity(const platform::FileIdentity& first, const platform::FileIdentity& second) {
  return IsKnown(first) && first.volumeSerial == second.volumeSerial && first.indexHigh == second.indexHigh &&
         first.indexLow == second.indexLow;
}

bool IsTheFile(const HeldFile& file, const platform::FileIdentity& identity) {
  platform::FileFacts facts = {};
  return platform::DescribeFile(file.Handle(), &facts) && SameKnownIdentity(facts.identity, identity);
}

// Windows gives a program its command line in Unicode and makes the ANSI form with "best fit": a
// character the code page lacks becomes a look-alike, a fullwidth letter its ASCII twin and a
// fullwidth quote a real one. Such a path names another file, and such a quote splits the line
// differently, so only an ANSI line that is the Unicode line exactly is taken.
bool CommandLineIsExact() {
  ParameterText exact;
  return ConvertExactly(exact, [](char* buffer, uint32_t size, bool* approximated) {
           return platform::UnicodeCommandLineInAnsi(buffer, size, approximated);
         }) == Converted::kExactly &&
         std::strcmp(exact.CString(), platform::CommandLine()) == 0;
}

Staging HoldNewFile(const Target& target, HeldFile& newFile, platform::FileFacts* facts) {
  ParameterText path;
  // A file that cannot be written or deleted (read-only, say) can still be copied.
  Staging staging = Staging::kElsewhere;
  if (NewFileBesideTarget(target) && newFile.Open(Fetch(kNewFileIndex, path), platform::OpenFor::kHoldingToRename)) {
    staging = Staging::kBesideTarget;
  } else if (!newFile.Open(Fetch(kNewFileIndex, path), platform::OpenFor::kHoldingToCopy)) {
    const uint32_t error = platform::LastError();
    return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ? Staging::kMissing
                                                                                         : Staging::kUnreadable;
  }
  // Only a whole program may take the program's place: not an empty file or an error page saved
  // as the update, not a download cut short, not a library. Its headers and tables tell, whatever
  // its size; what cannot be read is no whole program either.
  if (!platform::DescribeFile(newFile.Handle(), facts)) return Staging::kUnreadable;
  return IsAWholeProgram(newFile.Handle(), facts->size) ? staging : Staging::kNotWhole;
}

platform::FileIdentity TargetIdentity(const Target& target) {
  platform::FileFacts facts = {};
  ParameterText path;
  HeldFile file;
  // Looked at without any access to its contents and shared every way, so that looking never
  // stands in the old program's way; closed at once.
  if (!file.Open(FetchTarget(target, path), platform::OpenFor::kLooking) ||
      !platform::DescribeFile(file.Handle(), &facts)) {
    facts = {};
  }
  return facts.identity;
}

// Renamed or copied onto itself, the file would be the program and the update at once; and
// this program's own file can neither be the update nor be replaced while it runs.
Naming NameTwoFiles(const Target& target, const platform::FileIdentity& newFile,
                    const platform::FileIdentity& targetFile) {
  ParameterText path;
  ParameterText newPath;
  ParameterText targetPath;
  const platform::FileIdentity own = OwnIdentity();
  if (SameKnownIdentity(own, targetFile)) return Naming::kThisProgramTwice;
  if (GetFoldedFullPath(Fetch(kNewFileIndex, path), newPath) &&
      GetFoldedFullPath(FetchTarget(target, path), targetPath) &&
      std::strcmp(newPath.CString(), targetPath.CString()) == 0) {
    return Naming::kOneFile;
  }
  if (SameKnownIdentity(own, newFile)) return Naming::kThisProgram;
  return SameKnownIdentity(newFile, targetFile) ? Naming::kOneFile : Naming::kTwoFiles;
}

// A program that stages its download afresh at every start would otherwise be replaced by itself
// for ever; sizes differ for nearly every update, and only then are the bytes read.
bool HoldsTheTargetsBytes(const Target& target, const HeldFile& newFile) {
  ParameterText path;
  HeldFile program;
  platform::FileFacts programFacts = {};
  platform::FileFacts newFacts = {};
  return program.Open(FetchTarget(target, path), platform::OpenFor::kReading) &&
         platform::DescribeFile(program.Handle(), &programFacts) && platform::DescribeFile(newFile.Handle(), &newFacts) &&
         programFacts.size == newFacts.size && platform::BeginsWith(newFile.Handle(), program.Handle());
}

// A copy that cannot fit would fail only while the old program is ending. When the free space
// cannot be read, the copy's own failure still leaves everything as it was.
bool TargetVolumeHasRoom(const Target& target, uint64_t newFileSize) {
  ParameterText folder;
  TargetFolder(target, folder);
  uint64_t free = 0;
  return !platform::FreeBytesForCaller(folder.CString(), &free) || free >= newFileSize;
}

namespace {

bool IsHopelessError(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound ||
         error == platform::kErrorInvalidName || error == platform::kErrorFilenameTooLong;
}

}  // namespace

Replaceable WaitingCanHelp(uint32_t failure, const char* target) {
  if (IsHopelessError(failure)) return Replaceable::kNever;
  const uint32_t attributes = platform::FileAttributes(target);
  if (attributes == platform::kInvalidAttributes) {
    return IsHopelessError(platform::LastError()) ? Replaceable::kNever : Replaceable::kByWaiting;
  }
  if ((attributes & platform::kAttributeDirectory) != 0) return Replaceable::kNever;
  if ((attributes & platform::kAttributeReadOnly) != 0) return Replaceable::kReadOnly;
  // A running program's file opens for deletion; only replacing it is refused. Refused here as
  // well, the user has no right to replace it, and that does not change by waiting.
  HeldFile forDeletion;
  return forDeletion.Open(target, platform::OpenFor::kDeletion) || platform::LastError() != platform::kErrorAccessDenied
             ? Replaceable::kByWaiting
             : Replaceable::kNotByThisUser;
}

// Its folder must be held: the rename goes there. A program whose full path does not fit the
// ANSI calls, however short the relative path that names it, has none held.
Replaceable TargetCanBeReplaced(const Target& target) {
  if (!target.folder.IsOpen()) return Replaceable::kNever;
  ParameterText text;
  return WaitingCanHelp(0, FetchTarget(target, text));
}
