// The tests' operating system: in-memory files, a message queue, a clock, scripted failures and a call log.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

constexpr uint32_t kQuitMessage = 0x0012;  // WM_QUIT
constexpr uint32_t kUserMessage = 0x0400;  // WM_USER

struct FakeFile {
  std::string content;
  uint32_t identity = 0;  // 0: a fresh one is given when the file is added
  bool directory = false;
  bool readOnly = false;
  bool unreadable = false;  // opening it for reading is refused
  int busyDeletions = 0;    // deletions refused before one succeeds; -1: refused for ever
  uint32_t busyError = platform::kErrorAccessDenied;  // what a running program's file gives
};

// The operations whose results a test can script to fail.
enum class Operation {
  kModuleFileName,
  kDeleteFile,
  kFileAttributes,
  kGetFileIdentity,
  kSameFullPath,
  kCopyFile,
  kStartProgram,
  kResizeMemory,
  kMilliseconds,  // a failing read jumps the clock an hour on, as after a suspend
  kCount
};

struct StartedProgram {
  std::string application;
  std::string commandLine;
};

// Exactly one instance is the platform while it lives; the platform functions fail the test
// loudly when none is, and for anything the test did not set up.
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  static FakePlatform& Current();

  // --- What the test sets up ---
  void SetCommandLine(std::string line) { commandLine_ = std::move(line); }
  void SetModulePath(std::string path) { modulePath_ = std::move(path); }
  // A code page in the manner of 932: bytes 0x81-0x9F and 0xE0-0xFC lead a two-byte character,
  // whose second byte may have the value of a blank, a quote or a backslash.
  void UseDoubleByteCodePage() { doubleByte_ = true; }

  void AddFile(const std::string& path, FakeFile file);
  void AddHardLink(const std::string& existing, const std::string& link);
  void QueueMessage(uint32_t message) { messages_.push_back(message); }

  // Calls number `first` to `first + count - 1` (counted from 1) of `operation` fail with `error`.
  void FailCalls(Operation operation, int first, int count = 1,
                 uint32_t error = platform::kErrorAccessDenied);

  // Runs after every deletion attempt, with the path and whether it was deleted.
  std::function<void(const std::string& path, bool deleted)> afterDelete;
  // Decides whether two paths spell one file; by default, when they are equal.
  std::function<bool(const std::string&, const std::string&)> sameFullPath;

  uint64_t now = 0;  // the clock, in milliseconds; Pause moves it on
  uint64_t tickPerRead = 0;  // and every read, by this much
  // Runs when a scripted memory failure is about to end the process.
  std::function<void()> onOutOfMemory;
  bool logCalls = true;

  // --- What the test looks at ---
  std::vector<std::string> calls;  // file, message, launch and pause operations, in order
  std::vector<StartedProgram> started;
  std::map<std::string, FakeFile> files;
  std::vector<const char*> steppedAt;  // positions NextCharacter was asked about, when recording
  bool recordSteps = false;

  int CallCount(Operation operation) const { return callCounts_[static_cast<int>(operation)]; }
  size_t LiveMemoryBlocks() const { return liveBlocks_.size(); }
  size_t LiveMemoryBytes() const;
  bool Exists(const std::string& path) const { return files.count(path) != 0; }
  std::string Content(const std::string& path) const;

  // --- Behind the platform functions ---
  struct Failure {
    bool fails;
    uint32_t error;
  };
  Failure CountCall(Operation operation);
  // Joins the pieces into one log entry, only when calls are being logged: benchmarks run the
  // fake millions of times with logging off.
  template <typename... Pieces>
  void Log(const Pieces&... pieces) {
    if (logCalls) calls.push_back((std::string() + ... + std::string(pieces)));
  }

  std::optional<std::string> commandLine_;
  std::optional<std::string> modulePath_;
  bool doubleByte_ = false;
  std::deque<uint32_t> messages_;
  uint32_t currentMessage_ = 0;
  uint32_t lastError_ = 0;
  uint32_t nextIdentity_ = 1;
  std::unordered_map<void*, size_t> liveBlocks_;  // block -> its size

 private:
  struct ScriptedFailure {
    Operation operation;
    int first;
    int count;
    uint32_t error;
  };
  std::vector<ScriptedFailure> failures_;
  int callCounts_[static_cast<int>(Operation::kCount)] = {};
};
