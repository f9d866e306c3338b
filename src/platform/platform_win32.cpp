// The platform layer on Win32: kernel32 and user32 in their ANSI forms, memory from the C run-time, and what the hand-over header shares.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

// The hand-over header's Win32 part, which it shares with the finisher: what both do with the system
// is written once, there.
#undef UPDATE_FINISHER_RULES_ONLY
#define UPDATE_FINISHER_SHARED_ONLY
#include "update_finisher.h"

static_assert(platform::kErrorFileNotFound == ERROR_FILE_NOT_FOUND, "error codes pass through");
static_assert(platform::kErrorPathNotFound == ERROR_PATH_NOT_FOUND, "error codes pass through");
static_assert(platform::kErrorAccessDenied == ERROR_ACCESS_DENIED, "error codes pass through");
static_assert(platform::kErrorSharingViolation == ERROR_SHARING_VIOLATION, "error codes pass through");
static_assert(platform::kErrorDiskFull == ERROR_DISK_FULL, "error codes pass through");
static_assert(platform::kErrorInvalidName == ERROR_INVALID_NAME, "error codes pass through");
static_assert(platform::kErrorFileExists == ERROR_FILE_EXISTS, "error codes pass through");
static_assert(platform::kErrorInvalidParameter == ERROR_INVALID_PARAMETER, "error codes pass through");
static_assert(platform::kErrorAlreadyExists == ERROR_ALREADY_EXISTS, "error codes pass through");
static_assert(platform::kErrorFilenameTooLong == ERROR_FILENAME_EXCED_RANGE, "error codes pass through");
static_assert(platform::kErrorInternal == ERROR_INTERNAL_ERROR, "error codes pass through");
static_assert(platform::kInvalidAttributes == INVALID_FILE_ATTRIBUTES, "attributes pass through");
static_assert(platform::kAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "attributes pass through");
static_assert(platform::kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "attributes pass through");

namespace {

// The one message record of the wait loop, for the life of the process.
MSG messageRecord;

// Whether this run is the elevated part of an update, its channel open.
bool elevatedPart = false;

// For copies and comparisons, in static storage: the program's file stays small, and the copy
// makes few round trips.
char dataBuffer[1 << 20];

// `text` (an ANSI string) in Unicode, into `wide` (MAX_PATH characters). Every character of an
// ANSI code page has one Unicode character, so the conversion is exact; bytes that form no
// character refuse it.
bool ExactWide(const char* text, WCHAR* wide) {
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, wide, MAX_PATH) != 0;
}

}  // namespace

