// The two paths the finisher is given, and the full, folded and long forms the checks compare.
#pragma once

#include <cstdint>
#include <cstring>

#include "cmdline/command_line.h"
#include "main/held_file.h"

// The hexadecimal digit of the low four bits of `value`, for names made of numbers.
inline char HexDigit(uint64_t value) { return "0123456789abcdef"[value & 0xF]; }

constexpr int32_t kNewFileIndex = 1;
constexpr int32_t kTargetIndex = 2;

// Every use of a path fetches it afresh from the command line: nothing is kept between uses.
inline const char* Fetch(int32_t index, ParameterText& text) {
  GetParameter(index, text);
  return text.CString();
}

// The program being updated. A target given with short (8.3) names in its path is named by its
// long form, derived once before anything is touched: once the file is replaced its short name
// is gone with it, and a file renamed onto that spelling would bear the short name beside the
// name the user's shortcuts point at. Any other target is fetched afresh at every use.
//
// Its folder is held from the checks to the end, and the rename that puts a file in the
// program's place goes into that folder by the program's long name: a link in the program's
// path pointed elsewhere meanwhile cannot move the update into another folder. The names the
// finisher keeps beside the program come from the same full long path, so that a trailing dot
// or blank in the path as given cannot change which file they name.
struct Target {
  ParameterText longForm;  // empty: the target as given
  ParameterText fullLong;  // its full path, in its long form where that can be had; empty: none
  HeldFile folder;
  ParameterText folderPath;  // the path the folder was held by, with its last backslash
  ParameterText lockName;  // the lock taken for it; empty: none
};

// The file `name` beside the program, in its held folder.
inline bool OpenBeside(HeldFile& file, const Target& target, const char* name, platform::OpenFor purpose) {
  return file.Open(target.folder, target.folderPath.CString(), name, purpose);
}

inline const char* FetchTarget(const Target& target, ParameterText& text) {
  return target.longForm.Empty() ? Fetch(kTargetIndex, text) : target.longForm.CString();
}

// Fills `text` through a query with GetFullPathNameA's contract (the platform's path queries):
// asked for the size first, then for the bytes. False when either call fails, or the answer
// grew in between.
//
// The buffer has a byte more than the size asked for, and must come back holding text: Wine's
// GetFinalPathNameByHandleA counts the NUL in both its answers, and writes nothing into a buffer
// of exactly the size it gave. The NUL, always within the buffer, tells where the text ends.
template <typename Query>
bool QueryPath(ParameterText& text, Query query) {
  const uint32_t needed = query(nullptr, 0);
  if (needed < 2 || needed >= INT32_MAX) return false;
  char* bytes = text.SetLength(static_cast<int32_t>(needed));
  bytes[0] = '\0';
  const uint32_t stored = query(bytes, needed + 1);
  if (stored == 0 || stored > needed + 1) return false;
  const size_t length = std::strlen(bytes);
  if (length == 0) return false;
  text.SetLength(static_cast<int32_t>(length));
  return true;
}

// How a text the system holds in Unicode came out in the ANSI code page.
enum class Converted { kNone, kExactly, kApproximated };

// Fills `text` through a conversion with UnicodeCommandLineInAnsi's contract (the platform's
// conversions): asked for the bytes it needs (0: there is no text), then for the text. A failed
// or changing conversion counts as approximated: nothing is taken on a guess.
template <typename Conversion>
Converted ConvertExactly(ParameterText& text, Conversion convert) {
  bool approximated = false;
  const uint32_t needed = convert(nullptr, 0, &approximated);
  text.Clear();
  if (needed == 0) return approximated ? Converted::kApproximated : Converted::kNone;
  if (needed > INT32_MAX) return Converted::kApproximated;
  char* bytes = text.SetLength(static_cast<int32_t>(needed - 1));
  if (bytes != nullptr && convert(bytes, needed, &approximated) != needed) return Converted::kApproximated;
  return approximated ? Converted::kApproximated : Converted::kExactly;
}

// The text the program is restarted with after its quoted path (the hand-over's arguments), in
// `arguments`, empty for none. False when it is not spelled exactly in the ANSI code page, or does
// not convert at all: such arguments are refused, never dropped.
inline bool FetchRestartArguments(ParameterText& arguments) {
  // Through a lambda, not a pointer to the function: no address for the loader to relocate.
  return ConvertExactly(arguments, [](char* buffer, uint32_t size, bool* approximated) {
           return platform::RestartArgumentsInAnsi(buffer, size, approximated);
         }) != Converted::kApproximated;
}

// The path of the open file or folder as the system resolves it (links, junctions, subst drives and
// short names followed), in the plain form a full path has: C:\... or \\server\.... False when
// it cannot be had.
bool FinalPathOf(platform::FileHandle file, ParameterText& resolved);

// Names the target by its long form when its path holds short names, and finds its full long path.
void NameTargetByItsLongForm(Target& target);

// Holds the target's folder, as its full long path names it now; a folder that does not open is
// not held (target.folder tells), and the check of the target refuses it.
void HoldTargetFolder(Target& target);

// The target's file name in its folder (its full long path's last part).
const char* TargetName(const Target& target);
// The target's folder, from its full long path, with its last backslash: into `folder`.
void TargetFolder(const Target& target, ParameterText& folder);

// `path` made absolute against the current directory, into `full`. False when that cannot be had.
bool GetFullPath(const char* path, ParameterText& full);

// Capitals for the ASCII letters, a character at a time, so that the second byte of a
// double-byte character is never taken for a letter.
void FoldAsciiCase(ParameterText& text);

// The bytes of `path` up to and with its last backslash: its folder's; 0 when it has none.
int32_t FolderLength(const char* path);

// Cuts `path` after its last backslash, leaving its folder; unchanged when it has none.
void KeepFolder(ParameterText& path);

// Whether the new file lies in the target's folder, by their full paths: there it is itself what
// takes the target's place. Reached through another route (a short name, a junction), it is
// taken as lying elsewhere, and copied.
bool NewFileBesideTarget(const Target& target);

// Where a copy of a new file staged elsewhere waits beside the program, made from the program's
// full long path: its last character replaced by "~" (app.ex~), or by "+" for a name that ends in
// "~". The same name at every run, so that a later run finds what an interrupted one left; never
// longer than the program's own, so that it fits wherever its path does; never the program's
// name. What is found there is told apart by its bytes. Empty for a path with no file name.
void CopyNameBeside(const char* program, ParameterText& name);

// Makes `folder` (a folder's path, with or without its last backslash) the path of `fileName` in
// it. A drive's root keeps its one backslash.
void AppendFileName(ParameterText& folder, const char* fileName);
