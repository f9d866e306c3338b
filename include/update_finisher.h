/* update_finisher.h: hands a program's update over to update-finisher.exe. One header, for C and C++, Win32 only.
 *
 * Ship update-finisher.exe beside your program. Once the new version is on disk (staged), call
 *
 *     if (UpdateFinisherHandOver(L"C:\\Users\\me\\AppData\\Local\\MyApp\\update\\myapp.exe")) {
 *         ExitProcess(0);   (or return from main: end the process now, so that its file can be replaced)
 *     }
 *     (else tell the user why, from GetLastError(); the program goes on running as it is)
 *
 * update-finisher.exe then waits until this program has ended, copies the staged file over the
 * program's file, removes the staged file and starts the program again: alone on its command line,
 * from the same path. Nobody reads its exit code; at the next start, a staged file that is still
 * there means the update did not land.
 *
 * update-finisher works with paths in the system's ANSI code page. A path that code page cannot
 * spell exactly (a user name in another script is the usual case) would reach it approximated,
 * naming another file, so it refuses such paths; this function refuses them first, while the
 * program can still tell its user.
 *
 * UpdateFinisherHandOver(stagedFile) returns TRUE once update-finisher.exe has been started; the
 * caller must then end. It returns FALSE, with nothing started and no file touched, and sets the
 * reason for GetLastError():
 *   ERROR_INVALID_PARAMETER       no staged file named (null or empty)
 *   ERROR_FILE_NOT_FOUND          no update-finisher.exe beside the program
 *   ERROR_FILENAME_EXCED_RANGE    a path is too long: the ANSI calls take at most MAX_PATH - 1 bytes
 *   ERROR_NO_UNICODE_TRANSLATION  a path cannot be spelled exactly in the ANSI code page
 *   anything else                 from GetModuleFileNameW or CreateProcessW
 * It allocates nothing and throws nothing. A relative staged path is taken relative to the
 * current directory, which update-finisher inherits.
 */
#ifndef UPDATE_FINISHER_H
#define UPDATE_FINISHER_H

/* ---- What a whole program is: plain C, no system calls. update-finisher.exe checks a staged file
 * by these same rules, so a file this accepts is one it accepts. Define UPDATE_FINISHER_RULES_ONLY
 * before including this header to get only this part, on any system. ---- */

/* The rules read only the start of a file, so their cost does not grow with its size: a program's
 * headers must lie within its first UPDATE_FINISHER_HEAD_BYTES bytes (every linker puts them in
 * the first few hundred). */
#define UPDATE_FINISHER_HEAD_BYTES 4096

static __inline unsigned long UpdateFinisherLittle16(const unsigned char* at) {
  return (unsigned long)at[0] | ((unsigned long)at[1] << 8);
}

static __inline unsigned long UpdateFinisherLittle32(const unsigned char* at) {
  return UpdateFinisherLittle16(at) | (UpdateFinisherLittle16(at + 2) << 16);
}

/* Nonzero when a file of `fileSize` bytes that starts with the `headBytes` bytes at `head` is a
 * whole Windows program: "MZ"; a PE header, inside the file and within the bytes given, with a
 * PE32 or PE32+ optional header; not a DLL; every section's data inside the file; and a
 * certificate table (a signature), when it has one, inside the file too. A download cut short
 * fails the last two: its sections or its signature run past its end. */
static __inline int UpdateFinisherIsWholeProgram(const unsigned char* head, unsigned long headBytes,
                                                 unsigned long long fileSize) {
  unsigned long long pe, optional, sections, headersEnd;
  unsigned long sectionCount, optionalSize, fixedPart, i;
  if (headBytes > fileSize) headBytes = (unsigned long)fileSize;
  if (headBytes < 64 || head[0] != 'M' || head[1] != 'Z') return 0;
  pe = UpdateFinisherLittle32(head + 60);
  if (pe + 24 > headBytes) return 0;
  if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return 0;
  sectionCount = UpdateFinisherLittle16(head + pe + 6);
  optionalSize = UpdateFinisherLittle16(head + pe + 20);
  if ((UpdateFinisherLittle16(head + pe + 22) & 0x2000) != 0) return 0; /* IMAGE_FILE_DLL */
  optional = pe + 24;
  sections = optional + optionalSize;
  headersEnd = sections + 40ull * sectionCount;
  if (headersEnd > headBytes || optionalSize < 2) return 0;
  /* The optional header up to its count of data directories, which differs in place between the two. */
  switch (UpdateFinisherLittle16(head + optional)) {
    case 0x10B: fixedPart = 96; break;  /* PE32 */
    case 0x20B: fixedPart = 112; break; /* PE32+ */
    default: return 0;
  }
  if (optionalSize < fixedPart) return 0;
  if (UpdateFinisherLittle32(head + optional + fixedPart - 4) > 4) {
    /* Directory 4, the certificate table, is the one directory given as a file offset. */
    const unsigned char* certificates = head + optional + fixedPart + 4 * 8;
    if (optionalSize < fixedPart + 5 * 8) return 0;
    if (UpdateFinisherLittle32(certificates + 4) != 0 &&
        (unsigned long long)UpdateFinisherLittle32(certificates) + UpdateFinisherLittle32(certificates + 4) > fileSize) {
      return 0;
    }
  }
  for (i = 0; i < sectionCount; ++i) {
    const unsigned char* section = head + sections + 40 * i;
    const unsigned long rawSize = UpdateFinisherLittle32(section + 16);
    if (rawSize != 0 && (unsigned long long)UpdateFinisherLittle32(section + 20) + rawSize > fileSize) return 0;
  }
  return 1;
}