namespace platform {

void* ResizeMemory(void* block, size_t bytes) { return std::realloc(block, bytes); }
void ReleaseMemory(void* block) { std::free(block); }

const char* CommandLine() { return GetCommandLineA(); }

// `text` in the ANSI code page without look-alikes ("best fit"): a character the code page lacks
// sets `approximated`, and so does a text that does not convert at all. WideCharToMultiByte's
// contract otherwise.
static uint32_t ExactAnsi(const WCHAR* text, char* buffer, int size, bool* approximated) {
  const int stored = UpdateFinisherToCodePage(text, GetACP(), buffer, size);
  *approximated = stored <= 0;
  return stored > 0 ? static_cast<uint32_t>(stored) : 0;
}

uint32_t UnicodeCommandLineInAnsi(char* buffer, uint32_t size, bool* approximated) {
  return ExactAnsi(GetCommandLineW(), buffer, static_cast<int>(size), approximated);
}

uint32_t RestartArgumentsInAnsi(char* buffer, uint32_t size, bool* approximated) {
  // An environment variable holds at most 32,767 characters.
  static WCHAR arguments[32768];
  const DWORD length = GetEnvironmentVariableW(UPDATE_FINISHER_ARGUMENTS_VARIABLE, arguments, 32768);
  *approximated = length >= 32768;
  if (length == 0 || length >= 32768) return 0;
  return ExactAnsi(arguments, buffer, static_cast<int>(size), approximated);
}

uint32_t UnicodeLength(const char* text) {
  const int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  return units > 0 ? static_cast<uint32_t>(units - 1) : 0;
}

uint32_t ModuleFileName(char* buffer, uint32_t size) {
  return GetModuleFileNameA(nullptr, buffer, size);
}

// Every ANSI code page is ASCII below 0x80 (lead bytes of double-byte characters are 0x81 and
// up), so CharNextA would step one byte there; answering that here saves a call per character in
// the wait loop, which splits the command line at every attempt. In UTF-8, which the manifest
// asks for, CharNextA steps one byte (no byte leads a double-byte character there): a character
// is its first byte and the continuation bytes (0x80 to 0xBF) after it, so that a name's last
// character is replaced whole. No ASCII byte is ever passed over either way.
const char* NextCharacter(const char* position) {
  const unsigned char byte = static_cast<unsigned char>(*position);
  if (byte != 0 && byte < 0x80) return position + 1;
  if (GetACP() != CP_UTF8) return CharNextA(position);
  do {
    ++position;
  } while ((static_cast<unsigned char>(*position) & 0xC0) == 0x80);
  return position;
}

uint32_t FullPathName(const char* path, char* buffer, uint32_t size) {
  return GetFullPathNameA(path, size, buffer, nullptr);
}

uint32_t LongPathName(const char* path, char* buffer, uint32_t size) {
  // In Unicode, as the ANSI call would approximate a long name the code page cannot spell.
  static WCHAR given[MAX_PATH];
  static WCHAR longForm[MAX_PATH];
  if (!ExactWide(path, given)) return 0;
  const DWORD length = GetLongPathNameW(given, longForm, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  bool approximated = false;
  const uint32_t needed = ExactAnsi(longForm, nullptr, 0, &approximated);
  if (approximated) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (needed > size) return needed;
  return ExactAnsi(longForm, buffer, static_cast<int>(size), &approximated) - 1;
}

namespace {
HANDLE namedLock = nullptr;
}  // namespace

// Kept until let go of: the system lets go of it when the process ends, however it ends.
bool TakeNamedLock(const char* name) {
  namedLock = CreateMutexA(nullptr, TRUE, name);
  if (namedLock == nullptr) return false;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return true;
  CloseHandle(namedLock);
  namedLock = nullptr;
  return false;
}

// A holder that ended without letting go (killed) leaves the lock abandoned: it is ours then too.
// No message wakes the wait: the finisher has no window, and has not touched its queue yet.
bool TakeNamedLockWithin(const char* name, uint32_t milliseconds) {
  namedLock = CreateMutexA(nullptr, FALSE, name);
  if (namedLock == nullptr) return false;
  const DWORD waited = MsgWaitForMultipleObjectsEx(1, &namedLock, milliseconds, 0, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) return true;
  CloseHandle(namedLock);
  namedLock = nullptr;
  return false;
}

void LetGoOfNamedLock() {
  if (namedLock == nullptr) return;
  ReleaseMutex(namedLock);
  CloseHandle(namedLock);
  namedLock = nullptr;
}

namespace {
HANDLE namedFlag = nullptr;
}  // namespace

// A flag is an event, which lives as long as a handle to it; raised, it wakes the one wait on it
// and is lowered by that wait.
bool ShowNamedFlag(const char* name) {
  namedFlag = CreateEventA(nullptr, FALSE, FALSE, name);
  return namedFlag != nullptr;
}

void HideNamedFlag() {
  if (namedFlag != nullptr) CloseHandle(namedFlag);
  namedFlag = nullptr;
}

bool IsFlagShown(const char* name) {
  const HANDLE flag = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (flag == nullptr) return false;
  CloseHandle(flag);
  return true;
}

// Opened only when somebody shows it; never made here.
bool RaiseNamedFlag(const char* name) {
  const HANDLE flag = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  if (flag == nullptr) return false;
  SetEvent(flag);
  CloseHandle(flag);
  return true;
}

bool FlagRaised() { return namedFlag != nullptr && WaitForSingleObject(namedFlag, 0) == WAIT_OBJECT_0; }

bool PeekMessageRemove() { return PeekMessageA(&messageRecord, nullptr, 0, 0, PM_REMOVE) != 0; }
void TranslateMessageRecord() { TranslateMessage(&messageRecord); }
void DispatchMessageRecord() { DispatchMessageA(&messageRecord); }

uint32_t LastError() { return GetLastError(); }

uint32_t FileAttributes(const char* path) { return GetFileAttributesA(path); }

namespace {

// How a file is opened for each purpose, in the order of OpenFor.
struct OpenMode {
  DWORD access;
  DWORD sharing;
  DWORD flags;
};
OpenMode ModeFor(OpenFor purpose) {
  static const struct {
    DWORD access;
    DWORD sharing;
  } kModes[] = {
      {GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ},
      {GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ},
      {0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_READ | DELETE, FILE_SHARE_READ},
  };
  const auto& mode = kModes[static_cast<int>(purpose)];
  // Only a folder is opened with backup semantics: without them, a folder does not open as a file.
  DWORD flags = purpose == OpenFor::kFolder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL;
  if (purpose == OpenFor::kLeftover) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return {mode.access, mode.sharing, flags};
}

// Room for a folder's final path and a file's name in it: the \\?\ form takes paths past MAX_PATH.
constexpr DWORD kLongPathChars = 32768;
WCHAR pathInFolder[kLongPathChars];

// `pathInFolder` made the path of `name` (exactly converted) in the open `folder`, as the folder's
// final path names it now, or where the volume answers none, as `folderPath` (the path it was
// opened by) does. False when that cannot be had.
bool NamePathInFolder(HANDLE folder, const char* folderPath, const char* name) {
  constexpr DWORD kFolderChars = kLongPathChars - MAX_PATH - 2;
  DWORD length = GetFinalPathNameByHandleW(folder, pathInFolder, kFolderChars, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kFolderChars) {
    const int converted = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, folderPath, -1, pathInFolder, kFolderChars);
    if (converted <= 1) return false;
    length = static_cast<DWORD>(converted - 1);
  }
  DWORD used = length;
  if (pathInFolder[used - 1] != L'\\') pathInFolder[used++] = L'\\';
  return ExactWide(name, pathInFolder + used);
}

}  // namespace

#ifdef UPDATE_FINISHER_TEST_RIGHTS_WITHHELD
// A test build's stand-in, for the end-to-end cases under Wine (where everything runs as root), for
// a folder only administrators may change: in a folder that holds a file of this name, a run that
// is not the elevated part may change neither the folder nor its files, nor open one for deletion.
static bool RightsWithheld(const char* path) {
  char marker[MAX_PATH * 2];
  const char* last = std::strrchr(path, '\\');
  const size_t folder = last == nullptr ? 0 : static_cast<size_t>(last - path) + 1;
  static const char kMarker[] = "update-finisher-test-rights-withheld";
  if (elevatedPart || folder + sizeof kMarker > sizeof marker) return false;
  std::memcpy(marker, path, folder);
  std::memcpy(marker + folder, kMarker, sizeof kMarker);
  return GetFileAttributesA(marker) != INVALID_FILE_ATTRIBUTES;
}
#endif

FileHandle OpenFileAt(const char* path, OpenFor purpose) {
#ifdef UPDATE_FINISHER_TEST_RIGHTS_WITHHELD
  if (purpose == OpenFor::kDeletion && RightsWithheld(path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
#endif
  const OpenMode mode = ModeFor(purpose);
  const HANDLE file = CreateFileA(path, mode.access, mode.sharing, nullptr, OPEN_EXISTING, mode.flags, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

FileHandle OpenFileIn(FileHandle folder, const char* folderPath, const char* name, OpenFor purpose) {
  if (!NamePathInFolder(folder, folderPath, name)) return nullptr;
  const OpenMode mode = ModeFor(purpose);
  const HANDLE file = CreateFileW(pathInFolder, mode.access, mode.sharing, nullptr, OPEN_EXISTING, mode.flags, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// ASCII letters in capitals, as the file system compares names.
inline char Folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void VisitNamesIn(FileHandle folder, const char* folderPath, const char* prefix, NameVisitor visit, void* context) {
  if (!NamePathInFolder(folder, folderPath, prefix)) return;
  const int end = lstrlenW(pathInFolder);
  pathInFolder[end] = L'*';
  pathInFolder[end + 1] = L'\0';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pathInFolder, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const size_t prefixLength = std::strlen(prefix);
  do {
    // The pattern also matches short names: only a long name that begins with the prefix, in any
    // letter case, is one.
    static char name[MAX_PATH * 4];
    bool approximated = false;
    bool begins = ExactAnsi(found.cFileName, name, sizeof name, &approximated) > 0 && !approximated;
    for (size_t at = 0; begins && at < prefixLength; ++at) begins = Folded(name[at]) == Folded(prefix[at]);
    if (begins) visit(name, context);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

FileHandle CreateNewFile(const char* path) {
  // A link at the name is not followed: its existence alone refuses the creation.
  const HANDLE file = CreateFileA(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void CloseFile(FileHandle file) { CloseHandle(file); }

uint32_t FinalPathName(FileHandle file, char* buffer, uint32_t size) {
  return GetFinalPathNameByHandleA(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

bool FlushFile(FileHandle file) { return FlushFileBuffers(file) != 0; }

bool ClearReadOnly(FileHandle file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  // Times of 0 stay as they are; attributes of 0 would too, so the plain state has its own name.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = information.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool CopyFileData(FileHandle source, FileHandle destination) {
  return UpdateFinisherCopyData(source, destination, reinterpret_cast<unsigned char*>(dataBuffer), sizeof dataBuffer) != 0;
}

bool BeginsWith(FileHandle file, FileHandle prefix) {
  return UpdateFinisherBeginsWith(file, prefix, FALSE, reinterpret_cast<unsigned char*>(dataBuffer), sizeof dataBuffer) != 0;
}

#ifdef UPDATE_FINISHER_BENCH_HOOKS
// Only in the benchmark's build of this file: lets it count attempts without a fake in between.
void (*afterRenameAttempt)(const char* path, bool renamed) = nullptr;
#endif

bool RenameInto(FileHandle file, FileHandle folder, const char* name, bool replace) {
  static WCHAR wide[MAX_PATH];
  bool renamed = ExactWide(name, wide) && UpdateFinisherRenameInto(file, folder, wide, replace);
  if (!renamed && GetLastError() == 0) SetLastError(ERROR_NO_UNICODE_TRANSLATION);
#ifdef UPDATE_FINISHER_BENCH_HOOKS
  if (afterRenameAttempt != nullptr) {
    const DWORD error = GetLastError();
    afterRenameAttempt(name, renamed);
    SetLastError(error);
  }
#endif
  return renamed;
}

bool DeleteOnClose(FileHandle file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool KeepOnClose(FileHandle file) {
  FILE_DISPOSITION_INFO disposition = {FALSE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool MakeHardLinkIn(FileHandle folder, const char* folderPath, const char* link, const char* existing) {
  static WCHAR existingPath[kLongPathChars];
  if (!NamePathInFolder(folder, folderPath, existing)) return false;
  lstrcpyW(existingPath, pathInFolder);
  return NamePathInFolder(folder, folderPath, link) && CreateHardLinkW(pathInFolder, existingPath, nullptr) != 0;
}

bool DescribeFile(FileHandle file, FileFacts* facts) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  facts->identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
  facts->size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  return true;
}

uint32_t ReadFromFileAt(FileHandle file, uint64_t offset, char* buffer, uint32_t size) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  return ReadFile(file, buffer, size, &read, &at) ? read : 0;
}

void SignerSubject(char* signedData, uint32_t size, UpdateFinisherSigner* signer) {
  UpdateFinisherSubjectOf(reinterpret_cast<unsigned char*>(signedData), size, signer);
}

// The file is read through its handle; the path it goes with is the handle's own, or where the
// volume answers none, the one it was opened by.
bool SignatureIsValid(FileHandle file, const char* given) {
  static WCHAR path[kLongPathChars];
  const DWORD length = GetFinalPathNameByHandleW(file, path, kLongPathChars, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if ((length == 0 || length >= kLongPathChars) &&
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, given, -1, path, kLongPathChars) <= 1) {
    return false;
  }
  return UpdateFinisherSignatureHolds(file, path) != 0;
}

bool FreeBytesForCaller(const char* folder, uint64_t* bytes) {
  ULARGE_INTEGER free;
  if (!GetDiskFreeSpaceExA(folder, &free, nullptr, nullptr)) return false;
  *bytes = free.QuadPart;
  return true;
}

namespace {

// The identity of the file at `path` (wide), opened without access to its contents; false when it
// cannot be had.
bool IdentityAt(const WCHAR* path, FileIdentity* identity) {
  FileFacts facts;
  const HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool described = DescribeFile(file, &facts);
  CloseHandle(file);
  if (described) *identity = facts.identity;
  return described;
}

// The identity of the file the process runs.
bool ImageIdentity(HANDLE process, FileIdentity* identity) {
  static WCHAR image[kLongPathChars];
  DWORD size = kLongPathChars;
  return QueryFullProcessImageNameW(process, 0, image, &size) && IdentityAt(image, identity);
}

bool SameIdentity(const FileIdentity& first, const FileIdentity& second) {
  return first.volumeSerial == second.volumeSerial && first.indexHigh == second.indexHigh &&
         first.indexLow == second.indexLow;
}

ULONGLONG CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return ~0ull;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// How a look through the system's processes went.
enum class Listed { kFound, kNone, kUnlisted };

// Calls `found` with each process of the system until it says so: kFound then, kNone when none did,
// kUnlisted when the processes cannot be listed.
template <typename Found>
Listed FindProcess(Found found) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Listed::kUnlisted;
  bool any = false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !any; more = Process32NextW(snapshot, &entry)) {
    any = found(entry);
  }
  CloseHandle(snapshot);
  return any ? Listed::kFound : Listed::kNone;
}

// Whether the process listed as `entry` can be looked at (the system's, other users' cannot) and
// `holds` for it, the process opened to be waited for too; `kept` keeps it open when it holds.
template <typename Holds>
bool Examine(const PROCESSENTRY32W& entry, Holds holds, HANDLE* kept = nullptr) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
  if (process == nullptr) return false;
  const bool held = holds(process);
  if (held && kept != nullptr) {
    *kept = process;
  } else {
    CloseHandle(process);
  }
  return held;
}

}  // namespace

// A running program's file refuses to be opened for writing, but so does a read-only one, and one
// another process holds: only the processes themselves tell.
int32_t OpenProcessesRunning(const char* path, ProcessHandle* processes, uint32_t most) {
  static WCHAR wide[MAX_PATH];
  FileIdentity program;
  if (!ExactWide(path, wide) || !IdentityAt(wide, &program)) return -1;
  uint32_t count = 0;
  const DWORD self = GetCurrentProcessId();
  const Listed listed = FindProcess([&](const PROCESSENTRY32W& entry) {
    HANDLE kept = nullptr;
    if (entry.th32ProcessID != self && Examine(entry, [&program](HANDLE process) {
          FileIdentity image;
          return ImageIdentity(process, &image) && SameIdentity(image, program);
        }, &kept)) {
      processes[count++] = kept;
    }
    return count == most;
  });
  return listed == Listed::kUnlisted ? -1 : static_cast<int32_t>(count);
}

Waited WaitForProcessesOrMessage(const ProcessHandle* processes, uint32_t count, uint32_t milliseconds, uint32_t* ended) {
  const DWORD waited = MsgWaitForMultipleObjectsEx(count, processes, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (waited < WAIT_OBJECT_0 + count) {
    *ended = waited - WAIT_OBJECT_0;
    return Waited::kEnded;
  }
  if (waited == WAIT_OBJECT_0 + count) return Waited::kMessage;
  return waited == WAIT_TIMEOUT ? Waited::kTimedOut : Waited::kFailed;
}

namespace {

// What a start needs, made before it where it can be: the environment for one outcome, and the
// folder this process's current folder was (empty: it could not be read).
WCHAR* environment = nullptr;
uint32_t environmentOutcome = 0;
WCHAR currentFolder[MAX_PATH];
bool currentFolderRead = false;

}  // namespace

// The environment is this process's in Unicode, as its own programs get it, without the restart
// arguments, the hand-over's record and any outcome it inherited itself, with the outcome added.
void PrepareStart(uint32_t outcome) {
  if (!currentFolderRead) {
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, currentFolder);
    if (length == 0 || length >= MAX_PATH) currentFolder[0] = L'\0';
    currentFolderRead = true;
  }
  if (environment != nullptr && environmentOutcome == outcome) return;
  WCHAR digits[24];
  const WCHAR* const added[] = {UPDATE_FINISHER_OUTCOME_VARIABLE, UpdateFinisherDecimal(outcome, digits), nullptr};
  if (environment != nullptr) HeapFree(GetProcessHeap(), 0, environment);
  environment = UpdateFinisherEnvironmentWith(added);
  environmentOutcome = outcome;
}

// In Unicode, converted exactly: a command line in UTF-8 takes up to three bytes for a character,
// and CreateProcessA's conversion cuts it past 65,535 bytes where CreateProcessW takes 32,767
// characters.
bool StartProgram(const char* application, const char* commandLine, const char* folder, uint32_t outcome,
                  ProcessHandle* startedProcess) {
  static WCHAR wideApplication[MAX_PATH];
  static WCHAR wideCommandLine[32768];
  static WCHAR wideFolder[MAX_PATH];
  PrepareStart(outcome);
  if (environment == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (!ExactWide(application, wideApplication) ||
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, commandLine, -1, wideCommandLine, 32768) == 0 ||
      (folder != nullptr && !ExactWide(folder, wideFolder))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  if (folder == nullptr && currentFolder[0] == L'\0') {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNA;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(wideApplication, wideCommandLine, nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, environment,
                      folder != nullptr ? wideFolder : currentFolder, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  if (startedProcess != nullptr) {
    *startedProcess = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  return true;
}

// The process is the first handle, so that its end is told before a flag or a message.
Waited WaitForProcessOrMessage(ProcessHandle process, uint32_t milliseconds) {
  HANDLE handles[2] = {process, namedFlag};
  const DWORD count = namedFlag != nullptr ? 2 : 1;
  const DWORD waited = MsgWaitForMultipleObjectsEx(count, handles, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (waited == WAIT_OBJECT_0) return Waited::kEnded;
  if (waited == WAIT_OBJECT_0 + count) return Waited::kMessage;
  if (waited == WAIT_OBJECT_0 + 1) return Waited::kFlagRaised;
  return waited == WAIT_TIMEOUT ? Waited::kTimedOut : Waited::kFailed;
}

bool ProcessExitCode(ProcessHandle process, uint32_t* code) {
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process, &exitCode)) return false;
  *code = exitCode;
  return true;
}

void CloseProcess(ProcessHandle process) { CloseHandle(process); }

bool DescribeProcess(ProcessHandle process, ProcessFacts* facts) {
  facts->id = GetProcessId(process);
  facts->created = CreationTime(process);
  return facts->id != 0 && facts->created != ~0ull && ImageIdentity(process, &facts->image);
}

namespace {

// The number of the process that started this one, as the system lists it; 0 when it cannot.
DWORD ParentId() {
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  FindProcess([self, &parent](const PROCESSENTRY32W& entry) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    return parent != 0;
  });
  return parent;
}

}  // namespace

// The number a process was started under is used again once it has gone and nobody holds it: a
// process of that number created after this one is not the one that started it.
bool DescribeParent(ProcessFacts* facts) {
  const DWORD parent = ParentId();
  const HANDLE process = parent == 0 ? nullptr : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (process == nullptr) return false;
  const bool described = DescribeProcess(process, facts) && facts->created <= CreationTime(GetCurrentProcess());
  CloseHandle(process);
  return described;
}

// Its number cannot be used again while it is held open here, but a process listed under it may
// be an older one's child: only one created after it counts.
bool FinisherStartedBy(ProcessHandle started, const FileIdentity& finisher) {
  FileIdentity own;
  const DWORD id = GetProcessId(started);
  const ULONGLONG created = CreationTime(started);
  return ImageIdentity(GetCurrentProcess(), &own) &&
         FindProcess([id, created, &own, &finisher](const PROCESSENTRY32W& entry) {
           return entry.th32ParentProcessID == id && Examine(entry, [created, &own, &finisher](HANDLE process) {
                    FileIdentity image;
                    return CreationTime(process) >= created && ImageIdentity(process, &image) &&
                           (SameIdentity(image, own) || SameIdentity(image, finisher));
                  });
         }) == Listed::kFound;
}

namespace {

// The hand-over's record, once looked for; null when nobody waits for the verdict, or it was told.
UpdateFinisherVerdict* verdict = nullptr;
HANDLE verdictMemory = nullptr;
bool lookedForCaller = false;

// The channel of the route through the elevated part: memory without a name, which the user part
// makes and the elevated part takes from its parent's handles, with an event for each direction.
struct Channel {
  uint32_t mark;
  uint32_t user;  // the user part's process id
  UpdateFinisherSize toElevated;  // the events, by their handles' values in the user part
  UpdateFinisherSize toUser;
  PartnerMessage fromUser;
  PartnerMessage fromElevated;
};
constexpr uint32_t kChannelMark = 0x43465530u;  // "0UFC"
Channel* channel = nullptr;
HANDLE channelMemory = nullptr;
HANDLE partner = nullptr;      // the other part's process
HANDLE heardEvent = nullptr;   // set by the other part once it has told
HANDLE tellEvent = nullptr;    // set to tell it
bool verdictTold = false;

}  // namespace

// The record comes by a handle only the hand-over could pass: memory without a name, inherited by
// this process alone. A value that is not such memory, or memory not marked as the hand-over's,
// or from another process than this one's parent, is nobody's: a process that starts a finisher
// by hand, with the variable in its environment, gets the finisher that starts its program again.
bool CallerListens() {
  if (elevatedPart) return !verdictTold;
  if (lookedForCaller) return verdict != nullptr;
  lookedForCaller = true;
  WCHAR value[24];
  const DWORD length = GetEnvironmentVariableW(UPDATE_FINISHER_HAND_OVER_VARIABLE, value, 24);
  if (length == 0 || length >= 24) return false;
  ULONGLONG number = 0;
  for (DWORD at = 0; at < length; ++at) {
    if (value[at] < L'0' || value[at] > L'9') return false;
    number = number * 10 + static_cast<ULONGLONG>(value[at] - L'0');
  }
  const HANDLE memory = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(number));
  auto* const record = static_cast<UpdateFinisherVerdict*>(
      MapViewOfFile(memory, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(UpdateFinisherVerdict)));
  if (record == nullptr) return false;
  if (record->mark != UPDATE_FINISHER_VERDICT_MARK || record->error != UPDATE_FINISHER_VERDICT_PENDING ||
      record->caller != ParentId()) {
    UnmapViewOfFile(record);
    return false;
  }
  verdict = record;
  verdictMemory = memory;
  return true;
}

// A caller killed meanwhile may have left its number to a process started after this one: not it.
ProcessHandle OpenCaller() {
  if (elevatedPart || !CallerListens()) return nullptr;
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, verdict->caller);
  if (process == nullptr || CreationTime(process) <= CreationTime(GetCurrentProcess())) return process;
  CloseHandle(process);
  return nullptr;
}

// Whichever side first swaps the record's pending mark decides: the hand-over may have given up.
bool TellCaller(uint32_t error) {
  if (!CallerListens()) return false;
  // The elevated part's caller is the user part, which tells it on and answers.
  if (elevatedPart) {
    verdictTold = true;
    TellPartner({Said::kVerdict, error, {}});
    PartnerMessage answer;
    return HearPartner(&answer) && answer.said == Said::kGo;
  }
  const HANDLE told = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(verdict->told));
  const bool decided =
      InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&verdict->error), static_cast<LONG>(error),
                                 static_cast<LONG>(UPDATE_FINISHER_VERDICT_PENDING)) ==
      static_cast<LONG>(UPDATE_FINISHER_VERDICT_PENDING);
  SetEvent(told);  // a system call: the record is written before the hand-over wakes
  CloseHandle(told);
  UnmapViewOfFile(verdict);
  CloseHandle(verdictMemory);
  verdict = nullptr;
  return decided;
}

bool ElevationAsked() {
  return !elevatedPart && CallerListens() && (verdict->asked & UPDATE_FINISHER_ELEVATE_IF_NEEDED) != 0;
}

// Asked of the file itself: each right on its own, as any one of them would let this user change it.
bool ChangeableByThisUser(const char* path) {
#ifdef UPDATE_FINISHER_TEST_RIGHTS_WITHHELD
  if (RightsWithheld(path)) return false;
#endif
  for (const DWORD access : {static_cast<DWORD>(FILE_WRITE_DATA), static_cast<DWORD>(DELETE), static_cast<DWORD>(WRITE_DAC),
                             static_cast<DWORD>(WRITE_OWNER)}) {
    const HANDLE opened = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    if (opened != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return true;
  }
  return false;
}

// shell32 is loaded for the prompt alone: every other run starts without it.
ProcessHandle StartElevatedPart() {
  using ShellExecuteExWCall = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
  const HMODULE shell = LoadLibraryW(L"shell32.dll");
  const auto shellExecute = shell == nullptr ? nullptr
                                             : reinterpret_cast<ShellExecuteExWCall>(
                                                   reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteExW")));
  channelMemory = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Channel), nullptr);
  channel = channelMemory == nullptr ? nullptr
                                     : static_cast<Channel*>(MapViewOfFile(channelMemory, FILE_MAP_WRITE, 0, 0, sizeof(Channel)));
  tellEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  heardEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (shellExecute == nullptr || channel == nullptr || tellEvent == nullptr || heardEvent == nullptr) return nullptr;
  channel->mark = kChannelMark;
  channel->user = GetCurrentProcessId();
  channel->toElevated = reinterpret_cast<ULONG_PTR>(tellEvent);
  channel->toUser = reinterpret_cast<ULONG_PTR>(heardEvent);
  // Its parameters: this process's own two, exactly as given (after the program's name, quoted or
  // not), then the channel's number.
  static WCHAR module[kLongPathChars];
  static WCHAR parameters[kLongPathChars + 32];
  const DWORD moduleLength = GetModuleFileNameW(nullptr, module, kLongPathChars);
  const WCHAR* own = GetCommandLineW();
  const WCHAR end = *own == L'"' ? L'"' : L' ';
  if (*own == L'"') ++own;
  while (*own != L'\0' && *own != end && *own != L'\t') ++own;
  if (*own == L'"') ++own;
  while (*own == L' ' || *own == L'\t') ++own;
  WCHAR digits[24];
  const int length = lstrlenW(own);
  if (moduleLength == 0 || moduleLength >= kLongPathChars || length + 24 >= static_cast<int>(kLongPathChars)) return nullptr;
  lstrcpyW(parameters, own);
  parameters[length] = L' ';
  lstrcpyW(parameters + length + 1, UpdateFinisherDecimal(reinterpret_cast<ULONG_PTR>(channelMemory), digits));
  SHELLEXECUTEINFOW start = {};
  start.cbSize = sizeof start;
  start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  start.lpVerb = L"runas";
  start.lpFile = module;
  start.lpParameters = parameters;
  start.nShow = SW_SHOWNORMAL;
  if (!shellExecute(&start)) return nullptr;
  if (start.hProcess == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), start.hProcess, GetCurrentProcess(), &partner, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return start.hProcess;
}

// Only a parent that runs this very file, started before this process, and the channel it made: the
// number alone names nothing in any other process.
bool OpenChannelFromParent(uint32_t number) {
  ProcessFacts parent;
  FileIdentity own;
  if (!DescribeParent(&parent) || !ImageIdentity(GetCurrentProcess(), &own) || !SameIdentity(parent.image, own)) return false;
  const HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent.id);
  if (process == nullptr) return false;
  const HANDLE self = GetCurrentProcess();
  HANDLE memory = nullptr;
  Channel* mapped = nullptr;
  if (CreationTime(process) == parent.created &&
      DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(number)), self, &memory,
                      FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0)) {
    mapped = static_cast<Channel*>(MapViewOfFile(memory, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Channel)));
    CloseHandle(memory);
  }
  if (mapped == nullptr || mapped->mark != kChannelMark || mapped->user != parent.id ||
      !DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(mapped->toUser)), self, &tellEvent,
                       EVENT_MODIFY_STATE, FALSE, 0) ||
      !DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(mapped->toElevated)), self, &heardEvent,
                       SYNCHRONIZE, FALSE, 0)) {
    if (mapped != nullptr) UnmapViewOfFile(mapped);
    CloseHandle(process);
    return false;
  }
  channel = mapped;
  partner = process;
  elevatedPart = true;
  return true;
}

// The memory is written before the event is set, a system call: the other part reads it whole.
void TellPartner(const PartnerMessage& message) {
  if (channel == nullptr) return;
  (elevatedPart ? channel->fromElevated : channel->fromUser) = message;
  SetEvent(tellEvent);
}

// Its event comes first, so that a part that told and then ended is heard.
bool HearPartner(PartnerMessage* message) {
  if (channel == nullptr) return false;
  const HANDLE handles[2] = {heardEvent, partner};
  for (;;) {
    const DWORD waited = MsgWaitForMultipleObjectsEx(2, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (waited == WAIT_OBJECT_0) {
      *message = elevatedPart ? channel->fromUser : channel->fromElevated;
      return true;
    }
    if (waited != WAIT_OBJECT_0 + 2) return false;
    for (int handled = 0; handled < 64 && PeekMessageRemove(); ++handled) {
      TranslateMessageRecord();
      DispatchMessageRecord();
    }
  }
}

uint64_t Milliseconds() { return GetTickCount64(); }
void Pause(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace platform
