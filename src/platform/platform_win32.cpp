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
static_assert(platform::kErrorInvalidName == ERROR_INVALID_NAME, "error codes pass through");
static_assert(platform::kInvalidAttributes == INVALID_FILE_ATTRIBUTES, "attributes pass through");
static_assert(platform::kAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "attributes pass through");
static_assert(platform::kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "attributes pass through");

namespace {

// The one message record of the wait loop, for the life of the process.
MSG messageRecord;

// The ANSI path made absolute, in UTF-16 so that case can be folded the way the file system
// does it; null when it cannot be had. The caller frees it.
wchar_t* FullPathWide(const char* path) {
  const int wideLength = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (wideLength <= 0) return nullptr;
  wchar_t* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(wideLength)));
  if (wide == nullptr) return nullptr;
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide, wideLength);

  wchar_t* full = nullptr;
  const DWORD fullLength = GetFullPathNameW(wide, 0, nullptr, nullptr);
  if (fullLength != 0) {
    full = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * fullLength));
    if (full != nullptr && GetFullPathNameW(wide, fullLength, full, nullptr) >= fullLength) {
      std::free(full);
      full = nullptr;
    }
  }
  std::free(wide);
  return full;
}

}  // namespace

namespace platform {

void* ResizeMemory(void* block, size_t bytes) { return std::realloc(block, bytes); }
void ReleaseMemory(void* block) { std::free(block); }

const char* CommandLine() { return GetCommandLineA(); }

uint32_t ModuleFileName(char* buffer, uint32_t size) {
  return GetModuleFileNameA(nullptr, buffer, size);
}

const char* NextCharacter(const char* position) { return CharNextA(position); }

bool PeekMessageRemove() { return PeekMessageA(&messageRecord, nullptr, 0, 0, PM_REMOVE) != 0; }
void TranslateMessageRecord() { TranslateMessage(&messageRecord); }
void DispatchMessageRecord() { DispatchMessageA(&messageRecord); }

bool DeleteFileAt(const char* path) { return DeleteFileA(path) != 0; }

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
  wchar_t* firstFull = FullPathWide(first);
  wchar_t* secondFull = FullPathWide(second);
  const bool same = firstFull != nullptr && secondFull != nullptr &&
                    CompareStringOrdinal(firstFull, -1, secondFull, -1, TRUE) == CSTR_EQUAL;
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
