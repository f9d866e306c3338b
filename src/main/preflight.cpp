// The checks made before anything is touched: the command line, the lock, the new file, the target and its volume.
#include "main/preflight.h"

#include <cstring>

#include "main/paths.h"

namespace {

// `path` made absolute against the current directory, into `full`. False when that cannot be had.
bool GetFullPath(const char* path, ParameterText& full) {
  const uint32_t needed = platform::FullPathName(path, nullptr, 0);
  if (needed < 2 || needed > INT32_MAX) return false;
  char* bytes = full.SetLength(static_cast<int32_t>(needed - 1));
  // A 0 here is a failure as much as on the first call: the buffer would hold nothing.
  const uint32_t stored = platform::FullPathName(path, bytes, needed);
  if (stored == 0 || stored >= needed) return false;
  full.SetLength(static_cast<int32_t>(stored));
  return true;
}

// Capitals for the ASCII letters, a character at a time, so that the second byte of a
// double-byte character is never taken for a letter (a first byte is one only in a single-byte
// character). How Windows compares names beyond ASCII depends on the volume; identity covers
// what this leaves out.
void FoldAsciiCase(ParameterText& text) {
  for (char* c = text.Bytes(); c != nullptr && *c != '\0'; c = const_cast<char*>(platform::NextCharacter(c))) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
}

bool GetFoldedFullPath(int32_t index, ParameterText& full) {
  ParameterText path;
  if (!GetFullPath(Fetch(index, path), full)) return false;
  FoldAsciiCase(full);
  return true;
}

bool IsKnown(const platform::FileIdentity& identity) {
  // Some file systems report no identity at all (all zero); that tells nothing.
  return identity.volumeSerial != 0 || identity.indexHigh != 0 || identity.indexLow != 0;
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

// Two finishers for one target (two instances of a program handing over the same update) would
// take turns: one deletes the copy the other has just made. The lock is named after the target's
// path, not its identity: the target is replaced by a new file, and a finisher started late must
// still find it. A hash keeps the name within its limit whatever the path's length.
bool TakeTargetLock() {
  ParameterText target;
  if (!GetFoldedFullPath(kTargetIndex, target)) {
    // No ANSI call reaches a path too long for them: nothing can be touched through it, so there
    // is nothing to guard, and the wait gives up on it at once.
    return platform::LastError() == platform::kErrorFilenameTooLong;
  }
  uint64_t hash = 14695981039346656037u;  // 64-bit FNV-1a
  for (const char* c = target.CString(); *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
  }
  char name[] = "Local\\update-finisher-0123456789abcdef";
  for (int digit = 0; digit < 16; ++digit) {
    name[sizeof name - 2 - digit] = "0123456789abcdef"[(hash >> (4 * digit)) & 0xF];
  }
  return platform::TakeNamedLock(name);
}

bool HoldNewFile(HeldFile& newFile, platform::FileFacts* facts) {
  ParameterText path;
  if (!newFile.Open(Fetch(kNewFileIndex, path), platform::OpenFor::kHoldingForReading)) return false;
  // An empty file (a failed download) or an error page saved as the update would put something
  // in the program's place that cannot run; every Windows program starts with "MZ".
  char start[2];
  return platform::DescribeFile(newFile.Handle(), facts) &&
         platform::ReadFromFile(newFile.Handle(), start, sizeof start) == sizeof start && start[0] == 'M' &&
         start[1] == 'Z';
}

platform::FileFacts LookAtTarget() {
  platform::FileFacts facts = {};
  ParameterText target;
  HeldFile file;
  // Looked at without any access to its contents and shared every way, so that looking never
  // stands in the old program's way; closed at once, since a handle of ours left open would turn
  // the target's deletion into a pending one.
  if (!file.Open(Fetch(kTargetIndex, target), platform::OpenFor::kLooking) ||
      !platform::DescribeFile(file.Handle(), &facts)) {
    facts = {};
  }
  return facts;
}

// The wait deletes the target; were it the new file too, nothing would be left to copy.
bool TargetIsNewFile(const platform::FileIdentity& newFile, const platform::FileIdentity& target) {
  ParameterText newPath;
  ParameterText targetPath;
  if (GetFoldedFullPath(kNewFileIndex, newPath) && GetFoldedFullPath(kTargetIndex, targetPath) &&
      std::strcmp(newPath.CString(), targetPath.CString()) == 0) {
    return true;
  }
  return IsKnown(newFile) && newFile.volumeSerial == target.volumeSerial && newFile.indexHigh == target.indexHigh &&
         newFile.indexLow == target.indexLow;
}

// A copy that cannot fit fails only after the target has been deleted. When the free space
// cannot be read, the copy's own failure still keeps the new file and removes what it wrote.
bool TargetVolumeHasRoom(uint64_t newFileSize, uint64_t targetSize) {
  ParameterText target;
  ParameterText folder;
  if (!GetFullPath(Fetch(kTargetIndex, target), folder)) return true;
  const char* lastBackslash = nullptr;
  for (const char* c = folder.CString(); *c != '\0'; c = platform::NextCharacter(c)) {
    if (*c == '\\') lastBackslash = c;
  }
  if (lastBackslash != nullptr) folder.SetLength(static_cast<int32_t>(lastBackslash - folder.CString() + 1));
  uint64_t free = 0;
  if (!platform::FreeBytesForCaller(folder.CString(), &free)) return true;
  return free >= newFileSize || newFileSize - free <= targetSize;
}
