// The platform layer on Win32: kernel32 and user32 in their ANSI forms, memory from the C run-time.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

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

// The one message record of the wait loop, for the life of the process.
MSG messageRecord;

}  // namespace

namespace platform {

void* ResizeMemory(void* block, size_t bytes) { return std::realloc(block, bytes); }
void ReleaseMemory(void* block) { std::free(block); }

const char* CommandLine() { return GetCommandLineA(); }

uint32_t UnicodeCommandLineInAnsi(char* buffer, uint32_t size, bool* approximated) {
  BOOL usedDefault = FALSE;
  // A UTF-8 code page spells every character exactly; it takes neither the flag nor the question,
  // and refuses a broken surrogate instead.
  const bool utf8 = GetACP() == CP_UTF8;
  const int stored = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, GetCommandLineW(),
                                         -1, buffer, static_cast<int>(size), nullptr, utf8 ? nullptr : &usedDefault);
  *approximated = usedDefault != FALSE;
  return stored > 0 ? static_cast<uint32_t>(stored) : 0;
}

uint32_t ModuleFileName(char* buffer, uint32_t size) {
  return GetModuleFileNameA(nullptr, buffer, size);
}

// Every ANSI code page is ASCII below 0x80 (lead bytes of double-byte characters are 0x81 and
// up), so CharNextA would step one byte there; answering that here saves a call per character in
// the wait loop, which splits the command line at every attempt.
const char* NextCharacter(const char* position) {
  const unsigned char byte = static_cast<unsigned char>(*position);
  if (byte != 0 && byte < 0x80) return position + 1;
  return CharNextA(position);
}

uint32_t FullPathName(const char* path, char* buffer, uint32_t size) {
  return GetFullPathNameA(path, size, buffer, nullptr);
}

uint32_t LongPathName(const char* path, char* buffer, uint32_t size) { return GetLongPathNameA(path, buffer, size); }

bool TakeNamedLock(const char* name) {
  // Never closed: the system lets go of it when the process ends, however it ends.
  return CreateMutexA(nullptr, TRUE, name) != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

bool PeekMessageRemove() { return PeekMessageA(&messageRecord, nullptr, 0, 0, PM_REMOVE) != 0; }
void TranslateMessageRecord() { TranslateMessage(&messageRecord); }
void DispatchMessageRecord() { DispatchMessageA(&messageRecord); }

#ifdef UPDATE_FINISHER_BENCH_HOOKS
// Only in the benchmark's build of this file: lets it count attempts without a fake in between.
void (*afterDeleteAttempt)(const char* path, bool deleted) = nullptr;
#endif

bool DeleteFileAt(const char* path) {
  const bool deleted = DeleteFileA(path) != 0;
#ifdef UPDATE_FINISHER_BENCH_HOOKS
  if (afterDeleteAttempt != nullptr) {
    const DWORD error = GetLastError();
    afterDeleteAttempt(path, deleted);
    SetLastError(error);
  }
#endif
  return deleted;
}

uint32_t LastError() { return GetLastError(); }

uint32_t FileAttributes(const char* path) { return GetFileAttributesA(path); }

bool SetFileAttributesAt(const char* path, uint32_t attributes) {
  // 0 would mean "no change" further down; the plain state has a name of its own.
  return SetFileAttributesA(path, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

FileHandle OpenFileAt(const char* path, OpenFor purpose) {
  // In the order of OpenFor.
  static const struct {
    DWORD access;
    DWORD sharing;
  } kModes[] = {
      {GENERIC_READ, FILE_SHARE_READ},
      {0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE},
  };
  const auto& mode = kModes[static_cast<int>(purpose)];
  const HANDLE file =
      CreateFileA(path, mode.access, mode.sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

void CloseFile(FileHandle file) { CloseHandle(file); }

uint32_t FinalPathName(FileHandle file, char* buffer, uint32_t size) {
  return GetFinalPathNameByHandleA(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

bool FlushFile(FileHandle file) {
#ifdef UPDATE_FINISHER_BENCH_NO_FLUSH
  // Only in the benchmark's build of the finisher without a flush, to measure what it costs.
  (void)file;
  return true;
#else
  return FlushFileBuffers(file) != 0;
#endif
}

bool DescribeFile(FileHandle file, FileFacts* facts) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  facts->identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
  facts->size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  facts->links = information.nNumberOfLinks;
  return true;
}

uint32_t ReadFromFile(FileHandle file, char* buffer, uint32_t size) {
  DWORD read = 0;
  return ReadFile(file, buffer, size, &read, nullptr) ? read : 0;
}

bool FreeBytesForCaller(const char* folder, uint64_t* bytes) {
  ULARGE_INTEGER free;
  if (!GetDiskFreeSpaceExA(folder, &free, nullptr, nullptr)) return false;
  *bytes = free.QuadPart;
  return true;
}

bool SizeOnDisk(const char* path, uint64_t* bytes) {
  DWORD high = 0;
  SetLastError(NO_ERROR);
  const DWORD low = GetCompressedFileSizeA(path, &high);
  // All ones in the low part is also a size; only the error code tells them apart.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  *bytes = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

bool NameIsGone(const char* path) {
  // Windows answers a name whose deletion is pending with "access denied", Wine with its
  // attributes: both mean the name is still there.
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool CopyToNewFile(const char* source, const char* destination) {
  return CopyFileA(source, destination, TRUE) != 0;
}

bool StartProgram(const char* application, char* commandLine) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNA;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

uint64_t Milliseconds() { return GetTickCount64(); }
void Pause(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace platform
