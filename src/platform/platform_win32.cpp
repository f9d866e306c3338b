// The platform layer on Win32: kernel32 and user32 in their ANSI forms, memory from the C run-time.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

static_assert(platform::kErrorFileNotFound == ERROR_FILE_NOT_FOUND, "error codes pass through");
static_assert(platform::kErrorPathNotFound == ERROR_PATH_NOT_FOUND, "error codes pass through");
static_assert(platform::kErrorAccessDenied == ERROR_ACCESS_DENIED, "error codes pass through");
static_assert(platform::kErrorSharingViolation == ERROR_SHARING_VIOLATION, "error codes pass through");
static_assert(platform::kErrorInvalidName == ERROR_INVALID_NAME, "error codes pass through");
static_assert(platform::kInvalidAttributes == INVALID_FILE_ATTRIBUTES, "attributes pass through");
static_assert(platform::kAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "attributes pass through");
static_assert(platform::kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "attributes pass through");

namespace {

// The one message record of the wait loop, for the life of the process.
MSG messageRecord;

// The path made absolute against the current directory, or null when it cannot be had. The
// caller frees it.
char* FullPath(const char* path) {
  const DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
  if (size == 0) return nullptr;
  char* full = static_cast<char*>(std::malloc(size));
  if (full != nullptr && GetFullPathNameA(path, size, full, nullptr) >= size) {
    std::free(full);
    full = nullptr;
  }
  return full;
}

char FoldAsciiCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal but for the case of ASCII letters, compared a character at a time so that the second
// byte of a double-byte character is never taken for a letter.
bool EqualButForCase(const char* first, const char* second) {
  while (*first != '\0' && *second != '\0') {
    const char* firstNext = CharNextA(first);
    const char* secondNext = CharNextA(second);
    const ptrdiff_t length = firstNext - first;
    if (length != secondNext - second) return false;
    if (length == 1 ? FoldAsciiCase(*first) != FoldAsciiCase(*second)
                    : std::memcmp(first, second, static_cast<size_t>(length)) != 0) {
      return false;
    }
    first = firstNext;
    second = secondNext;
  }
  return *first == *second;
}

}  // namespace

namespace platform {

void* ResizeMemory(void* block, size_t bytes) { return std::realloc(block, bytes); }
void ReleaseMemory(void* block) { std::free(block); }

const char* CommandLine() { return GetCommandLineA(); }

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

bool GetFileIdentity(const char* path, bool forReading, FileIdentity* identity) {
  // Shared every way, so that looking never stands in the way of the old program, and closed at
  // once: a handle of ours left open would turn the target's deletion into a pending one.
  const HANDLE file = CreateFileA(path, forReading ? GENERIC_READ : 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = GetFileInformationByHandle(file, &information) != 0;
  CloseHandle(file);
  if (!known) return false;
  identity->volumeSerial = information.dwVolumeSerialNumber;
  identity->indexHigh = information.nFileIndexHigh;
  identity->indexLow = information.nFileIndexLow;
  return true;
}

bool SameFullPath(const char* first, const char* second) {
  char* firstFull = FullPath(first);
  char* secondFull = FullPath(second);
  const bool same = firstFull != nullptr && secondFull != nullptr && EqualButForCase(firstFull, secondFull);
  std::free(firstFull);
  std::free(secondFull);
  return same;
}

bool CopyFileOver(const char* source, const char* destination) {
  return CopyFileA(source, destination, FALSE) != 0;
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
