// The operating-system services the update finisher uses, as free functions: Win32 in the product, a fake in tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Win32 values, so that the Win32 layer passes them through untouched.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorInvalidName = 123;

constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;

// Memory for texts, with realloc's contract: a null block allocates; null comes back when memory
// cannot be had, and the old block is then still owned by the caller.
void* ResizeMemory(void* block, size_t bytes);
void ReleaseMemory(void* block);

// The process's raw command line in the ANSI code page; the same text at every call.
const char* CommandLine();
// Stores the path of the program's own file in `buffer`; returns the bytes stored (no NUL counted),
// 0 on failure.
uint32_t ModuleFileName(char* buffer, uint32_t size);
// The position of the character after the one at `position` in the ANSI code page. Never called at
// the terminating NUL.
const char* NextCharacter(const char* position);

// The calling thread's message queue, worked through one message record in static storage.
// Takes one message off the queue into the record without waiting; false when the queue is empty.
bool PeekMessageRemove();
void TranslateMessageRecord();
void DispatchMessageRecord();

bool DeleteFileAt(const char* path);
#ifdef UPDATE_FINISHER_BENCH_HOOKS
extern void (*afterDeleteAttempt)(const char* path, bool deleted);
#endif
// The error code left by the most recent failed call of this layer.
uint32_t LastError();
// The file's attribute bits, or kInvalidAttributes when they cannot be read.
uint32_t FileAttributes(const char* path);

// What tells two paths to one file apart from two files: the volume and the file's index on it.
struct FileIdentity {
  uint32_t volumeSerial;
  uint32_t indexHigh;
  uint32_t indexLow;
};
// Opens the file at `path` (for reading when `forReading`, else only to look at it) and reports
// its identity. False when it cannot be opened that way: missing, a directory, or no access.
bool GetFileIdentity(const char* path, bool forReading, FileIdentity* identity);
// True when both paths, made absolute against the current directory, are spelled alike but for
// the case of ASCII letters.
bool SameFullPath(const char* first, const char* second);
// Copies `source` to `destination`, overwriting a file that is there.
bool CopyFileOver(const char* source, const char* destination);

// Starts the program file `application` with `commandLine` as its whole command line and show
// state SW_SHOWNA, inheriting no handles, without waiting for it. `commandLine` must be writable.
bool StartProgram(const char* application, char* commandLine);

// A monotonic clock in milliseconds, and a pause of the calling thread.
uint64_t Milliseconds();
void Pause(uint32_t milliseconds);

}  // namespace platform
