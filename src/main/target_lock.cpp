// The target's lock: named after the file's final path as the system resolves it.
#include "main/target_lock.h"

#include <cstdint>
#include <cstring>

#include "main/held_file.h"
#include "main/paths.h"
#include "platform/platform.h"

namespace {

// The path of the open file as the system resolves it, in the plain form a full path has
// (C:\... or \\server\...), so that a finisher that finds no file to open (another one has
// deleted it and not yet copied) comes to the same name through the full path.
bool GetFinalPath(const HeldFile& file, ParameterText& path) {
  ParameterText final;
  if (!QueryPath(final, [&file](char* buffer, uint32_t size) {
        return platform::FinalPathName(file.Handle(), buffer, size);
      })) {
    return false;
  }
  int32_t prefix = 0;
  if (std::strncmp(final.CString(), "\\\\?\\UNC\\", 8) == 0) {
    final.Bytes()[6] = '\\';  // \\?\UNC\server\share becomes \\server\share
    prefix = 6;
  } else if (std::strncmp(final.CString(), "\\\\?\\", 4) == 0) {
    prefix = 4;
  }
  path.Assign(final.CString() + prefix, final.Length() - prefix);
  return true;
}

}  // namespace

// Two finishers for one target (two instances of a program handing over the same update, or a
// launcher that names it by another route) would take turns: one deletes the copy the other has
// just made. The name comes from the target's path, not its identity: the target is replaced by
// a new file, and a finisher started late must still find it. A hash keeps the name within its
// limit whatever the path's length.
bool TakeTargetLock() {
  ParameterText given;
  ParameterText path;
  HeldFile file;
  // Opened without access to its contents and shared every way, so that it never stands in
  // the old program's way, and let go at once.
  if (file.Open(Fetch(kTargetIndex, given), platform::OpenFor::kLooking)) {
    const bool resolved = GetFinalPath(file, path);
    file.Close();
    if (!resolved) return false;
  } else if (!GetFullPath(given.CString(), path)) {
    // No ANSI call reaches a path too long for them: nothing can be touched through it, so
    // there is nothing to guard, and the wait gives up on it at once.
    return platform::LastError() == platform::kErrorFilenameTooLong;
  }
  // NTFS takes names without regard to letter case; where it keeps case beyond ASCII, the
  // final path has already brought it to the case stored on the disk.
  FoldAsciiCase(path);
  uint64_t hash = 14695981039346656037u;  // 64-bit FNV-1a
  for (const char* c = path.CString(); *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
  }
  char name[] = "Local\\update-finisher-0123456789abcdef";
  for (int digit = 0; digit < 16; ++digit) {
    name[sizeof name - 2 - digit] = "0123456789abcdef"[(hash >> (4 * digit)) & 0xF];
  }
  return platform::TakeNamedLock(name);
}
