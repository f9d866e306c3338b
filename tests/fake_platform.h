// The tests' operating system: in-memory files and volume, a message queue, locks, a clock, scripted failures and a call log.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

constexpr uint32_t kQuitMessage = 0x0012;  // WM_QUIT
constexpr uint32_t kUserMessage = 0x0400;  // WM_USER
constexpr uint32_t kErrorBadExeFormat = 193;

// The run-time's fatal stop as a death test sees it: abort()'s signal, or where there are no
// signals, the exit code abort() ends the process with.
inline auto FatalStop() {
#ifdef _WIN32
  return ::testing::ExitedWithCode(3);
#else
  return ::testing::KilledBySignal(SIGABRT);
#endif
}

// What Windows makes of a file's Authenticode signature, when it has one.
enum class Trust {
  kHolds,
  kBadDigest,           // a byte changed after signing
  kUntrustedRoot,       // its certificates chain to no root this machine trusts
  kExpired,             // made with a certificate that has expired, and no time stamp
  kExpiredTimeStamped,  // made while the certificate was valid, as a time stamp proves: it holds
};

struct FakeFile {
  std::string content;
  std::optional<platform::FileIdentity> identity = std::nullopt;  // none: a fresh one is given when the file is added
  bool directory = false;
  bool readOnly = false;
  bool unreadable = false;    // opening it for reading is refused
  bool noDeleteRight = false; // this user may not delete or replace it, nor open it for that
  int busyAttempts = 0;       // replacements and deletions refused before one succeeds; -1: for ever
  // The processes that run from it, each until then on the fake's clock (UINT64_MAX: for ever): the
  // file is not replaced while one runs, and they are found and can be waited for.
  std::vector<uint64_t> runningUntil = {};
  // Held by a process that does not run it (a scanner) until then: not replaced meanwhile.
  uint64_t heldUntil = 0;
  uint32_t busyError = platform::kErrorAccessDenied;  // what a running program's file gives
  // Held open by another process (a scanner, an indexer, a backup), sharing deletion: Windows
  // refuses to replace a file that is open, until that process lets go (FakePlatform::LetGo).
  bool heldByAnother = false;
  bool shortReads = false;  // every read gives a byte less than it could (a byte-range lock, say)
  Trust trust = Trust::kHolds;
};

// The operations whose results a test can script to fail.
enum class Operation {
  kModuleFileName,
  kConvertCommandLine,
  kFullPathName,
  kLongPathName,
  kFinalPathName,
  kTakeLock,
  kShowFlag,
  kListNames,
  kFileAttributes,
  kOpenFile,
  kCreateFile,
  kDescribeFile,
  kReadFile,
  kSignerSubject,
  kVerifySignature,
  kCopyData,
  kCompare,
  kFlushFile,
  kClearReadOnly,
  kRename,
  kDeleteOnClose,
  kKeepOnClose,
  kMakeLink,
  kFreeBytes,
  kStartProgram,
  kWaitForProcess,
  kProcessExitCode,
  kProgramsRunning,
  kResizeMemory,
  kStartElevatedPart,  // failing with 1223: the user declined the consent prompt
  kMilliseconds,  // a failing read jumps the clock an hour on, as after a suspend
  kCount
};

