// Full, folded and long forms of the finisher's paths.
#include "main/paths.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// Equal but for the letter case of ASCII letters.
bool SameFoldedPath(ParameterText& first, ParameterText& second) {
  FoldAsciiCase(first);
  FoldAsciiCase(second);
  return std::strcmp(first.CString(), second.CString()) == 0;
}

}  // namespace

bool GetFullPath(const char* path, ParameterText& full) {
  return QueryPath(full, [path](char* buffer, uint32_t size) { return platform::FullPathName(path, buffer, size); });
}

int32_t FolderLength(const char* path) {
  const char* afterLastBackslash = path;
  for (const char* c = path; *c != '\0'; c = platform::NextCharacter(c)) {
    if (*c == '\\') afterLastBackslash = c + 1;
  }
  return static_cast<int32_t>(afterLastBackslash - path);
}

void KeepFolder(ParameterText& path) {
  const int32_t length = FolderLength(path.CString());
  if (length > 0) path.SetLength(length);
}

bool NewFileBesideTarget(const Target& target) {
  ParameterText text;
  ParameterText newFolder;
  ParameterText targetFolder;
  if (!GetFullPath(Fetch(kNewFileIndex, text), newFolder) || !GetFullPath(FetchTarget(target, text), targetFolder)) {
    return false;
  }
  KeepFolder(newFolder);
  KeepFolder(targetFolder);
  return SameFoldedPath(newFolder, targetFolder);
}

void CopyNameBeside(const char* program, ParameterText& name) {
  // Where the last character begins, whole characters counted from the file name's start.
  const char* last = nullptr;
  for (const char* c = program + FolderLength(program); *c != '\0'; c = platform::NextCharacter(c)) last = c;
  if (last == nullptr) {
    name.Clear();
    return;
  }
  const int32_t kept = static_cast<int32_t>(last - program);
  char* bytes = name.SetLength(kept + 1);
  std::memcpy(bytes, program, static_cast<size_t>(kept));
  bytes[kept] = std::strcmp(last, "~") == 0 ? '+' : '~';
}

bool FinalPathOf(platform::FileHandle file, ParameterText& resolved) {
  ParameterText final;
  if (!QueryPath(final, [file](char* buffer, uint32_t size) { return platform::FinalPathName(file, buffer, size); })) {
    return false;
  }
  int32_t prefix = 0;
  if (std::strncmp(final.CString(), "\\\\?\\UNC\\", 8) == 0) {
    final.Bytes()[6] = '\\';  // \\?\UNC\server\share becomes \\server\share
    prefix = 6;
  } else if (std::strncmp(final.CString(), "\\\\?\\", 4) == 0) {
    prefix = 4;
  }
  resolved.Assign(final.CString() + prefix, final.Length() - prefix);
  return true;
}

void AppendFileName(ParameterText& folder, const char* fileName) {
  if (folder.Length() > 0 && folder.CString()[folder.Length() - 1] == '\\') folder.SetLength(folder.Length() - 1);
  const int32_t folderLength = folder.Length();
  const int32_t nameLength = static_cast<int32_t>(std::strlen(fileName));
  char* bytes = folder.SetLength(folderLength + 1 + nameLength);
  bytes[folderLength] = '\\';
  std::memcpy(bytes + folderLength + 1, fileName, static_cast<size_t>(nameLength));
}

void TargetFolder(const Target& target, ParameterText& folder) {
  folder.Assign(target.fullLong.CString(), FolderLength(target.fullLong.CString()));
}

void HoldTargetFolder(Target& target) {
  if (target.fullLong.Empty()) return;
  TargetFolder(target, target.folderPath);
  target.folder.Open(target.folderPath.CString(), platform::OpenFor::kFolder);
}

const char* TargetName(const Target& target) {
  return target.fullLong.CString() + FolderLength(target.fullLong.CString());
}

void FoldAsciiCase(ParameterText& text) {
  for (char* c = text.Bytes(); c != nullptr && *c != '\0'; c = const_cast<char*>(platform::NextCharacter(c))) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
  }
}

// A path that holds no short name comes back from the long-name query as it went in (or, under
// some systems, in the letter case stored on the disk): it stays exactly as given, relative or
// not. When the query fails (the target is missing, say, or its long form cannot be spelled),
// its full path is the best there is; a missing target is refused by the checks that follow.
void NameTargetByItsLongForm(Target& target) {
  ParameterText given;
  ParameterText full;
  ParameterText longForm;
  if (!GetFullPath(Fetch(kTargetIndex, given), full)) return;
  if (!QueryPath(longForm, [&full](char* buffer, uint32_t size) {
        return platform::LongPathName(full.CString(), buffer, size);
      })) {
    target.fullLong.Assign(full.CString(), full.Length());
    return;
  }
  target.fullLong.Assign(longForm.CString(), longForm.Length());
  target.longForm.Assign(longForm.CString(), longForm.Length());
  if (SameFoldedPath(full, longForm)) target.longForm.Clear();
}