#ifndef UPDATE_FINISHER_RULES_ONLY
/* ---- The hand-over: Win32 only. ---- */

#ifndef _WIN32
#error "update_finisher.h hands over on Windows only; define UPDATE_FINISHER_RULES_ONLY for the rules alone"
#endif

#include <windows.h>

#define UPDATE_FINISHER_EXE L"update-finisher.exe"

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes of `path` in the ANSI code page, or -1 when that code page cannot spell it exactly. */
static __inline int UpdateFinisherAnsiLength(const WCHAR* path) {
  BOOL approximated = FALSE;
  /* A UTF-8 code page spells every character; it takes neither the flag nor the question. */
  const BOOL utf8 = GetACP() == CP_UTF8;
  const int bytes = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, path, -1, NULL,
                                        0, NULL, utf8 ? NULL : &approximated);
  return bytes == 0 || approximated ? -1 : bytes - 1;
}

/* Appends `text` to `out` at `*used` (in characters), in double quotes when `quoted`. */
static __inline void UpdateFinisherAppend(WCHAR* out, int* used, const WCHAR* text, BOOL quoted) {
  if (quoted) out[(*used)++] = L'"';
  while (*text != L'\0') out[(*used)++] = *text++;
  if (quoted) out[(*used)++] = L'"';
  out[*used] = L'\0';
}

static __inline BOOL UpdateFinisherHandOver(const WCHAR* stagedFile) {
  WCHAR self[MAX_PATH];
  WCHAR finisher[MAX_PATH + 32];
  /* Three paths of fewer than MAX_PATH characters each, in quotes, two blanks, the NUL. */
  WCHAR commandLine[3 * (MAX_PATH + 2) + 3];
  const WCHAR* paths[3];
  STARTUPINFOW startup;
  PROCESS_INFORMATION process;
  DWORD selfLength;
  int folderLength = 0;
  int used = 0;
  int i;

  if (stagedFile == NULL || stagedFile[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  selfLength = GetModuleFileNameW(NULL, self, MAX_PATH);
  if (selfLength == 0) return FALSE;
  if (selfLength >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  for (i = 0; i < (int)selfLength; ++i) {
    if (self[i] == L'\\') folderLength = i + 1;
  }
  for (i = 0; i < folderLength; ++i) finisher[i] = self[i];
  finisher[folderLength] = L'\0';
  UpdateFinisherAppend(finisher, &folderLength, UPDATE_FINISHER_EXE, FALSE);

  /* Checked in the ANSI code page, as update-finisher will use them. */
  paths[0] = finisher;
  paths[1] = stagedFile;
  paths[2] = self;
  for (i = 0; i < 3; ++i) {
    const int bytes = UpdateFinisherAnsiLength(paths[i]);
    if (bytes < 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return FALSE;
    }
    if (bytes >= MAX_PATH || lstrlenW(paths[i]) >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return FALSE;
    }
  }
  {
    const DWORD attributes = GetFileAttributesW(finisher);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
  }

  /* Every path in quotes, as any of them may hold blanks. */
  for (i = 0; i < 3; ++i) {
    if (i > 0) UpdateFinisherAppend(commandLine, &used, L" ", FALSE);
    UpdateFinisherAppend(commandLine, &used, paths[i], TRUE);
  }
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  /* Named as the program file itself, so nothing is searched for; no handles inherited, so
     update-finisher holds nothing of this process open. */
  if (!CreateProcessW(finisher, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return FALSE;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return TRUE;
}

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_FINISHER_RULES_ONLY */

#endif /* UPDATE_FINISHER_H */