struct StartedProgram {
  std::string application;
  std::string commandLine;
  uint32_t outcome;  // in its environment
  std::string folder;  // where it runs; empty: the finisher's current folder
  // What becomes of it: it ends this many milliseconds after its start with this exit code; by
  // default it runs on.
  uint64_t endsAfterMs = UINT64_MAX;
  uint32_t exitCode = 0;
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
  // The ANSI command line; unless set apart, the Unicode one converts to exactly these bytes.
  void SetCommandLine(std::string line) { commandLine_ = std::move(line); }
  // What the Unicode command line converts to without look-alikes, and whether a character had none.
  void SetUnicodeCommandLine(std::string exactAnsi, bool approximated) {
    unicodeInAnsi_ = std::move(exactAnsi);
    approximated_ = approximated;
  }
  void SetModulePath(std::string path) { modulePath_ = std::move(path); }
  // The restart arguments the hand-over left in the environment, as they convert; empty: none.
  std::string restartArguments;
  bool restartArgumentsApproximated = false;
  bool restartArgumentsUnconvertible = false;  // they do not convert at all (half a surrogate pair)
  bool restartLineUnconvertible = false;  // the restart's command line does not convert to UTF-16
  bool currentFolderGone = false;  // the folder the hand-over's caller was in
  // The hand-over started this process and waits for its verdict; what it was told, in order.
  bool callerListens = false;
  std::vector<uint32_t> toldCaller;
  bool callerGaveUp = false;  // it gave up waiting, and decided first: what it is told is lost
  uint64_t callerEndsAfterMs = 0;  // its process ends this long after it is opened (UINT64_MAX: never)
  bool callerUnopenable = false;
  // The route through the elevated part. The hand-over asked for the rights; the paths (folders with
  // their last backslash) this user may change.
  bool elevationAsked = false;
  std::set<std::string> changeableByUser;
  // The channel's number a parent that runs this file gave (0: none): this run is the elevated part.
  uint32_t channelFromParent = 0;
  // What the other part tells, in order (none left: it has ended), and what it was told.
  std::deque<platform::PartnerMessage> partnerSays;
  std::vector<platform::PartnerMessage> toldPartner;
  uint32_t elevatedExitCode = 0;  // the elevated part's, once ended
  // A code page in the manner of 932: bytes 0x81-0x9F and 0xE0-0xFC lead a two-byte character,
  // whose second byte may have the value of a blank, a quote, a backslash or a letter.
  void UseDoubleByteCodePage() { doubleByte_ = true; }
  // UTF-8, stepped as the finisher steps it: a first byte and the continuation bytes after it.
  void UseUtf8CodePage() { utf8_ = true; }

  void AddFile(const std::string& path, FakeFile file);
  void AddHardLink(const std::string& existing, const std::string& link);
  // Another spelling of an existing file's path (a short name, a subst drive, a junction): it
  // names the file for as long as the file lives, as a short name does.
  void AddAlias(const std::string& existing, const std::string& alias);
  // The other process that held the file lets go.
  void LetGo(const std::string& path) { files.at(Resolve(path)).heldByAnother = false; }
  void QueueMessage(uint32_t message) { messages_.push_back(message); }
  // From now on the queue never empties: every peek takes another message, a millisecond later.
  bool flood = false;

  // Calls number `first` to `first + count - 1` (counted from 1) of `operation` fail with `error`.
  void FailCalls(Operation operation, int first, int count = 1,
                 uint32_t error = platform::kErrorAccessDenied);

  // Run after every attempt to rename a file over another, with the name given to the renamed
  // file (its folder's path and its name) and whether it worked.
  std::function<void(const std::string& path, bool renamed)> afterRename;
  // Run after every call that is logged: what a look at the files at that instant must find.
  std::function<void()> afterEveryCall;
  // Full paths for given spellings; any other relative path is taken as below C:\Work.
  std::map<std::string, std::string> fullPaths;
  // Long forms of full paths that hold short names; any other full path is its own long form.
  std::map<std::string, std::string> longPaths;
  // Final paths of files (by the spelling they were added under) and folders (with a backslash at
  // their end, as the finisher names them); any other is \\?\ and its full path, without that
  // backslash but for a drive's root.
  std::map<std::string, std::string> finalPaths;
  // Folders that do not open (missing); any other does.
  std::set<std::string> missingFolders;
  // Folder links (a junction, a symbolic link): a path that begins with the link's (its folder's
  // path, with its backslash) names what lies in the folder it points at now.
  std::map<std::string, std::string> folderLinks;
  // A refusal of opening `path` for `purpose` (another process holding it, say): the error, or 0.
  std::function<uint32_t(const std::string& path, platform::OpenFor purpose)> openRefusal;
  // Deletes as another process would, by the same rules, with nothing logged or counted.
  bool DeleteAsAnotherProcess(const std::string& path);

  uint64_t now = 0;  // the clock, in milliseconds; Pause moves it on
  uint64_t tickPerRead = 0;  // and every read, by this much
  uint64_t freeBytes = uint64_t{1} << 40;  // on the one volume; copies take from it, deletions give back
  bool copyFailuresLeavePartialFiles = false;  // a scripted copy failure leaves half the data written
  // Decides what becomes of a program as it is started (FakePlatform::started holds it).
  std::function<void(StartedProgram&)> onStart;
  bool hardLinks = true;  // the volume makes them
  // The volume answers no final path (some virtual disks): the platform reaches files beside the
  // program through the path its folder was opened by, and checks signatures by the path given.
  bool noFinalPaths = false;
  // Runs when a scripted memory failure is about to end the process.
  std::function<void()> onOutOfMemory;
  bool logCalls = true;

