// The platform layer on Win32: kernel32 and user32 in their ANSI forms, memory from the C run-time, one rename from ntdll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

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
static_assert(platform::kInvalidAttributes == INVALID_FILE_ATTRIBUTES, "attributes pass through");
static_assert(platform::kAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "attributes pass through");
static_assert(platform::kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "attributes pass through");

namespace {

// The variables the finisher reads from its environment, and writes into the started program's.
constexpr WCHAR kOutcomeName[] = L"" UPDATE_FINISHER_OUTCOME_VARIABLE;
constexpr WCHAR kArgumentsName[] = L"" UPDATE_FINISHER_ARGUMENTS_VARIABLE;

// The one message record of the wait loop, for the life of the process.
MSG messageRecord;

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
// sets `approximated`. WideCharToMultiByte's contract otherwise.
static int ExactAnsi(const WCHAR* text, char* buffer, int size, bool* approximated) {
  BOOL usedDefault = FALSE;
  // A UTF-8 code page spells every character exactly; it takes neither the flag nor the question,
  // and refuses a broken surrogate instead.
  const bool utf8 = GetACP() == CP_UTF8;
  const int stored = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, text, -1, buffer,
                                         size, nullptr, utf8 ? nullptr : &usedDefault);
  *approximated = usedDefault != FALSE;
  return stored;
}

uint32_t UnicodeCommandLineInAnsi(char* buffer, uint32_t size, bool* approximated) {
  const int stored = ExactAnsi(GetCommandLineW(), buffer, static_cast<int>(size), approximated);
  return stored > 0 ? static_cast<uint32_t>(stored) : 0;
}

uint32_t RestartArgumentsInAnsi(char* buffer, uint32_t size, bool* approximated) {
  // An environment variable holds at most 32,767 characters.
  static WCHAR arguments[32768];
  const DWORD length = GetEnvironmentVariableW(kArgumentsName, arguments, 32768);
  if (length == 0 || length >= 32768) return 0;
  const int stored = ExactAnsi(arguments, buffer, static_cast<int>(size), approximated);
  return stored > 0 ? static_cast<uint32_t>(stored) : 0;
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
  const int needed = ExactAnsi(longForm, nullptr, 0, &approximated);
  if (needed == 0 || approximated) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (static_cast<uint32_t>(needed) > size) return static_cast<uint32_t>(needed);
  return static_cast<uint32_t>(ExactAnsi(longForm, buffer, static_cast<int>(size), &approximated) - 1);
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

// A flag is a mutex nobody owns, which lives as long as a handle to it: the call the lock uses.
bool ShowNamedFlag(const char* name) {
  namedFlag = CreateMutexA(nullptr, FALSE, name);
  return namedFlag != nullptr;
}

void HideNamedFlag() {
  if (namedFlag != nullptr) CloseHandle(namedFlag);
  namedFlag = nullptr;
}

// Made here only when nobody shows it, and gone again at once.
bool NamedFlagShown(const char* name) {
  const HANDLE flag = CreateMutexA(nullptr, FALSE, name);
  if (flag == nullptr) return false;
  const bool shown = GetLastError() == ERROR_ALREADY_EXISTS;
  CloseHandle(flag);
  return shown;
}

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
// final path names it now. False when that cannot be had.
bool NamePathInFolder(HANDLE folder, const char* name) {
  const DWORD length = GetFinalPathNameByHandleW(folder, pathInFolder, kLongPathChars - MAX_PATH - 2,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kLongPathChars - MAX_PATH - 2) return false;
  DWORD used = length;
  if (pathInFolder[used - 1] != L'\\') pathInFolder[used++] = L'\\';
  return ExactWide(name, pathInFolder + used);
}

}  // namespace

