// The checks made before anything is touched: the command line, the new file, the target and its volume.
#include "main/preflight.h"

#include <cstring>

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

namespace {

bool GetFoldedFullPath(const char* path, ParameterText& full) {
  if (!GetFullPath(path, full)) return false;
  FoldAsciiCase(full);
  return true;
}

bool IsKnown(const platform::FileIdentity& identity) {
  // Some file systems report no identity at all (all zero); that tells nothing.
  return identity.volumeSerial != 0 || identity.indexHigh != 0 || identity.indexLow != 0;
}

bool SameKnownIdentity(const platform::FileIdentity& first, const platform::FileIdentity& second) {
  return IsKnown(first) && first.volumeSerial == second.volumeSerial && first.indexHigh == second.indexHigh &&
         first.indexLow == second.indexLow;
}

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

}  // namespace

// Windows gives a program its command line in Unicode and makes the ANSI form with "best fit": a
// character the code page lacks becomes a look-alike, a fullwidth letter its ASCII twin and a
// fullwidth quote a real one. Such a path names another file, and such a quote splits the line
// differently, so only an ANSI line that is the Unicode line exactly is taken.
bool CommandLineIsExact() {
  bool approximated = false;
  const uint32_t needed = platform::UnicodeCommandLineInAnsi(nullptr, 0, &approximated);
  if (needed == 0 || needed > INT32_MAX) return false;
  ParameterText exact;
  char* bytes = exact.SetLength(static_cast<int32_t>(needed - 1));
  if (bytes != nullptr && platform::UnicodeCommandLineInAnsi(bytes, needed, &approximated) != needed) return false;
  return !approximated && std::strcmp(exact.CString(), platform::CommandLine()) == 0;
}

bool HoldNewFile(HeldFile& newFile, platform::FileFacts* facts) {
  ParameterText path;
  if (!newFile.Open(Fetch(kNewFileIndex, path), platform::OpenFor::kHoldingForReading)) return false;
  // Only a whole program may take the program's place: not an empty file or an error page saved
  // as the update, not a download cut short, not a library. Its headers tell, whatever its size.
  unsigned char head[UPDATE_FINISHER_HEAD_BYTES];
  if (!platform::DescribeFile(newFile.Handle(), facts)) return false;
  const uint32_t read = platform::ReadFromFile(newFile.Handle(), reinterpret_cast<char*>(head), sizeof head);
  return UpdateFinisherIsWholeProgram(head, read, facts->size) != 0;
}

platform::FileFacts LookAtTarget(const Target& target) {
  platform::FileFacts facts = {};
  ParameterText path;
  HeldFile file;
  // Looked at without any access to its contents and shared every way, so that looking never
  // stands in the old program's way; closed at once, since a handle of ours left open would turn
  // the target's deletion into a pending one.
  if (!file.Open(FetchTarget(target, path), platform::OpenFor::kLooking) ||
      !platform::DescribeFile(file.Handle(), &facts)) {
    facts = {};
  }
  return facts;
}

// The wait deletes the target; were it the new file too, nothing would be left to copy.
bool NamesOneFileTwice(const Target& target, const platform::FileIdentity& newFile,
                       const platform::FileIdentity& targetFile) {
  ParameterText path;
  ParameterText newPath;
  ParameterText targetPath;
  if (GetFoldedFullPath(Fetch(kNewFileIndex, path), newPath) &&
      GetFoldedFullPath(FetchTarget(target, path), targetPath) &&
      std::strcmp(newPath.CString(), targetPath.CString()) == 0) {
    return true;
  }
  if (SameKnownIdentity(newFile, targetFile)) return true;
  const platform::FileIdentity own = OwnIdentity();
  return SameKnownIdentity(own, newFile) || SameKnownIdentity(own, targetFile);
}

// A copy that cannot fit fails only after the target has been deleted. When the free space
// cannot be read, the copy's own failure still keeps the new file and removes what it wrote.
bool TargetVolumeHasRoom(const Target& target, uint64_t newFileSize, const platform::FileFacts& targetFacts) {
  ParameterText text;
  const char* path = FetchTarget(target, text);
  ParameterText folder;
  if (!GetFullPath(path, folder)) return true;
  const char* lastBackslash = nullptr;
  for (const char* c = folder.CString(); *c != '\0'; c = platform::NextCharacter(c)) {
    if (*c == '\\') lastBackslash = c;
  }
  if (lastBackslash != nullptr) folder.SetLength(static_cast<int32_t>(lastBackslash - folder.CString() + 1));
  uint64_t free = 0;
  if (!platform::FreeBytesForCaller(folder.CString(), &free)) return true;
  // Deleting the target frees only what it takes on the disk (less than its size when it is
  // sparse or compressed), and nothing at all while another name (a hard link) keeps its data.
  uint64_t freed = 0;
  if (targetFacts.links != 1 || !platform::SizeOnDisk(path, &freed)) freed = 0;
  return free >= newFileSize || newFileSize - free <= freed;
}