  // --- What the test looks at ---
  std::vector<std::string> calls;  // file, lock, message, launch and pause operations, in order
  std::vector<StartedProgram> started;
  std::map<std::string, FakeFile> files;
  std::map<std::string, std::string> aliases;  // spelling -> the spelling the file was added under
  std::set<std::string> locks;  // names of the locks taken; they last as long as this fake
  // When the other processes holding locks let go of them, for a finisher that waits.
  uint64_t othersLetGoAt = UINT64_MAX;
  std::set<std::string> flags;  // names of the flags shown, by this process or others
  std::vector<std::string> raisedFlags;  // flags this process raised, by name
  // When the watched version's own hand-over raises the flag this process shows; and the
  // processes (by number) that started a finisher, with the file that finisher runs, as
  // FinisherStartedBy finds them.
  uint64_t flagRaisedAt = UINT64_MAX;
  std::map<uint32_t, platform::FileIdentity> startedAFinisher;
  // The process that started this one, and whether it can be told.
  platform::ProcessFacts parent = {1, 0, {}};
  bool parentKnown = true;
  // The system's numbers of started processes, from this one on in the order of their starts.
  static constexpr uint32_t kFirstStartedProcessId = 1000;
  std::vector<const char*> steppedAt;  // positions NextCharacter was asked about, when recording
  bool recordSteps = false;

  int CallCount(Operation operation) const { return callCounts_[static_cast<int>(operation)]; }
  size_t LiveMemoryBlocks() const { return liveBlocks_.size(); }
  size_t LiveMemoryBytes() const;
  size_t OpenFiles() const { return openFiles_.size() + openProcesses_.size(); }
  bool Exists(const std::string& path) const { return files.count(Resolve(path)) != 0; }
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
    if (afterEveryCall) afterEveryCall();
  }
  // One volume, and a file index no other file has had.
  platform::FileIdentity FreshIdentity();
  std::string FullPath(const std::string& path) const;
  // `path` with a folder link at its start followed.
  std::string ThroughLinks(const std::string& path) const;
  // The spelling a file was added under, for any spelling of it: the spelling itself, an alias,
  // a path through a folder link, or its full path.
  std::string Resolve(const std::string& path) const;
  // Names of the file (hard links included).
  uint32_t Links(const platform::FileIdentity& identity) const;
  // Erases the file at `key` and its aliases, giving back the space it held alone.
  void Erase(const std::string& erased);
  // Whether one of this process's handles holds the file (by its key) from being written,
  // renamed or deleted: the new file held, or a copy being made.
  bool HeldByUs(const std::string& key) const;
  // A path query with GetFullPathNameA's contract, refusing what the real calls refuse. `asWine`
  // answers as Wine's GetFinalPathNameByHandleA does: it counts the NUL whether it stores the
  // answer or not, and stores it only in a buffer a byte larger than the size it asks for.
  uint32_t AnswerPathQuery(const std::string& answer, char* buffer, uint32_t size, bool asWine = false);
  // Deletion by the file system's rules; 0 when deleted, else the error.
  uint32_t Remove(const std::string& path);
  // Why the file at `key` may not be replaced (or deleted) now: the error, or 0.
  uint32_t ReplacementRefusal(const std::string& key);

  struct OpenedFile {
    std::string path;  // the key of the file; for a folder, its path as given
    platform::OpenFor purpose;
    bool created;      // by CreateNewFile: write and delete access, shared for reading
    size_t position;
    bool deleteOnClose;
    std::string folder;  // for a folder: the folder it holds, links followed when it was opened
  };

  std::optional<std::string> commandLine_;
  std::optional<std::string> unicodeInAnsi_;
  bool approximated_ = false;
  std::optional<std::string> modulePath_;
  bool doubleByte_ = false;
  bool utf8_ = false;
  std::deque<uint32_t> messages_;
  uint32_t currentMessage_ = 0;
  uint32_t lastError_ = 0;
  uint32_t nextIdentity_ = 1;
  uintptr_t nextHandle_ = 0x100;
  std::map<uintptr_t, OpenedFile> openFiles_;
  struct Process {
    uint64_t endsAt;
    uint32_t exitCode;
    uint32_t id;
    uint64_t created;
    platform::FileIdentity image;
  };
  std::map<uintptr_t, Process> openProcesses_;
  std::string heldLock_;
  std::string shownFlag_;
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