FileHandle OpenFileAt(const char* path, OpenFor purpose) {
  const OpenMode mode = ModeFor(purpose);
  const HANDLE file = CreateFileA(path, mode.access, mode.sharing, nullptr, OPEN_EXISTING, mode.flags, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

FileHandle OpenFileIn(FileHandle folder, const char* name, OpenFor purpose) {
  if (!NamePathInFolder(folder, name)) return nullptr;
  const OpenMode mode = ModeFor(purpose);
  const HANDLE file = CreateFileW(pathInFolder, mode.access, mode.sharing, nullptr, OPEN_EXISTING, mode.flags, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void VisitNamesIn(FileHandle folder, const char* prefix, NameVisitor visit, void* context) {
  if (!NamePathInFolder(folder, prefix)) return;
  const int end = lstrlenW(pathInFolder);
  pathInFolder[end] = L'*';
  pathInFolder[end + 1] = L'\0';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pathInFolder, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const size_t prefixLength = std::strlen(prefix);
  do {
    // The pattern also matches short names and letter case alike: only a long name that begins
    // with the prefix exactly is one.
    static char name[MAX_PATH * 4];
    bool approximated = false;
    if (ExactAnsi(found.cFileName, name, sizeof name, &approximated) > 0 && !approximated &&
        std::strncmp(name, prefix, prefixLength) == 0) {
      visit(name, context);
    }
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

// Read at offsets of its own, from the start, whatever the handle's position.
bool CopyFileData(FileHandle source, FileHandle destination) {
  for (uint64_t offset = 0;;) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    DWORD written = 0;
    // A read at the end fails with ERROR_HANDLE_EOF, or reads nothing.
    if (!ReadFile(source, dataBuffer, sizeof dataBuffer, &read, &at)) return GetLastError() == ERROR_HANDLE_EOF;
    if (read == 0) return true;
    if (!WriteFile(destination, dataBuffer, read, &written, nullptr) || written != read) return false;
    offset += read;
  }
}

bool BeginsWith(FileHandle file, FileHandle prefix) {
  constexpr uint32_t kHalf = sizeof dataBuffer / 2;
  FileFacts prefixFacts;
  FileFacts fileFacts;
  if (!DescribeFile(prefix, &prefixFacts) || !DescribeFile(file, &fileFacts) || prefixFacts.size > fileFacts.size) {
    return false;
  }
  for (uint64_t offset = 0; offset < prefixFacts.size; offset += kHalf) {
    const uint64_t left = prefixFacts.size - offset;
    const uint32_t wanted = left < kHalf ? static_cast<uint32_t>(left) : kHalf;
    if (ReadFromFileAt(prefix, offset, dataBuffer, wanted) != wanted ||
        ReadFromFileAt(file, offset, dataBuffer + kHalf, wanted) != wanted ||
        std::memcmp(dataBuffer, dataBuffer + kHalf, wanted) != 0) {
      return false;
    }
  }
  return true;
}

#ifdef UPDATE_FINISHER_BENCH_HOOKS
// Only in the benchmark's build of this file: lets it count attempts without a fake in between.
void (*afterRenameAttempt)(const char* path, bool renamed) = nullptr;
#endif

bool RenameInto(FileHandle file, FileHandle folder, const char* name) {
  // Relative to the folder's handle, so that the name lands in the folder that was checked
  // whatever a link in its path names by now. Straight to the system: Wine's
  // SetFileInformationByHandle takes a relative name against the current folder and refuses a
  // root (87). The structure is the system's FILE_RENAME_INFORMATION, which winbase.h spells.
  static struct {
    FILE_RENAME_INFO info;
    WCHAR room[MAX_PATH];
  } request;
  bool renamed = false;
  if (ExactWide(name, request.info.FileName)) {
    request.info.ReplaceIfExists = TRUE;
    request.info.RootDirectory = folder;
    request.info.FileNameLength = static_cast<DWORD>(lstrlenW(request.info.FileName) * sizeof(WCHAR));
    IO_STATUS_BLOCK io;
    const NTSTATUS status = NtSetInformationFile(file, &io, &request, sizeof request, FileRenameInformation);
    renamed = status >= 0;
    if (!renamed) SetLastError(RtlNtStatusToDosError(status));
  }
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

bool MakeHardLinkIn(FileHandle folder, const char* link, const char* existing) {
  static WCHAR existingPath[kLongPathChars];
  if (!NamePathInFolder(folder, existing)) return false;
  lstrcpyW(existingPath, pathInFolder);
  return NamePathInFolder(folder, link) && CreateHardLinkW(pathInFolder, existingPath, nullptr) != 0;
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

bool SignerSubject(const char* signedData, uint32_t size, char* subject, uint32_t subjectSize) {
  CERT_BLOB blob = {size, reinterpret_cast<BYTE*>(const_cast<char*>(signedData))};
  DWORD encoding = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, nullptr, nullptr, &store, &message, nullptr)) {
    return false;
  }
  // The signer is named by its certificate's issuer and serial number; its certificate travels
  // with the signature. A signer's issuer and serial number take a few hundred bytes.
  static union {
    CERT_INFO info;
    BYTE room[8192];
  } signer;
  DWORD signerSize = sizeof signer;
  bool named = false;
  if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, &signer, &signerSize)) {
    if (PCCERT_CONTEXT certificate =
            CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &signer.info, nullptr)) {
      const DWORD needed = CertNameToStrA(encoding, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
      named = needed > 1 && needed <= subjectSize &&
              CertNameToStrA(encoding, &certificate->pCertInfo->Subject, CERT_X500_NAME_STR, subject, subjectSize) == needed;
      CertFreeCertificateContext(certificate);
    }
  }
  CryptMsgClose(message);
  CertCloseStore(store, 0);
  return named;
}

// The file is read through its handle; the path it goes with is the handle's own.
bool SignatureIsValid(FileHandle file) {
  static WCHAR path[kLongPathChars];
  const DWORD length = GetFinalPathNameByHandleW(file, path, kLongPathChars, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= kLongPathChars) return false;
  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path;
  fileInfo.hFile = file;
  WINTRUST_DATA trust = {};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &fileInfo;
  trust.dwStateAction = WTD_STATEACTION_IGNORE;
  // Certificates, lists and time stamps from the local cache only: an offline machine never waits.
  trust.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust) == 0;
}

bool FreeBytesForCaller(const char* folder, uint64_t* bytes) {
  ULARGE_INTEGER free;
  if (!GetDiskFreeSpaceExA(folder, &free, nullptr, nullptr)) return false;
  *bytes = free.QuadPart;
  return true;
}

namespace {

// The identity of the file at `path`, opened without access to its contents; false when it
// cannot be had.
bool IdentityAt(const char* path, FileIdentity* identity) {
  FileFacts facts;
  const FileHandle file = OpenFileAt(path, OpenFor::kLooking);
  const bool described = file != nullptr && DescribeFile(file, &facts);
  if (file != nullptr) CloseHandle(file);
  if (described) *identity = facts.identity;
  return described;
}

}  // namespace

// A running program's file refuses to be opened for writing, but so does a read-only one, and one
// another process holds: only the processes themselves tell. Processes that cannot be looked at
// (the system's, other users') are no program of this user's.
Running ProgramRunningFrom(const char* path) {
  FileIdentity program;
  if (!IdentityAt(path, &program)) return Running::kUnknown;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Running::kUnknown;
  Running running = Running::kNo;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && running == Running::kNo;
       more = Process32Next(snapshot, &entry)) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    // In UTF-8 a path of MAX_PATH characters takes up to three times as many bytes.
    static char image[MAX_PATH * 3];
    DWORD size = sizeof image;
    FileIdentity identity;
    if (QueryFullProcessImageNameA(process, 0, image, &size) && IdentityAt(image, &identity) &&
        identity.volumeSerial == program.volumeSerial && identity.indexHigh == program.indexHigh &&
        identity.indexLow == program.indexLow) {
      running = Running::kYes;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return running;
}

namespace {

// Whether the environment entry `entry` ("NAME=value") sets the variable `name` (ASCII), whose
// letter case does not count.
bool Sets(const WCHAR* entry, const WCHAR* name) {
  for (; *name != L'\0'; ++entry, ++name) {
    if ((*entry | 0x20) != (*name | 0x20)) return false;
  }
  return *entry == L'=';
}

}  // namespace

// "." is the current folder, however its path is spelled.
bool CurrentFolderExists() {
  const DWORD attributes = GetFileAttributesA(".");
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool StartProgram(const char* application, char* commandLine, const char* folder, uint32_t outcome,
                  ProcessHandle* startedProcess) {
  // This process's environment in Unicode, as its own programs get it, without the restart
  // arguments and any outcome it inherited itself, and the outcome of this run after it. The
  // variables' names are ASCII.
  constexpr int kNameLength = sizeof kOutcomeName / sizeof kOutcomeName[0] - 1;
  WCHAR* const inherited = GetEnvironmentStringsW();
  if (inherited == nullptr) return false;
  const WCHAR* end = inherited;
  while (*end != L'\0') end += lstrlenW(end) + 1;
  WCHAR* const environment =
      static_cast<WCHAR*>(std::malloc((static_cast<size_t>(end - inherited) + kNameLength + 13) * sizeof(WCHAR)));
  if (environment == nullptr) std::abort();
  WCHAR* out = environment;
  for (const WCHAR* entry = inherited; *entry != L'\0'; entry += lstrlenW(entry) + 1) {
    if (Sets(entry, kOutcomeName) || Sets(entry, kArgumentsName)) continue;
    lstrcpyW(out, entry);
    out += lstrlenW(entry) + 1;
  }
  FreeEnvironmentStringsW(inherited);
  lstrcpyW(out, kOutcomeName);
  out += kNameLength;
  *out++ = L'=';
  WCHAR digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(L'0' + outcome % 10);
    outcome /= 10;
  } while (outcome != 0);
  while (count > 0) *out++ = digits[--count];
  *out++ = L'\0';
  *out = L'\0';

  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNA;
  PROCESS_INFORMATION process;
  const bool started = CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                      environment, folder, &startup, &process) != 0;
  const DWORD error = GetLastError();
  std::free(environment);
  if (!started) {
    SetLastError(error);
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

Waited WaitForProcessOrMessage(ProcessHandle process, uint32_t milliseconds) {
  HANDLE handle = process;
  switch (MsgWaitForMultipleObjectsEx(1, &handle, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE)) {
    case WAIT_OBJECT_0: return Waited::kEnded;
    case WAIT_OBJECT_0 + 1: return Waited::kMessage;
    case WAIT_TIMEOUT: return Waited::kTimedOut;
    default: return Waited::kFailed;
  }
}

bool ProcessExitCode(ProcessHandle process, uint32_t* code) {
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process, &exitCode)) return false;
  *code = exitCode;
  return true;
}

void CloseProcess(ProcessHandle process) { CloseHandle(process); }

uint32_t ProcessIdOf(ProcessHandle process) { return GetProcessId(process); }

namespace {

ULONGLONG CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return ~0ull;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

// The number a process was started under is used again once it has gone and nobody holds it: a
// process of that number created after this one is not the one that started it.
uint32_t ParentProcessId() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetProcessId(GetCurrentProcess());
  DWORD parent = 0;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  const HANDLE process = parent == 0 ? nullptr : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (process == nullptr) return 0;
  const bool before = CreationTime(process) <= CreationTime(GetCurrentProcess());
  CloseHandle(process);
  return before ? parent : 0;
}

uint64_t Milliseconds() { return GetTickCount64(); }
void Pause(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace platform
