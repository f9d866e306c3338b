// The real update-finisher.exe against the real Win32 API, used the way a self-updating program uses it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "main/update_sequence.h"
#include "version_tag.h"

namespace {

// Whether the ANSI code page has a character of its own for each of `text`.
bool CodePageSpells(const wchar_t* text) {
  BOOL approximated = FALSE;
  return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, &approximated) > 0 &&
         !approximated;
}

// A file built beside this suite.
std::string Built(const std::string& name) {
  std::string bytes;
  EXPECT_TRUE(TryReadBytes(OwnDirectory() + "\\" + name, bytes)) << name;
  return bytes;
}

// The test app's bytes with a version tag: one build, two versions that differ in bytes.
std::string AppVersion(const std::string& version) {
  static const std::string build = Built("e2e-app.exe");
  return WithVersionTag(build, version);
}

// The test app signed (with a throwaway certificate, when the build could sign), with a tag.
std::string SignedAppVersion(const std::string& version) {
  static const std::string build = Built("e2e-app-signed.exe");
  return WithVersionTag(build, version);
}

// The PE header's offset, and the little-endian fields of a program's headers.
uint32_t PeOffset(const std::string& program) { return *reinterpret_cast<const uint32_t*>(program.data() + 0x3C); }
void Put16(std::string& bytes, size_t at, uint16_t value) { std::memcpy(&bytes[at], &value, sizeof value); }

// A program that was not stripped, cut inside the COFF symbol table it keeps after its sections.
std::string CutInsideItsSymbolTable(const std::string& program) {
  const uint32_t symbols = *reinterpret_cast<const uint32_t*>(program.data() + PeOffset(program) + 12);
  EXPECT_NE(symbols, 0u) << "the test app keeps no symbol table";
  return program.substr(0, symbols + 100);
}

// The path rule before Windows 10 version 1903: under Wine a program named legacy.exe sees
// Windows 7 (the prefix's setting for it); on Windows itself only such a Windows shows it.
#define REQUIRE_WINDOWS_BEFORE_1903()                                                                  \
  do {                                                                                               \
    if (!UnderWine() && WindowsBuild() >= 18362) GTEST_SKIP() << "needs Windows before 10 version 1903"; \
  } while (false)
// The finisher works in UTF-8 from Windows 10 version 1903 on; Wine honours its manifest always.
#define REQUIRE_UTF8_FINISHER()                                                                        \
  do {                                                                                               \
    if (!UnderWine() && WindowsBuild() < 18362) GTEST_SKIP() << "needs Windows 10 version 1903 or later"; \
  } while (false)
// A volume that makes no 8.3 names (most non-system NTFS volumes) cannot show a case of them.
#define REQUIRE_SHORT_NAME(shortName, longName)                                       \
  do {                                                                                \
    if (std::wstring(shortName) == std::wstring(longName)) GTEST_SKIP() << "no short name made here"; \
  } while (false)

// The three ways a hand-over ends, each with a start of the program after it: an update; a
// refusal (a staged file that is no program); an undo (a new version that crashes at its first
// start).
struct Ending {
  const char* name;
  std::string newVersion;
  DWORD expected;
};
std::vector<Ending> ThreeEndings();

constexpr DWORD kFinisherTimeoutMs = 90000;
constexpr DWORD kErrorInvalidImageHash = 577;  // ERROR_INVALID_IMAGE_HASH, which some winerror.h lack
constexpr DWORD kErrorRequestRefused = 4320;  // ERROR_REQUEST_REFUSED
constexpr DWORD kErrorFileReadOnly = 6009;    // ERROR_FILE_READ_ONLY
constexpr DWORD kErrorOperationInProgress = 329;  // ERROR_OPERATION_IN_PROGRESS
// What "at once" may take on a loaded machine under Wine: well short of the finisher's 60 s bounds,
// which tell a run that waited from one that did not.
constexpr ULONGLONG kQuickMs = 20000;
// The finisher's processor time while the old version lingers 5 s: a wait that retried without a
// pause took 2 s of it (1.4, measured), the system's server as much again.
constexpr long long kMostProcessorMsOverALinger = 500;
// From the old version's exit to the new version's start: at once on a quiet machine (10 ms or
// so); the bound is for a loaded one.
constexpr ULONGLONG kAtOnceMs = 5000;

std::vector<Ending> ThreeEndings() {
  return {{"an update", AppVersion("2"), kExitUpdated},
          {"a refused update", "<html>Not Found</html>", kExitNewFileUnusable},
          {"an undone update", AppVersion("crash"), kExitUndone}};
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, temp);
    static int sandboxes = 0;
    sandbox_ = std::string(temp) + "uf-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++sandboxes);
    EmptySandbox();
    // The finisher beside this suite, or the one E2E_FINISHER names (a release build, signed).
    finisher_ = EnvironmentVariable("E2E_FINISHER");
    if (finisher_.empty()) finisher_ = OwnDirectory() + "\\update-finisher.exe";
    ASSERT_TRUE(Exists(finisher_)) << finisher_;
  }

  void TearDown() override {
    for (HANDLE release : releases_) {
      SetEvent(release);
      CloseHandle(release);
    }
    for (Process& process : processes_) EndAndClose(process);
    RemoveTree(sandbox_);
  }

  // For a case that runs several rounds: each starts in an empty sandbox.
  void EmptySandbox() {
    RemoveTree(sandbox_);
    MakeDirectories(sandbox_);
  }

  std::string Path(const std::string& relative) const { return sandbox_ + "\\" + relative; }

  // The test app's bytes with a version tag: one build, two versions that differ in bytes.
  static std::string Version(const std::string& version) { return AppVersion(version); }

  // The finisher as Windows before 10 version 1903 runs it: in the system's code page, as that
  // Windows ignores the manifest's UTF-8. For the cases of the path rule there.
  static std::string LegacyFinisher() { return OwnDirectory() + "\\update-finisher-legacy.exe"; }

  void Install(const std::string& relative, const std::string& bytes) {
    MakeDirectories(DirectoryOf(Path(relative)));
    WriteBytes(Path(relative), bytes);
  }

  // The old version, running from a file (so that the file cannot be deleted) until the test
  // ends it: no step of a test races a fixed time.
  struct OldVersion {
    Process& process;
    HANDLE release;
    void End() const { SetEvent(release); }
  };
  OldVersion HoldAt(const std::string& commandPath) {
    static int holds = 0;
    const std::string event = "uf-e2e-release-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++holds);
    const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    EXPECT_NE(release, nullptr);
    releases_.push_back(release);
    processes_.push_back(Start(Quoted(commandPath) + " --hold-until " + event, sandbox_));
    return {processes_.back(), release};
  }
  OldVersion Hold(const std::string& relative) { return HoldAt(Path(relative)); }

  // The usual pair: version 1 installed as app.exe, version 2 staged beside it as new.exe.
  void InstallBothVersions() {
    Install("app.exe", Version("1"));
    Install("new.exe", Version("2"));
  }

  // The event a "linger..." version waits for after its start (named in linger-event.txt beside
  // it, at the sandbox's top), set at the end of the case if not before.
  HANDLE LingerEvent() {
    const std::string event = "uf-e2e-linger-" + std::to_string(GetCurrentProcessId());
    const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    EXPECT_NE(release, nullptr);
    releases_.push_back(release);
    Install("linger-event.txt", event);
    return release;
  }

  // Opened without any sharing, as by a program still writing the file or a scanner reading it.
  HANDLE HoldExclusively(const std::string& relative) {
    HANDLE held = CreateFileA(Path(relative).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(held, INVALID_HANDLE_VALUE) << relative;
    return held;
  }

  Process& StartFinisher(const std::string& arguments, const std::string& currentDirectory = "") {
    processes_.push_back(Start(Quoted(finisher_) + arguments, currentDirectory.empty() ? sandbox_ : currentDirectory));
    return processes_.back();
  }

  // Started with a Unicode command line, as a program that calls CreateProcessW starts it.
  DWORD RunFinisherW(const std::wstring& arguments) {
    processes_.push_back(StartW(L"\"" + Widen(finisher_) + L"\"" + arguments, Widen(sandbox_)));
    return WaitForExit(processes_.back(), kFinisherTimeoutMs);
  }

  DWORD RunFinisher(const std::string& arguments, const std::string& currentDirectory = "") {
    return WaitForExit(StartFinisher(arguments, currentDirectory), kFinisherTimeoutMs);
  }

  // Finishers racing for one program: all but one lose the lock and end (16), which they do only
  // once the winner holds it; then the winner, the one left, waits. A post that lands tells no
  // more than that a thread has its queue, which may come before the lock is met: on a busy
  // machine a finisher seen so once met the lock only after the winner's whole run, and updated
  // anew. Hence the losers' ends are waited for, not their posts.
  static void WaitUntilAllButOneEndedAndItWaits(const std::vector<Process*>& finishers) {
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    for (;;) {
      const Process* running = nullptr;
      size_t stillRunning = 0;
      for (const Process* finisher : finishers) {
        if (!StillRunning(*finisher)) continue;
        running = finisher;
        ++stillRunning;
      }
      ASSERT_NE(stillRunning, 0u) << "every finisher ended, the winner too";
      if (stillRunning == 1 && PostToThread(*running, WM_NULL)) return;
      ASSERT_LT(GetTickCount64(), deadline) << "the losers did not end, or the winner did not wait";
      Sleep(10);
    }
  }

  // The finisher peeks at its queue only while it waits for the old version to end (to replace
  // it, or after a refusal to start it again), so a post that lands means it is waiting. (Under
  // Wine the publisher check makes the queue earlier: cases of signed programs do not wait so.)
  static void WaitUntilWaiting(const Process& finisher) {
    SCOPED_TRACE("waiting for the finisher to wait");
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    while (!PostToThread(finisher, WM_NULL)) {
      ASSERT_LT(GetTickCount64(), deadline) << "the finisher never reached its wait";
      ASSERT_TRUE(StillRunning(finisher)) << "the finisher ended instead of waiting";
      Sleep(10);
    }
  }

  struct RunningUpdate {
    OldVersion oldVersion;
    Process& finisher;
  };
  // Version 1 running from app.exe, and the finisher started on it and waiting.
  RunningUpdate StartUpdateOfRunningVersion() {
    InstallBothVersions();
    const OldVersion oldVersion = Hold("app.exe");
    Process& finisher = StartFinisher(" new.exe app.exe");
    WaitUntilWaiting(finisher);
    return {oldVersion, finisher};
  }

  // What a user sees after a successful update: the new version in place, started once, alone on
  // its command line, without activation.
  void ExpectUpdatedAndStarted(const std::string& targetAsGiven, const std::string& targetFullPath,
                               const std::string& newVersionBytes) {
    EXPECT_TRUE(ReadBytes(targetFullPath) == newVersionBytes) << "the target does not hold the new version";
    const auto records = WaitForStartRecords(DirectoryOf(targetFullPath), 1, kPatienceMs);
    ASSERT_EQ(records.size(), 1u) << "the new version must start exactly once";
    StartRecord record = records[0];
    EXPECT_EQ(record["version"], ReadVersionTag(targetFullPath.c_str()));
    EXPECT_EQ(record["module"], targetFullPath);
    EXPECT_EQ(record["command_line"], Quoted(targetAsGiven));
    EXPECT_EQ(record["argc"], "1");
    EXPECT_EQ(record["argv0"], targetAsGiven);
    EXPECT_EQ(record["show_window"], std::to_string(SW_SHOWNA));
    EXPECT_TRUE(std::stoul(record["flags"]) & STARTF_USESHOWWINDOW);
    EXPECT_EQ(record["outcome"], "0") << "told in its environment that it was updated";
    WaitUntilEnded(record);
  }

  // The two starts in the sandbox, each once it has ended, as "<version> told <outcome>".
  std::multiset<std::string> TwoStartsTold() const {
    std::multiset<std::string> told;
    for (const StartRecord& record : WaitForStartRecords(sandbox_, 2, kPatienceMs)) {
      WaitUntilEnded(record);
      told.insert(record.at("version") + " told " + record.at("outcome"));
    }
    return told;
  }

  // The started program writes its record as it starts, and ends soon after; a case that goes on
  // to replace its file waits for that.
  static void WaitUntilEnded(const StartRecord& record) {
    const auto pid = record.find("pid");
    if (pid == record.end()) return;
    const HANDLE started = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid->second)));
    if (started == nullptr) return;  // ended already
    EXPECT_EQ(WaitForSingleObject(started, kPatienceMs), WAIT_OBJECT_0) << "the started program did not end";
    CloseHandle(started);
  }

  // What a user sees after a refusal that left the old version as it was: it is started again,
  // once, as the new version would have been, and told why.
  static void ExpectStartedAgain(const std::string& target, DWORD refusal) {
    const auto records = WaitForStartRecords(DirectoryOf(target), 1, kPatienceMs);
    ASSERT_EQ(records.size(), 1u) << "the old version must start again exactly once";
    StartRecord record = records[0];
    EXPECT_EQ(record["module"], target);
    EXPECT_EQ(record["version"], ReadVersionTag(target.c_str()));
    EXPECT_EQ(record["argc"], "1");
    EXPECT_EQ(record["show_window"], std::to_string(SW_SHOWNA));
    EXPECT_EQ(record["outcome"], std::to_string(refusal)) << "told why";
    WaitUntilEnded(record);
  }

  // The files below `root` but the records the started programs write.
  static std::map<std::string, std::string> SnapshotWithoutRecords(const std::string& root) {
    auto snapshot = SnapshotTree(root);
    for (auto entry = snapshot.begin(); entry != snapshot.end();) {
      const bool record = entry->first.find("\\record-") != std::string::npos ||
                          entry->first.find("\\handover-") != std::string::npos;
      entry = record ? snapshot.erase(entry) : std::next(entry);
    }
    return snapshot;
  }

  // How many names in `folder` are of the finisher's own beside app.exe (app.exe.~uf and digits).
  // By name alone: the finisher holds them, and nobody may read them meanwhile.
  static size_t NamesOfOurOwn(const std::string& folder) {
    size_t names = 0;
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\app.exe.~uf*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
      ++names;
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return names;
  }

  // The files in `folder` but the records of starts and hand-overs, which are no program's.
  static std::vector<std::string> ProgramFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : SnapshotTree(folder)) {
      if (name.rfind("\\record-", 0) != 0 && name.rfind("\\handover-", 0) != 0) names.push_back(name);
    }
    return names;
  }

  // Ten rounds: version 1 of the program at `program` running, finishers started at once on the
  // targets `targets()` gives (routes to one file), then the old version ended once every
  // finisher has met the lock. One updates and starts the new version once; the others end with
  // 16; the program's folder holds its one file.
  void RaceFinishersForOneProgram(const std::string& program, const std::function<std::vector<std::string>()>& targets) {
    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      EmptySandbox();
      Install(program, Version("1"));
      Install("new.exe", Version("2"));
      const OldVersion oldVersion = Hold(program);
      std::vector<Process*> finishers;
      std::multiset<DWORD> expected = {kExitUpdated};
      for (const std::string& target : targets()) {
        finishers.push_back(&StartFinisher(" new.exe " + target));
        if (finishers.size() > 1) expected.insert(kExitAnotherFinisher);
      }
      // The losers have ended, the winner waits.
      WaitUntilAllButOneEndedAndItWaits(finishers);
      oldVersion.End();

      std::multiset<DWORD> exitCodes;
      for (Process* finisher : finishers) exitCodes.insert(WaitForExit(*finisher, kFinisherTimeoutMs));

      EXPECT_EQ(exitCodes, expected);
      EXPECT_TRUE(ReadBytes(Path(program)) == Version("2"));
      EXPECT_FALSE(Exists(Path("new.exe")));
      const std::string folder = DirectoryOf(Path(program));
      const auto records = WaitForStartRecords(folder, 1, kPatienceMs);
      ASSERT_EQ(records.size(), 1u) << "the new version must start exactly once";
      EXPECT_EQ(records[0].at("version"), "2");
      EXPECT_EQ(ProgramFilesIn(folder).size(), 1u) << "one program file, nothing beside it";
      WaitUntilEnded(records[0]);  // before the next round replaces its file
    }
  }

  std::string sandbox_;
  std::string finisher_;
  std::deque<Process> processes_;
  std::vector<HANDLE> releases_;
};

TEST_F(EndToEnd, WaitsForTheRunningOldVersionThenReplacesAndStartsTheNewOnce) {
  Install("app\\app.exe", Version("1"));
  Install("app\\app.new.exe", Version("2"));
  const OldVersion oldVersion = Hold("app\\app.exe");

  Process& finisher = StartFinisher(" " + Quoted(Path("app\\app.new.exe")) + " " + Quoted(Path("app\\app.exe")));
  WaitUntilWaiting(finisher);
  EXPECT_TRUE(ReadBytes(Path("app\\app.exe")) == Version("1")) << "replaced while the old version runs";
  oldVersion.End();
  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  ASSERT_FALSE(StillRunning(oldVersion.process));
  EXPECT_LE(ExitTime(oldVersion.process), ExitTime(finisher));
  EXPECT_FALSE(Exists(Path("app\\app.new.exe")));
  ExpectUpdatedAndStarted(Path("app\\app.exe"), Path("app\\app.exe"), Version("2"));
}

TEST_F(EndToEnd, HandlesPathsWithBlanks) {
  const std::string target = Path("Program Files\\My App\\my app.exe");
  const std::string staged = Path("Staging Area\\new version.exe");
  Install("Program Files\\My App\\my app.exe", Version("1"));
  Install("Staging Area\\new version.exe", Version("2"));
  // What a search along the unquoted path would run first.
  Install("Program.exe", Version("planted"));

  EXPECT_EQ(RunFinisher(" " + Quoted(staged) + " " + Quoted(target)), static_cast<DWORD>(kExitUpdated));

  EXPECT_FALSE(Exists(staged));
  ExpectUpdatedAndStarted(target, target, Version("2"));
  EXPECT_EQ(ReadStartRecords(sandbox_).size(), 0u) << "the planted Program.exe was started";
}

TEST_F(EndToEnd, KeepsRelativePathsAndTheInheritedCurrentDirectory) {
  Install("bin\\app.exe", Version("1"));
  Install("staging\\new.exe", Version("2"));

  EXPECT_EQ(RunFinisher(" staging\\new.exe bin\\app.exe", sandbox_), static_cast<DWORD>(kExitUpdated));

  ExpectUpdatedAndStarted("bin\\app.exe", Path("bin\\app.exe"), Version("2"));
  EXPECT_EQ(ReadStartRecords(Path("bin"))[0]["current_directory"], sandbox_);
}

// Splittings that still give exactly two parameters, new.exe and app.exe.
class OddSplitting : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(OddSplitting, StillUpdates) {
  InstallBothVersions();

  EXPECT_EQ(RunFinisher(GetParam()), static_cast<DWORD>(kExitUpdated));

  EXPECT_FALSE(Exists(Path("new.exe")));
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OddSplitting,
                         ::testing::Values(" \"\" new.exe app.exe",       // a standalone pair of quotes
                                           "\tnew.exe\t\tapp.exe\t",      // tabs
                                           " new.exe \"app.exe",          // an unclosed last quote
                                           " ne\"w.e\"xe \"ap\"p.exe",    // quotes inside parameters
                                           " new.exe app.exe \"\" \"\""));  // pairs after the last one

struct Refusal {
  const char* name;
  const char* arguments;  // relative to the sandbox, which is the current directory
  void (*arrange)(const std::string& sandbox);
  DWORD expected;
  bool startedAgain = false;  // app.exe, the old version, as it was
};

void Nothing(const std::string&) {}
void MakeDirectory(const std::string& path) { MakeDirectories(path); }

const std::string kTooLongTarget = " new.exe " + std::string(300, 'x') + "\\app.exe";
// Within the ANSI calls' limit, but not once made full against the sandbox (the current folder).
const std::string kLongRelativeFolder = std::string(240, 'y');
const std::string kLongRelativeTarget = " new.exe " + kLongRelativeFolder + "\\app.exe";

// A program there, made through the Unicode calls, which take paths of any length.
void InstallWhereOnlyTheRelativePathReaches(const std::string& sandbox) {
  const std::wstring folder = L"\\\\?\\" + Widen(sandbox + "\\" + kLongRelativeFolder);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  WriteBytesW(folder + L"\\app.exe", AppVersion("1"));
}

const Refusal kRefusals[] = {
    {"no parameters", "", Nothing, kExitWrongParameterCount},
    {"one parameter", " new.exe", Nothing, kExitWrongParameterCount},
    {"three parameters", " new.exe app.exe extra.exe", Nothing, kExitWrongParameterCount},
    {"only pairs of quotes", " \"\" \"\"", Nothing, kExitWrongParameterCount},
    // Nothing to hand over (a stopped run may have put it in place): the program is started as it is.
    {"new file missing", " missing.exe app.exe", Nothing, kExitNothingToHandOver, true},
    {"new file's folder missing", " nowhere\\new.exe app.exe", Nothing, kExitNothingToHandOver, true},
    {"new file a directory", " folder app.exe", [](const std::string& s) { MakeDirectory(s + "\\folder"); },
     kExitNewFileUnusable, true},
    {"new file empty", " new.exe app.exe", [](const std::string& s) { WriteBytes(s + "\\new.exe", ""); },
     kExitNewFileUnusable, true},
    {"new file no program", " new.exe app.exe",
     [](const std::string& s) { WriteBytes(s + "\\new.exe", "<html><body>404 Not Found</body></html>"); },
     kExitNewFileUnusable, true},
    {"new file a download cut to half", " new.exe app.exe",
     [](const std::string& s) {
       const std::string whole = AppVersion("2");
       WriteBytes(s + "\\new.exe", whole.substr(0, whole.size() / 2));
     },
     kExitNewFileUnusable, true},
    {"new file a download cut to 4 KiB", " new.exe app.exe",
     [](const std::string& s) { WriteBytes(s + "\\new.exe", AppVersion("2").substr(0, 4096)); }, kExitNewFileUnusable, true},
    {"new file a download cut to 1 KiB", " new.exe app.exe",
     [](const std::string& s) { WriteBytes(s + "\\new.exe", AppVersion("2").substr(0, 1024)); }, kExitNewFileUnusable, true},
    {"new file a DLL", " new.exe app.exe", [](const std::string& s) { WriteBytes(s + "\\new.exe", Built("e2e-dll.dll")); },
     kExitNewFileUnusable, true},
    {"new file a download cut inside its symbol table", " new.exe app.exe",
     [](const std::string& s) { WriteBytes(s + "\\new.exe", CutInsideItsSymbolTable(AppVersion("2"))); },
     kExitNewFileUnusable, true},
    {"new file a signed program whose signature was cut", " new.exe app.exe",
     [](const std::string& s) {
       const std::string whole = Built("e2e-app-signed.exe");
       WriteBytes(s + "\\new.exe", whole.substr(0, whole.size() - 100));
     },
     kExitNewFileUnusable, true},
    {"same spelling", " app.exe app.exe", Nothing, kExitSameFile, true},
    {"same file in other case", " APP.EXE app.exe", Nothing, kExitSameFile, true},
    {"same file through dot segments", " .\\sub\\..\\app.exe app.exe",
     [](const std::string& s) { MakeDirectory(s + "\\sub"); }, kExitSameFile, true},
    {"same file through a hard link", " link.exe app.exe",
     [](const std::string& s) { CreateHardLinkA((s + "\\link.exe").c_str(), (s + "\\app.exe").c_str(), nullptr); },
     kExitSameFile, true},
    {"target missing", " new.exe gone.exe", Nothing, kExitWaitGivenUp},
    {"target's folder missing", " new.exe nowhere\\app.exe", Nothing, kExitWaitGivenUp},
    {"target's path too long for the ANSI calls", kTooLongTarget.c_str(), Nothing, kExitWaitGivenUp},
    {"target's full path too long for the ANSI calls", kLongRelativeTarget.c_str(),
     InstallWhereOnlyTheRelativePathReaches, kExitWaitGivenUp},
    {"target a directory", " new.exe folder", [](const std::string& s) { MakeDirectory(s + "\\folder"); },
     kExitWaitGivenUp},
    // Windows replaces no read-only file: the program comes back, told why.
    {"target read-only", " new.exe app.exe",
     [](const std::string& s) { SetFileAttributesA((s + "\\app.exe").c_str(), FILE_ATTRIBUTE_READONLY); },
     kExitProgramReadOnly, true},
    // A file of the user's own where a copy of a new file staged elsewhere would go.
    {"a user's file at the copy's name", " Download\\new.exe app.exe",
     [](const std::string& s) {
       MakeDirectory(s + "\\Download");
       WriteBytes(s + "\\Download\\new.exe", AppVersion("2"));
       WriteBytes(s + "\\app.ex~", "my notes, saved under an odd name\n");
     },
     kExitNotReadied, true},
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class Refusals : public EndToEnd, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndAtOnceLeavingEveryFileAsItWasStartingTheOldVersionAgainWhereItCan) {
  InstallBothVersions();
  GetParam().arrange(sandbox_);
  const auto before = SnapshotTree(sandbox_);
  const ULONGLONG started = GetTickCount64();

  EXPECT_EQ(RunFinisher(GetParam().arguments), GetParam().expected);

  EXPECT_LT(GetTickCount64() - started, kQuickMs);
  if (GetParam().startedAgain) {
    ExpectStartedAgain(Path("app.exe"), GetParam().expected);
  } else {
    EXPECT_EQ(ReadStartRecords(sandbox_).size(), 0u) << "something was started";
  }
  EXPECT_TRUE(SnapshotWithoutRecords(sandbox_) == before) << "a file was touched";
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST_F(EndToEnd, RefusesANewFileItCannotOpenForReading) {
  InstallBothVersions();
  HANDLE held = HoldExclusively("new.exe");

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitNewFileUnusable));

  CloseHandle(held);
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
  EXPECT_TRUE(ReadBytes(Path("new.exe")) == Version("2"));
}

// The copy made beside the program before the wait goes again: the folder is as it was. The old
// version, which has ended, is started again, told why: a reader that never lets go does not
// keep the user's program away.
TEST_F(EndToEnd, GivesUpAfterAMinuteOnATargetThatStaysHeldLeavingTheFolderAsItWas) {
  Install("app.exe", Version("1"));
  Install("Download\\new.exe", Version("2"));
  const auto before = SnapshotTree(sandbox_);
  // Held open without delete sharing: the replacement fails for as long as this handle lives.
  HANDLE held = CreateFileA(Path("app.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ULONGLONG started = GetTickCount64();
  Process& finisher = StartFinisher(" Download\\new.exe app.exe");
  WaitUntilWaiting(finisher);
  // The old version, held without sharing its deletion, gets no second name.
  EXPECT_EQ(NamesOfOurOwn(sandbox_), 1u) << "the copy, named by its identity, waits beside the program";

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitWaitGivenUp));

  const ULONGLONG elapsed = GetTickCount64() - started;
  CloseHandle(held);
  EXPECT_GE(elapsed, 60000u);
  EXPECT_LT(elapsed, 60000u + kQuickMs);
  ExpectStartedAgain(Path("app.exe"), kExitWaitGivenUp);
  EXPECT_TRUE(SnapshotWithoutRecords(sandbox_) == before) << "the folder is not as it was";
}

TEST_F(EndToEnd, KeepsTheNewFileFromBeingRemovedWhileWaiting) {
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion();

  // A cleaner, or the old version tidying its download folder as it exits.
  EXPECT_FALSE(DeleteFileA(Path("new.exe").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA(Path("new.exe").c_str(), Path("moved.exe").c_str()));
  const HANDLE rewrite = CreateFileA(Path("new.exe").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(rewrite, INVALID_HANDLE_VALUE) << "opened for rewriting";
  if (rewrite != INVALID_HANDLE_VALUE) CloseHandle(rewrite);
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));
  EXPECT_FALSE(Exists(Path("new.exe")));
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));
}

TEST_F(EndToEnd, LeavesAWritableProgramAfterAReadOnlyNewFile) {
  InstallBothVersions();
  ASSERT_TRUE(SetFileAttributesA(Path("new.exe").c_str(), FILE_ATTRIBUTE_READONLY));

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitUpdated));

  EXPECT_FALSE(Exists(Path("new.exe")));
  EXPECT_EQ(GetFileAttributesA(Path("app.exe").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));

  // The next update of the same program.
  Install("new.exe", Version("3"));
  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitUpdated));
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("3"));
}

// Several instances of a program each hand the same update over (a program with several windows),
// each naming the program its own way.
TEST_F(EndToEnd, OneFinisherPerTargetWhenSeveralStartAtOnce) {
  RaceFinishersForOneProgram("app.exe", [this] {
    return std::vector<std::string>{"app.exe", Quoted(Path("app.exe")), ".\\APP.EXE"};
  });
}

// Through a folder link and the folder itself: one lock, named after the folder as the system
// resolves it.
TEST_F(EndToEnd, OneFinisherPerProgramThroughAFolderLink) {
  RaceFinishersForOneProgram("real\\app.exe", [this] {
    PointFolderLink(Path("link"), Path("real"));
    return std::vector<std::string>{Quoted(Path("link\\app.exe")), Quoted(Path("real\\app.exe"))};
  });
}

// A path the ANSI code page cannot spell would reach the finisher "best fitted", naming another
// file or splitting the line anew; a program that starts it through CreateProcessW sends such paths.
// Before Windows 10 version 1903 the finisher works in the system's code page (the legacy build
// stands in for it here): a path that code page cannot spell would reach it best fitted.
TEST_F(EndToEnd, RefusesPathsTheCodePageCannotSpell) {
  if (CodePageSpells(L"\xFF41")) GTEST_SKIP() << "this code page spells fullwidth letters";
  finisher_ = LegacyFinisher();
  struct Case {
    const char* name;
    std::vector<std::wstring> files;  // besides new.exe and app.exe
    std::wstring arguments;
  } cases[] = {
      // U+FF41, fullwidth "a", best fitted to "a": the finisher would replace the plain app.exe.
      {"a fullwidth letter in the target", {L"\xFF41pp.exe"}, L" new.exe \xFF41pp.exe"},
      // U+FF02, a fullwidth quote, best fitted to a real one: the line would split anew.
      {"a fullwidth quote in the new file", {L"new\xFF02 app.exe"}, L" \"new\xFF02 app.exe\" app.exe"},
      // U+2215, the division slash, best fitted to "/": another folder.
      {"a division slash in the target", {L"sub\x2215" L"app.exe"}, L" new.exe sub\x2215" L"app.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    MakeDirectories(sandbox_ + "\\sub");
    InstallBothVersions();
    Install("sub\\app.exe", Version("1"));
    for (const std::wstring& file : c.files) WriteBytesW(Widen(sandbox_) + L"\\" + file, Version("1"));
    const auto before = SnapshotTree(sandbox_);

    EXPECT_EQ(RunFinisherW(c.arguments), static_cast<DWORD>(kExitCommandLineNotExact));

    EXPECT_TRUE(SnapshotTree(sandbox_) == before) << "a file was touched";
    EXPECT_EQ(ReadStartRecords(sandbox_).size() + ReadStartRecords(sandbox_ + "\\sub").size(), 0u);
  }
}

// A whole program, so it is put in place; one for ARM64, so it does not start here: it cannot be
// started at all, and is undone; the old version comes back, started, told so.
TEST_F(EndToEnd, UndoesANewFileThatCannotBeStarted) {
  std::string otherMachine = Version("2");
  Put16(otherMachine, PeOffset(otherMachine) + 4, 0xAA64);
  Install("app.exe", Version("1"));
  Install("new.exe", otherMachine);

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitUndone));

  ExpectStartedAgain(Path("app.exe"), kExitUndone);
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
  EXPECT_EQ(ProgramFilesIn(sandbox_), std::vector<std::string>{"\\app.exe"});
}

TEST_F(EndToEnd, UpdatesToASignedProgram) {
  const std::string signedVersion = SignedAppVersion("2");
  Install("app.exe", Version("1"));
  Install("new.exe", signedVersion);

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitUpdated));

  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), signedVersion);
}

// A copy of `program` with one byte of its code changed: its signature, if any, no longer holds.
std::string WithACodeByteChanged(std::string program) {
  const uint32_t pe = PeOffset(program);
  const uint16_t optionalSize = *reinterpret_cast<const uint16_t*>(program.data() + pe + 20);
  const uint32_t code = *reinterpret_cast<const uint32_t*>(program.data() + pe + 24 + optionalSize + 20);
  program[code + 64] = static_cast<char>(program[code + 64] ^ 0x01);
  return program;
}

// Signed programs update only to their publisher's files (test authority, publishers A and B).
TEST_F(EndToEnd, ASignedProgramUpdatesOnlyToItsPublishersFile) {
  const std::string a1 = Built("e2e-app-a1.exe");
  const std::string a2 = Built("e2e-app-a2.exe");
  struct Case {
    const char* name;
    std::string program;
    std::string staged;
    DWORD expected;
  } cases[] = {
      {"signed, by the same publisher", a1, a2, kExitUpdated},
      {"signed, by the same publisher's renewed certificate", a1, Built("e2e-app-a2-renewed.exe"), kExitUpdated},
      {"signed, by another publisher", a1, Built("e2e-app-b2.exe"), kExitOtherPublisher},
      {"signed, by an unsigned file", a1, Version("2"), kExitOtherPublisher},
      {"signed, by the same publisher's file with a byte changed after signing", a1, WithACodeByteChanged(a2),
       kExitOtherPublisher},
      {"signed, by the same publisher's file with its signature cut", a1, a2.substr(0, a2.size() - 100),
       kExitNewFileUnusable},
      {"unsigned, by an unsigned file", Version("1"), Version("2"), kExitUpdated},
      {"unsigned, by a signed file", Version("1"), a2, kExitUpdated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    Install("app.exe", c.program);
    Install("new.exe", c.staged);
    const auto before = SnapshotTree(sandbox_);

    EXPECT_EQ(RunFinisher(" new.exe app.exe"), c.expected);

    if (c.expected == kExitUpdated) {
      ExpectUpdatedAndStarted("app.exe", Path("app.exe"), c.staged);
      EXPECT_FALSE(Exists(Path("new.exe")));
    } else {
      ExpectStartedAgain(Path("app.exe"), c.expected);
      EXPECT_TRUE(SnapshotWithoutRecords(sandbox_) == before) << "a file was touched";
    }
  }
}

// A scanner, an indexer or a backup that holds the old program, even sharing deletion, as the old
// version ends: the file is not replaced while it is open (a deletion would only be pending, and
// the program would vanish once the holder let go). The wait goes on until it lets go.
TEST_F(EndToEnd, WaitsForAHolderOfTheOldFileToLetGo) {
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion();
  const HANDLE holder = CreateFileA(Path("app.exe").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  oldVersion.End();
  WaitForExit(oldVersion.process, kPatienceMs);
  // Time for a finisher that replaced the held file to end; on a busy machine it may not have
  // tried yet, and then the case only proves less: the files after the holder has let go show
  // the fault either way.
  Sleep(500);
  EXPECT_TRUE(StillRunning(finisher)) << "ended while the old file was held";
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));

  const ULONGLONG letGo = TicksNow();
  CloseHandle(holder);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  EXPECT_FALSE(Exists(Path("new.exe")));
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));
  // Nothing to wait for on a holder that runs nothing: it is seen to let go by the pace of the attempts.
  EXPECT_LT(std::stoull(ReadStartRecords(sandbox_)[0].at("created")) - letGo, kAtOnceMs * 10000);
}

// A program that lingers after it asked for its update (a user answering its last dialog, a
// program saving its work): the finisher waits for its end without spending the processor on it,
// and the update lands at once after it.
TEST_F(EndToEnd, WaitsForALingeringOldVersionWithoutSpendingTheProcessor) {
  InstallBothVersions();
  const OldVersion oldVersion = Hold("app.exe");
  // Its paths in full: the command line tells this case's finisher from any other.
  Process& finisher = StartFinisher(" " + Quoted(Path("new.exe")) + " " + Quoted(Path("app.exe")));
  WaitUntilWaiting(finisher);
  const long long before = ProcessorMs(finisher, Path("new.exe"));
  Sleep(5000);  // the linger itself: nothing here waits on the finisher
  const long long spent = ProcessorMs(finisher, Path("new.exe")) - before;
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  ASSERT_GE(before, 0) << "the finisher's processor time could not be read";
  EXPECT_LT(spent, kMostProcessorMsOverALinger) << "the wait spent the processor";
  const auto records = ReadStartRecords(sandbox_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LT(std::stoull(records[0].at("created")) - ExitTime(oldVersion.process), kAtOnceMs * 10000);
  ExpectUpdatedAndStarted(Path("app.exe"), Path("app.exe"), Version("2"));
}

// Two instances of the program, one ending at 2 s and one at 4 s: the update lands once the second
// has ended, and not before. By hand, both are found and waited for; through the header, the
// caller first, then the instance that outlives it.
TEST_F(EndToEnd, WaitsForEveryInstanceOfTheOldVersion) {
  for (const bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "handed over by the instance ending at 2 s" : "by hand");
    EmptySandbox();
    InstallBothVersions();
    if (handedOver) Install("update-finisher.exe", ReadBytes(finisher_));
    processes_.push_back(Start(Quoted(Path("app.exe")) + " --hold 4000", sandbox_));
    Process& longer = processes_.back();
    processes_.push_back(handedOver ? Start(Quoted(Path("app.exe")) + " --hand-over " + Quoted(Path("new.exe")) + " 2000", sandbox_)
                                    : Start(Quoted(Path("app.exe")) + " --hold 2000", sandbox_));
    Process& shorter = processes_.back();
    if (!handedOver) {
      EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitUpdated));
    }

    const auto records = WaitForStartRecords(sandbox_, 1, kPatienceMs);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(WaitForExit(longer, kPatienceMs), 0u);
    ASSERT_EQ(WaitForExit(shorter, kPatienceMs), 0u);
    const ULONGLONG created = std::stoull(records[0].at("created"));
    EXPECT_GE(created, ExitTime(longer)) << "started beside the instance that ran longer";
    EXPECT_GE(created, ExitTime(shorter));
    EXPECT_LT(created - ExitTime(longer), kAtOnceMs * 10000);
    EXPECT_EQ(records[0].at("version"), "2");
    EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("2"));
  }
}

// Refused while the old version still runs (a download cut short), the finisher waits for it to
// end, then starts it again, told why: the user who asked for the update gets the program back.
TEST_F(EndToEnd, StartsTheOldVersionAgainAfterARefusalOnceItHasEnded) {
  Install("app.exe", Version("1"));
  Install("new.exe", Version("2").substr(0, 4096));
  const OldVersion oldVersion = Hold("app.exe");
  Process& finisher = StartFinisher(" new.exe app.exe");
  WaitUntilWaiting(finisher);  // its wait for the old version to end drains messages too
  EXPECT_EQ(ReadStartRecords(sandbox_).size(), 0u) << "started beside the running old version";
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitNewFileUnusable));

  ExpectStartedAgain(Path("app.exe"), kExitNewFileUnusable);
  const auto records = ReadStartRecords(sandbox_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LE(ExitTime(oldVersion.process), std::stoull(records[0].at("created")));
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
}

// A program that hands its update over at every start, whatever came of the last one: started
// again after a refusal, its hand-over is refused in turn, and it goes on running.
TEST_F(EndToEnd, AProgramThatHandsOverAtEveryStartDoesNotLoop) {
  Install("app.exe", Version("1"));
  Install("update-finisher.exe", ReadBytes(finisher_));
  Install("Download\\app.exe", Version("2").substr(0, 4096));
  Install("naive-staged.txt", Path("Download\\app.exe"));
  const OldVersion oldVersion = Hold("app.exe");
  Process& finisher = StartFinisher(" Download\\app.exe app.exe");
  WaitUntilWaiting(finisher);
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitNewFileUnusable));

  const auto handOvers = WaitForStartRecords(sandbox_, 1, kPatienceMs, "handover");
  // A refused hand-over starts nothing: no further start, and so no further hand-over, can come.
  ASSERT_EQ(handOvers.size(), 1u) << "handed over again and again";
  EXPECT_EQ(handOvers[0].at("error"), std::to_string(kErrorRequestRefused));
  EXPECT_EQ(ReadStartRecords(sandbox_).size(), 1u) << "started more than once";
}

// Killed at any instant (a logoff, a shutdown, a task manager), the finisher leaves a whole
// program under the program's name and a whole copy of the new version; handing the same update
// over again completes it. Killed here at moments spread across a large copy beside the program,
// and at the moment the program's path changes.
TEST_F(EndToEnd, KilledAtAnyMomentLeavesAWholeProgramAndTheUpdateCanBeHandedOverAgain) {
  std::string large = Version("2");
  large.resize(32u << 20, 'p');
  const std::string newVersion = WithVersionTag(large, "2");
  const int kPathChanges = -1;
  for (const int killAfterMs : {0, 1, 2, 5, 10, 20, 40, 80, kPathChanges, kPathChanges}) {
    SCOPED_TRACE(killAfterMs == kPathChanges ? std::string("killed as the path changes")
                                             : "killed " + std::to_string(killAfterMs) + " ms into the copy");
    EmptySandbox();
    Install("app.exe", Version("1"));
    Install("Download\\app.exe", newVersion);
    const OldVersion oldVersion = Hold("app.exe");
    Process& finisher = StartFinisher(" Download\\app.exe app.exe");
    if (killAfterMs == kPathChanges) {
      WaitUntilWaiting(finisher);
      const std::string before = FileIndex(Path("app.exe"));
      oldVersion.End();
      while (StillRunning(finisher) && FileIndex(Path("app.exe")) == before) {
      }
    } else {
      // The copy, made as app.ex~ and named by its identity at once.
      while (StillRunning(finisher) && !Exists(Path("app.ex~")) && NamesOfOurOwn(sandbox_) == 0) {
      }
      Sleep(killAfterMs);
    }
    TerminateProcess(finisher.handle, 0xDEAD);
    WaitForExit(finisher, kPatienceMs);
    // Killed right after the swap, it may have been starting the new version, which ends at once
    // by itself: under Wine such a start hangs for good instead.
    EndWhatItStarted(finisher, 10000);
    oldVersion.End();
    WaitForExit(oldVersion.process, kPatienceMs);

    const std::string program = ReadBytes(Path("app.exe"));
    std::string staged;
    const bool stagedLeft = TryReadBytes(Path("Download\\app.exe"), staged);
    ASSERT_TRUE(program == Version("1") || program == newVersion) << "no whole program under its name";
    ASSERT_TRUE(program == newVersion || staged == newVersion) << "no whole copy of the new version";

    const DWORD again = RunFinisher(" Download\\app.exe app.exe");
    if (stagedLeft) {
      EXPECT_EQ(again, static_cast<DWORD>(kExitUpdated));
      EXPECT_FALSE(Exists(Path("Download\\app.exe")));
    } else {
      // Killed once the staged file had gone with the copy in place: the update had happened,
      // and the program is started, told that there was nothing left to hand over.
      EXPECT_EQ(again, static_cast<DWORD>(kExitNothingToHandOver));
    }
    EXPECT_TRUE(ReadBytes(Path("app.exe")) == newVersion);
    const auto records = WaitForStartRecords(sandbox_, 1, kPatienceMs);
    EXPECT_GE(records.size(), 1u) << "the program was not started";
    for (const StartRecord& record : records) WaitUntilEnded(record);  // before the next round
    EXPECT_EQ(ProgramFilesIn(sandbox_), (std::vector<std::string>{"\\Download", "\\app.exe"}))
        << "something left beside the program";
  }
}

// The new file named through a folder link that is pointed at another folder while the old
// version ends: what was checked is what is copied and what goes, and the file the link names
// now (an error page, say) is left alone.
TEST_F(EndToEnd, UpdatesWithTheFileThatWasCheckedWhenItsFolderLinkIsPointedElsewhere) {
  const std::string errorPage = "<html>404 Not Found</html>\n";
  Install("app.exe", Version("1"));
  Install("real\\new.exe", Version("2"));
  Install("other\\new.exe", errorPage);
  PointFolderLink(Path("link"), Path("real"));
  ASSERT_TRUE(ReadBytes(Path("link\\new.exe")) == Version("2"));
  const OldVersion oldVersion = Hold("app.exe");
  Process& finisher = StartFinisher(" link\\new.exe app.exe");
  WaitUntilWaiting(finisher);
  PointFolderLink(Path("link"), Path("other"));
  ASSERT_TRUE(ReadBytes(Path("link\\new.exe")) == errorPage);
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  EXPECT_TRUE(ReadBytes(Path("other\\new.exe")) == errorPage) << "the file the link names now was touched";
  EXPECT_FALSE(Exists(Path("real\\new.exe"))) << "the file that was checked stays";
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));
}

// A signed program's file held by another process with no sharing while an unsigned file is
// handed over (a program of the same user swapping its own file in for the publisher's): the
// program's signer cannot be read, so it counts as signed by someone no file can match. Nothing
// is touched; once the holder lets go, the old version comes back, told why.
// Before Windows 10 version 1903 the finisher works in the system's code page (1252 here): a
// subject that only looks like the publisher's ("Ｅxample" for "Example"), which that code page's
// best fit makes equal, is another publisher's, refused (20); 1.3 compared them so, and took it.
TEST_F(EndToEnd, ALookAlikePublisherIsAnotherPublisher) {
  finisher_ = LegacyFinisher();
  Install("app.exe", Built("e2e-app-a1.exe"));
  Install("new.exe", Built("e2e-app-c2.exe"));

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitOtherPublisher));

  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Built("e2e-app-a1.exe"));
  EXPECT_TRUE(ReadBytes(Path("new.exe")) == Built("e2e-app-c2.exe"));
  ExpectStartedAgain(Path("app.exe"), kExitOtherPublisher);
}

TEST_F(EndToEnd, ASignedProgramHeldWithNoSharingIsNotReplacedByAnUnsignedFile) {
  Install("app.exe", Built("e2e-app-a1.exe"));
  Install("new.exe", Version("2"));
  const auto before = SnapshotTree(sandbox_);
  const HANDLE held = HoldExclusively("app.exe");
  Process& finisher = StartFinisher(" new.exe app.exe");
  // Its queue comes with its wait to start the old version again: the check has decided by then.
  WaitUntilWaiting(finisher);
  CloseHandle(held);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitOtherPublisher));

  ExpectStartedAgain(Path("app.exe"), kExitOtherPublisher);
  EXPECT_TRUE(SnapshotWithoutRecords(sandbox_) == before) << "a file was touched";
}

// A folder link in the program's path pointed at another folder while the old version ends: the
// update lands in the folder that was checked (and not while the old version runs there), and the
// other folder's program is neither touched nor started, after the swap or after a refusal.
TEST_F(EndToEnd, LandsInTheFolderCheckedWhenALinkInTheProgramsPathIsPointedElsewhere) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "after a refusal" : "after the swap");
    EmptySandbox();
    Install("real\\app.exe", Version("1"));
    Install("other\\app.exe", Version("other"));
    Install("Download\\new.exe", refused ? Version("2").substr(0, 4096) : Version("2"));
    PointFolderLink(Path("link"), Path("real"));
    const OldVersion oldVersion = Hold("real\\app.exe");
    Process& finisher = StartFinisher(" Download\\new.exe " + Quoted(Path("link\\app.exe")));
    WaitUntilWaiting(finisher);
    EXPECT_TRUE(ReadBytes(Path("real\\app.exe")) == Version("1")) << "replaced while the old version runs";
    PointFolderLink(Path("link"), Path("other"));
    oldVersion.End();

    EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs),
              static_cast<DWORD>(refused ? kExitNewFileUnusable : kExitLaunchFailed));

    EXPECT_TRUE(ReadBytes(Path("real\\app.exe")) == (refused ? Version("1") : Version("2")));
    EXPECT_TRUE(ReadBytes(Path("other\\app.exe")) == Version("other")) << "the other folder's program was touched";
    EXPECT_EQ(ProgramFilesIn(Path("other")), std::vector<std::string>{"\\app.exe"});
    EXPECT_EQ(ProgramFilesIn(Path("real")), std::vector<std::string>{"\\app.exe"});
    EXPECT_EQ(ReadStartRecords(Path("other")).size() + ReadStartRecords(Path("real")).size(), 0u)
        << "a program was started through the link pointed elsewhere";
  }
}

// What a stopped run left where the copy goes (half a copy of this very update) is removed; a
// file of the user's own named like the copy of a program given with a trailing dot (app.exe~,
// an editor's backup) is another name, and is left alone.
TEST_F(EndToEnd, RemovesWhatAStoppedRunLeftBesideTheProgramAndNothingElse) {
  const std::string newVersion = Version("2");
  Install("app.exe", Version("1"));
  Install("Download\\new.exe", newVersion);
  Install("app.ex~", newVersion.substr(0, newVersion.size() / 2));
  Install("app.exe~", "an editor's backup\n");

  EXPECT_EQ(RunFinisher(" Download\\new.exe app.exe."), static_cast<DWORD>(kExitUpdated));

  ExpectUpdatedAndStarted("app.exe.", Path("app.exe"), newVersion);
  EXPECT_EQ(ReadBytes(Path("app.exe~")), "an editor's backup\n");
  EXPECT_EQ(ProgramFilesIn(sandbox_), (std::vector<std::string>{"\\Download", "\\app.exe", "\\app.exe~"}));
}

// A new version that cannot live through its first start (a crash, a DLL it needs that is missing)
// is undone, staged beside the program or elsewhere: the old version is back under the program's
// name byte for byte, started once, told why, and nothing else is left in the program's folder.
// One that ends at once by itself with a code of its own stays.
TEST_F(EndToEnd, UndoesANewVersionThatFailsAtItsFirstStart) {
  struct Case {
    const char* name;
    std::string newVersion;
    DWORD expected;
  } cases[] = {
      {"it crashes", Version("crash"), kExitUndone},
      {"it needs a DLL that is missing", WithVersionTag(Built("e2e-needs-absent-dll.exe"), "2"), kExitUndone},
      {"it ends at once with exit code 1", Version("exit1"), kExitUpdated},
      {"its user ends it with Ctrl+C, or closes its console (0xC000013A)", Version("ctrlc"), kExitUpdated},
  };
  for (const Case& c : cases) {
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (elsewhere ? ", staged elsewhere" : ", staged beside"));
      EmptySandbox();
      Install("App\\app.exe", Version("1"));
      const std::string staged = elsewhere ? "Download\\app.exe" : "App\\app.exe.new";
      Install(staged, c.newVersion);

      EXPECT_EQ(RunFinisher(" " + Quoted(Path(staged)) + " " + Quoted(Path("App\\app.exe"))), c.expected);

      const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
      for (const StartRecord& record : records) WaitUntilEnded(record);
      if (c.expected == kExitUndone) {
        EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Version("1")) << "the old version is not back";
        ASSERT_EQ(records.size(), 1u) << "the old version must start once, the failed one never again";
        EXPECT_EQ(records[0].at("version"), "1");
        EXPECT_EQ(records[0].at("outcome"), std::to_string(kExitUndone));
      } else {
        EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == c.newVersion) << "a new version that started was undone";
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at("outcome"), "0");
      }
      EXPECT_EQ(ProgramFilesIn(Path("App")), std::vector<std::string>{"\\app.exe"}) << "something left beside the program";
      EXPECT_FALSE(Exists(Path(staged)));
    }
  }
}

// A new version that hands the next update over at its first start: the next finisher waits for
// the watching one to let go of the kept name, and the version after ends up in place and
// running, told so, with nothing left behind.
TEST_F(EndToEnd, ANewVersionMayHandTheNextUpdateOverAtItsFirstStart) {
  Install("app.exe", Version("1"));
  Install("update-finisher.exe", ReadBytes(finisher_));
  Install("Download\\app.exe", Version("2"));
  Install("Next\\app.exe", Version("3"));
  Install("naive-staged.txt", Path("Next\\app.exe"));  // version 2 hands this over as it starts

  EXPECT_EQ(RunFinisher(" Download\\app.exe app.exe"), static_cast<DWORD>(kExitUpdated));

  // The second finisher is no child of this test: version 3's start tells when it is done.
  const auto records = WaitForStartRecords(sandbox_, 2, kPatienceMs);
  ASSERT_EQ(records.size(), 2u) << "versions 2 and 3 must start once each";
  EXPECT_NE(records[0].at("version"), records[1].at("version")) << "one version started twice";
  for (const StartRecord& record : records) {
    EXPECT_EQ(record.at("outcome"), "0") << "version " << record.at("version");
    WaitUntilEnded(record);
  }
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("3"));
  EXPECT_EQ(ProgramFilesIn(sandbox_), (std::vector<std::string>{"\\Download", "\\Next", "\\app.exe",
                                                                   "\\naive-staged.txt", "\\update-finisher.exe"}))
      << "something left behind";
}

// Killed while it watches the new version's first start, the finisher leaves the new version
// whole in place and nothing beside it (the kept old version goes with its handle); the next
// hand-over completes and leaves nothing behind.
TEST_F(EndToEnd, KilledDuringTheWatchLeavesTheNewVersionInPlace) {
  const HANDLE release = LingerEvent();
  Install("app.exe", Version("1"));
  Install("Download\\app.exe", Version("linger"));
  Process& finisher = StartFinisher(" Download\\app.exe app.exe");
  const auto started = WaitForStartRecords(sandbox_, 1, kPatienceMs);
  ASSERT_EQ(started.size(), 1u) << "the new version did not start";
  ASSERT_TRUE(StillRunning(finisher)) << "the finisher does not watch";

  TerminateProcess(finisher.handle, 0xDEAD);
  WaitForExit(finisher, kFinisherTimeoutMs);

  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("linger"));
  EXPECT_EQ(ProgramFilesIn(sandbox_), (std::vector<std::string>{"\\Download", "\\app.exe", "\\linger-event.txt"}));
  SetEvent(release);
  WaitUntilEnded(started[0]);
  Install("Download\\app.exe", Version("3"));
  EXPECT_EQ(RunFinisher(" Download\\app.exe app.exe"), static_cast<DWORD>(kExitUpdated));
  WaitForStartRecords(sandbox_, 2, kPatienceMs);
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("3"));
  for (const StartRecord& record : ReadStartRecords(sandbox_)) WaitUntilEnded(record);
  EXPECT_EQ(ProgramFilesIn(sandbox_), (std::vector<std::string>{"\\Download", "\\app.exe", "\\linger-event.txt"}));
}

// A program of the user's named like the kept old version used to be (app.~uf) is no file of the
// finisher's: it survives a good update, a refused one and an undone one byte for byte, and
// none of them changes for it.
TEST_F(EndToEnd, LeavesAUsersProgramAtTheOldKeptNameAlone) {
  for (const Ending& c : ThreeEndings()) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    Install("App\\app.exe", Version("1"));
    Install("App\\app.~uf", Version("the user's own"));
    Install("Download\\app.exe", c.newVersion);

    EXPECT_EQ(RunFinisher(" Download\\app.exe App\\app.exe"), c.expected);

    const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
    for (const StartRecord& record : records) WaitUntilEnded(record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("outcome"), std::to_string(c.expected));
    EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == (c.expected == kExitUpdated ? c.newVersion : Version("1")));
    EXPECT_TRUE(ReadBytes(Path("App\\app.~uf")) == Version("the user's own")) << "the user's program changed";
    EXPECT_EQ(ProgramFilesIn(Path("App")), (std::vector<std::string>{"\\app.exe", "\\app.~uf"}));
  }
}

// While the first finisher watches the new version's first start, a second hand-over for the
// same program, not from that version, ends at once and touches nothing: the new version, which
// then crashes, is undone once and started once, and the old version is back, started once.
// A version that hands the next update over has lived through its start: a fault as it ends
// after the hand-over undoes nothing, and the next update lands. (1.3 undid it, and the next
// update was lost or, later, landed over the old version brought back.)
TEST_F(EndToEnd, AVersionThatHandedOverIsNotUndoneWhenItFaultsAfter) {
  Install("app.exe", Version("1"));
  Install("update-finisher.exe", ReadBytes(finisher_));
  Install("Download\\app.exe", Version("handcrash"));
  Install("Next\\app.exe", Version("3"));
  Install("naive-staged.txt", Path("Next\\app.exe"));  // the new version hands this over as it starts

  EXPECT_EQ(RunFinisher(" Download\\app.exe app.exe"), static_cast<DWORD>(kExitUpdated)) << "undone";

  EXPECT_EQ(TwoStartsTold(), (std::multiset<std::string>{"handcrash told 0", "3 told 0"}))
      << "the version that handed over and the next one, once each";
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("3"));
}

// A version whose hand-over of the next update is refused (the next download cut short) has not
// lived through its start by handing over: when it then fails, it is undone as any other. (1.4
// ended the watch as that hand-over began, and kept the failing version, nothing restarting it.)
TEST_F(EndToEnd, AVersionWhoseHandOverIsRefusedIsUndoneWhenItFaults) {
  Install("app.exe", Version("1"));
  Install("update-finisher.exe", ReadBytes(finisher_));
  Install("Download\\app.exe", Version("handcrash"));
  Install("Next\\app.exe", Version("3").substr(0, 4096));
  Install("naive-staged.txt", Path("Next\\app.exe"));  // the new version hands this over as it starts

  EXPECT_EQ(RunFinisher(" Download\\app.exe app.exe"), static_cast<DWORD>(kExitUndone));

  EXPECT_EQ(TwoStartsTold(), (std::multiset<std::string>{"handcrash told 0", "1 told 21"}));
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
  std::multiset<std::string> handOvers;
  for (const StartRecord& record : ReadStartRecords(sandbox_, "handover")) handOvers.insert(record.at("error"));
  // The failing version's, refused; and the old version's, started again after the undo.
  EXPECT_EQ(handOvers, (std::multiset<std::string>{"193", std::to_string(kErrorRequestRefused)}));
}

// A flood of messages to the finisher's queue hides no crash during the watch: the crash is seen
// when it comes, and undone, not at the watch's 15 s bound (1.3 drained until then, and kept it).
TEST_F(EndToEnd, AFloodOfMessagesDuringTheWatchHidesNoCrash) {
  const HANDLE release = LingerEvent();
  Install("app.exe", Version("1"));
  Install("app.exe.new", Version("lingercrash"));
  Process& finisher = StartFinisher(" app.exe.new app.exe");
  ASSERT_EQ(WaitForStartRecords(sandbox_, 1, kPatienceMs).size(), 1u) << "the new version did not start";
  ASSERT_TRUE(StillRunning(finisher)) << "the finisher does not watch";
  // The flood, from its own thread, until the finisher ends.
  struct Flood {
    DWORD thread;
    HANDLE finisher;
  } flood = {finisher.threadId, finisher.handle};
  const HANDLE flooding = CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        const Flood& f = *static_cast<const Flood*>(context);
        while (WaitForSingleObject(f.finisher, 0) == WAIT_TIMEOUT) {
          for (int i = 0; i < 64; ++i) PostThreadMessageW(f.thread, WM_USER, 0, 0);
        }
        return 0;
      },
      &flood, 0, nullptr);
  Sleep(200);  // the flood under way: what is measured is the finisher's answer to it
  const ULONGLONG crashed = GetTickCount64();
  SetEvent(release);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUndone));
  EXPECT_LT(GetTickCount64() - crashed, static_cast<ULONGLONG>(kWatchLimitMs) - 3000) << "seen only at the bound";
  WaitForSingleObject(flooding, kPatienceMs);
  CloseHandle(flooding);
  const auto records = WaitForStartRecords(sandbox_, 2, kPatienceMs);
  for (const StartRecord& record : records) WaitUntilEnded(record);
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
}

// The name of the lock the finisher takes for the program at `program`: its folder's final path
// and its name as stored, ASCII letters in capitals, hashed (64-bit FNV-1a). What a process of
// the same user can work out, as a forger would.
std::string LockNameOf(const std::string& program) {
  const auto finalPath = [](const std::string& path, DWORD flags) {
    const HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr);
    char final[MAX_PATH * 2] = {};
    GetFinalPathNameByHandleA(file, final, sizeof final - 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    return std::string(final).substr(4);  // after \\?\ .
  };
  const std::string file = finalPath(program, 0);
  std::string path = finalPath(DirectoryOf(program), FILE_FLAG_BACKUP_SEMANTICS) + file.substr(file.rfind('\\'));
  uint64_t hash = 14695981039346656037u;
  for (char c : path) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  }
  char name[64];
  std::snprintf(name, sizeof name, "Local\\update-finisher-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// A process that shows the flag a watching finisher shows, named after itself, and starts a
// finisher: it is no version of the program, so its finisher is not let wait for the lock, and
// ends at once (16), touching nothing. The flag is shown as 1.3 named it and as it is named now.
TEST_F(EndToEnd, AForgedWatchingFlagAdmitsNobody) {
  InstallBothVersions();
  Install("Next\\app.exe", Version("3"));
  const OldVersion running = Hold("app.exe");
  Process& first = StartFinisher(" new.exe app.exe");
  WaitUntilWaiting(first);
  const std::string lock = LockNameOf(Path("app.exe"));
  const HANDLE held = OpenMutexA(SYNCHRONIZE, FALSE, lock.c_str());
  ASSERT_NE(held, nullptr) << "the lock's name is not " << lock;
  CloseHandle(held);
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  char flag[128];
  std::snprintf(flag, sizeof flag, "%s-watching-%08lx-%016llx", lock.c_str(), GetCurrentProcessId(), Ticks(created));
  const HANDLE forged = CreateEventA(nullptr, FALSE, FALSE, flag);
  const HANDLE forgedAsBefore =
      CreateMutexA(nullptr, FALSE, (lock + "-watching-" + std::to_string(GetCurrentProcessId())).c_str());

  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(RunFinisher(" Next\\app.exe app.exe"), static_cast<DWORD>(kExitAnotherFinisher));
  EXPECT_LT(GetTickCount64() - before, kQuickMs) << "the forger's finisher waited";
  EXPECT_EQ(WaitForSingleObject(forged, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the forger's finisher raised the flag";
  CloseHandle(forged);
  CloseHandle(forgedAsBefore);

  running.End();
  EXPECT_EQ(WaitForExit(first, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));
  const auto records = WaitForStartRecords(sandbox_, 1, kPatienceMs);
  for (const StartRecord& record : records) WaitUntilEnded(record);
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("2"));
  EXPECT_TRUE(ReadBytes(Path("Next\\app.exe")) == Version("3"));
}

TEST_F(EndToEnd, ASecondFinisherDuringTheWatchEndsAtOnce) {
  const HANDLE release = LingerEvent();
  Install("app.exe", Version("1"));
  Install("app.exe.new", Version("lingercrash"));
  Install("Next\\app.exe", Version("3"));
  Process& first = StartFinisher(" app.exe.new app.exe");
  const auto started = WaitForStartRecords(sandbox_, 1, kPatienceMs);
  ASSERT_EQ(started.size(), 1u) << "the new version did not start";
  ASSERT_TRUE(StillRunning(first)) << "the finisher does not watch";

  const ULONGLONG before = GetTickCount64();
  EXPECT_EQ(RunFinisher(" Next\\app.exe app.exe"), static_cast<DWORD>(kExitAnotherFinisher));
  EXPECT_LT(GetTickCount64() - before, kQuickMs) << "the second finisher waited";
  SetEvent(release);

  EXPECT_EQ(WaitForExit(first, kFinisherTimeoutMs), static_cast<DWORD>(kExitUndone));
  EXPECT_EQ(TwoStartsTold(), (std::multiset<std::string>{"1 told 21", "lingercrash told 0"}))
      << "the new version and then the old one, once each";
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
  EXPECT_TRUE(ReadBytes(Path("Next\\app.exe")) == Version("3"));
  EXPECT_EQ(ProgramFilesIn(sandbox_),
            (std::vector<std::string>{"\\Next", "\\Next\\app.exe", "\\app.exe", "\\linger-event.txt"}));
}

// What another process holds at a name that is not the finisher's (a program of the user's at
// app.~uf, kept open with no sharing) costs the update nothing: the new version starts within
// 2 s of the old version's exit. The staged file itself under the copy's name (a hard link) is
// refused at once, not waited for.
TEST_F(EndToEnd, WaitsForNothingThatIsNotItsOwn) {
  Install("app.~uf", Version("the user's own"));
  const HANDLE held = HoldExclusively("app.~uf");
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion();
  oldVersion.End();
  WaitForExit(oldVersion.process, kPatienceMs);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  const auto records = WaitForStartRecords(sandbox_, 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  WaitUntilEnded(records[0]);
  constexpr ULONGLONG kTwoSeconds = 2 * 10000000ull;  // in 100 ns units
  EXPECT_LT(std::stoull(records[0].at("created")) - ExitTime(oldVersion.process), kTwoSeconds);
  CloseHandle(held);
  EXPECT_TRUE(ReadBytes(Path("app.~uf")) == Version("the user's own"));

  EmptySandbox();
  Install("app.exe", Version("1"));
  Install("Download\\new.exe", Version("2"));
  ASSERT_TRUE(CreateHardLinkA(Path("app.ex~").c_str(), Path("Download\\new.exe").c_str(), nullptr));
  const ULONGLONG before = GetTickCount64();

  EXPECT_EQ(RunFinisher(" Download\\new.exe app.exe"), static_cast<DWORD>(kExitNotReadied));

  EXPECT_LT(GetTickCount64() - before, 10000u) << "waited for the staged file's own second name";
  ExpectStartedAgain(Path("app.exe"), kExitNotReadied);
  EXPECT_TRUE(ReadBytes(Path("app.ex~")) == Version("2"));
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
}

// A new update-finisher.exe shipped in an update, put in place through the header by the new
// version at its first start, while the finisher that started it still runs from its file and
// watches: it waits beside it, and the next update, handed over through the header, is done by
// it, with nothing left behind.
TEST_F(EndToEnd, ANewFinisherShippedInAnUpdateDoesTheNextUpdate) {
  const std::string newFinisher = WithVersionTag(ReadBytes(finisher_), "finisher 2");
  Install("app.exe", Version("1"));
  Install("update-finisher.exe", ReadBytes(finisher_));
  Install("Download\\update-finisher.exe", newFinisher);
  Install("finisher-update.txt", Path("Download\\update-finisher.exe"));
  Install("Download\\app.exe", Version("2"));
  Install("Next\\app.exe", Version("3"));

  processes_.push_back(Start(Quoted(Path("update-finisher.exe")) + " Download\\app.exe app.exe", sandbox_));
  EXPECT_EQ(WaitForExit(processes_.back(), kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  auto records = WaitForStartRecords(sandbox_, 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  WaitUntilEnded(records[0]);
  EXPECT_EQ(records[0].at("version"), "2");
  EXPECT_EQ(records[0].at("finisher"), "ok");
  EXPECT_TRUE(ReadBytes(Path("update-finisher.exe.new")) == newFinisher) << "does not wait beside the old one";

  processes_.push_back(Start(Quoted(Path("app.exe")) + " --hand-over " + Quoted(Path("Next\\app.exe")), sandbox_));
  EXPECT_EQ(WaitForExit(processes_.back(), kPatienceMs), 0u) << "the hand-over failed";

  records = WaitForStartRecords(sandbox_, 2, kPatienceMs);
  ASSERT_EQ(records.size(), 2u) << "version 3 did not start";
  for (const StartRecord& record : records) WaitUntilEnded(record);
  EXPECT_TRUE(ReadBytes(Path("update-finisher.exe")) == newFinisher) << "the new finisher is not in place";
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("3"));
  EXPECT_EQ(ProgramFilesIn(sandbox_),
            (std::vector<std::string>{"\\Download", "\\Download\\update-finisher.exe", "\\Next", "\\app.exe",
                                      "\\finisher-update.txt", "\\update-finisher.exe"}));
}

// A program started by its 8.3 short name hands that name over.
// A new update-finisher.exe for a signed program must be signed by its publisher, compared unit by
// unit: one signed under a subject that only a locale's rules take for it (a soft hyphen in
// "Ex\u00ADample") is another publisher's, refused (577), and the finisher in place serves. 1.4
// compared them by the user's locale, and took it.
TEST_F(EndToEnd, ANewFinisherOfALookAlikePublisherIsRefused) {
  struct Case {
    const char* name;
    const char* finisher;
    const char* result;
  } cases[] = {
      {"signed by the program's publisher", "e2e-finisher-a.exe", "ok"},
      {"signed under a subject with a soft hyphen in it", "e2e-finisher-d.exe", "failed 577"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    Install("app.exe", Built("e2e-app-a1.exe"));
    Install("update-finisher.exe", ReadBytes(finisher_));
    Install("Download\\update-finisher.exe", Built(c.finisher));
    Install("finisher-update.txt", Path("Download\\update-finisher.exe"));

    processes_.push_back(Start(Quoted(Path("app.exe")), sandbox_));
    WaitForExit(processes_.back(), kPatienceMs);

    const auto records = ReadStartRecords(sandbox_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("finisher"), c.result);
    EXPECT_EQ(ReadBytes(Path("update-finisher.exe")) == Built(c.finisher), std::string(c.result) == "ok");
  }
}

TEST_F(EndToEnd, ReplacesATargetNamedByItsShortNameUnderItsLongName) {
  const std::string longName = Path("Long Folder Name\\long application name.exe");
  Install("Long Folder Name\\long application name.exe", Version("1"));
  Install("new.exe", Version("2"));
  char shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameA(longName.c_str(), shortName, MAX_PATH), 0u);
  if (longName == shortName) GTEST_SKIP() << "no short name made here";
  const OldVersion oldVersion = HoldAt(shortName);
  Process& finisher = StartFinisher(" new.exe " + Quoted(shortName));
  WaitUntilWaiting(finisher);
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  ExpectUpdatedAndStarted(longName, longName, Version("2"));
  EXPECT_EQ(ProgramFilesIn(Path("Long Folder Name")), std::vector<std::string>{"\\long application name.exe"})
      << "the program file is the only one";
}

// Launchers name a program many ways; two finishers on one file would take turns.
TEST_F(EndToEnd, OneFinisherPerFileWhateverTheRoute) {
  // In code page 1252, "e" with an acute accent and its capital: NTFS takes them for one name.
  const bool cp1252 = GetACP() == 1252;
  const std::string name = cp1252 ? "Caf\xE9 Program\\caf\xE9 program.exe" : "Some Program\\some program.exe";
  const std::string otherCase = cp1252 ? "CAF\xC9 PROGRAM\\CAF\xC9 PROGRAM.EXE" : "SOME PROGRAM\\SOME PROGRAM.EXE";
  RaceFinishersForOneProgram(name, [&] {
    char shortName[MAX_PATH] = {};
    EXPECT_GT(GetShortPathNameA(Path(name).c_str(), shortName, MAX_PATH), 0u);
    return std::vector<std::string>{Quoted(Path(name)), Quoted(shortName), Quoted(Path(otherCase))};
  });
}

// As the new file, the program is started again; as the program, nothing is started.
TEST_F(EndToEnd, RefusesItsOwnFileAsEitherParameter) {
  const std::string finisherBytes = ReadBytes(finisher_);
  for (const bool asTheNewFile : {true, false}) {
    SCOPED_TRACE(asTheNewFile ? "as the new file" : "as the program");
    EmptySandbox();
    InstallBothVersions();
    const auto before = SnapshotTree(sandbox_);
    const ULONGLONG started = GetTickCount64();

    EXPECT_EQ(RunFinisher(asTheNewFile ? " " + Quoted(finisher_) + " app.exe" : " new.exe " + Quoted(finisher_)),
              static_cast<DWORD>(kExitSameFile));

    EXPECT_LT(GetTickCount64() - started, kQuickMs);
    if (asTheNewFile) {
      ExpectStartedAgain(Path("app.exe"), kExitSameFile);
    } else {
      EXPECT_EQ(ReadStartRecords(sandbox_).size(), 0u) << "something was started";
    }
    EXPECT_TRUE(SnapshotWithoutRecords(sandbox_) == before) << "a file was touched";
    EXPECT_TRUE(ReadBytes(finisher_) == finisherBytes);
  }
}

TEST_F(EndToEnd, WaitsThroughQuitAndOtherMessagesWithoutAWindow) {
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion();

  for (UINT message : {WM_QUIT, WM_CLOSE, WM_DESTROY, WM_USER + 1, WM_ENDSESSION, WM_QUIT}) {
    EXPECT_TRUE(PostToThread(finisher, message)) << message;
  }
  // Time for a finisher that a message would end to end; on a busy machine a failure may go
  // unseen here, never a pass be lost.
  Sleep(300);
  EXPECT_TRUE(StillRunning(finisher)) << "a message ended the wait";
  EXPECT_EQ(WindowsOwnedBy(finisher.id).size(), 0u);
  oldVersion.End();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));
}

TEST_F(EndToEnd, CarriesALargeNewFileIntact) {
  std::string large = Version("1");
  large.resize(48u << 20);
  for (size_t i = Version("1").size(); i < large.size(); ++i) large[i] = static_cast<char>(i * 2654435761u >> 24);
  const std::string newVersion = WithVersionTag(large, "2");
  Install("app.exe", Version("1"));
  Install("new.exe", newVersion);

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitUpdated));

  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), newVersion);
}

// The cases below run as a ctest entry of their own under a Japanese locale (ANSI code page 932).
#define REQUIRE_CODE_PAGE_932()                                                           \
  do {                                                                                    \
    const std::string expected = EnvironmentVariable("E2E_CODE_PAGE");                    \
    if (expected.empty()) GTEST_SKIP() << "needs LC_ALL=ja_JP.UTF-8 and E2E_CODE_PAGE=932"; \
    ASSERT_EQ(std::to_string(GetACP()), expected);                                        \
  } while (false)

// The finisher in code page 932 (the legacy build, as before Windows 10 version 1903) and in
// UTF-8 (the shipped one): the paths are the same characters either way.
TEST_F(EndToEnd, CodePage932PathWhoseSecondByteIsABackslash) {
  REQUIRE_CODE_PAGE_932();
  // U+8868, whose second byte has the value of the backslash: both paths end with it, right
  // before their closing quotes, where a splitter that took a backslash as an escape would break.
  const std::string hyo = "\x95\x5C";
  const std::string target = Path(hyo + "\\" + hyo);
  const std::string staged = Path("new" + hyo);
  for (const std::string& finisher : {LegacyFinisher(), finisher_}) {
    SCOPED_TRACE(finisher);
    EmptySandbox();
    Install(hyo + "\\" + hyo, Version("1"));
    Install("new" + hyo, Version("2"));
    const OldVersion oldVersion = Hold(hyo + "\\" + hyo);

    processes_.push_back(Start(Quoted(finisher) + " " + Quoted(staged) + " " + Quoted(target), sandbox_));
    WaitUntilWaiting(processes_.back());
    oldVersion.End();
    EXPECT_EQ(WaitForExit(processes_.back(), kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

    WaitForExit(oldVersion.process, kPatienceMs);
    EXPECT_FALSE(Exists(staged));
    ExpectUpdatedAndStarted(target, target, Version("2"));
  }
}

// Code page 932 has no yen sign of its own: best fitted, U+00A5 becomes the backslash, and
// "¥app.exe" in the current folder would become "\app.exe" at the root of the drive.
TEST_F(EndToEnd, CodePage932YenSignInAPath) {
  REQUIRE_CODE_PAGE_932();
  finisher_ = LegacyFinisher();  // in UTF-8 the yen sign is spelled exactly
  InstallBothVersions();
  WriteBytesW(Widen(sandbox_) + L"\\\xA5" L"app.exe", Version("1"));
  const auto before = SnapshotTree(sandbox_);

  EXPECT_EQ(RunFinisherW(L" new.exe \xA5" L"app.exe"), static_cast<DWORD>(kExitCommandLineNotExact));

  EXPECT_TRUE(SnapshotTree(sandbox_) == before) << "a file was touched";
}

// The program as an integrator ships it, handing its update over through update_finisher.h.
class HandOver : public EndToEnd {
 protected:
  // App\app.exe (version 1) with or without update-finisher.exe beside it; the new version
  // downloaded to Download\.
  void InstallProgram(bool withFinisher) {
    Install("App\\app.exe", Version("1"));
    if (withFinisher) Install("App\\update-finisher.exe", ReadBytes(finisher_));
    Install("Download\\app.exe", Version("2"));
  }

  // Runs App\app.exe --hand-over <staged>; its record of the hand-over.
  StartRecord RunHandOver(const std::wstring& staged) {
    processes_.push_back(StartW(L"\"" + Widen(Path("App\\app.exe")) + L"\" --hand-over \"" + staged + L"\"", Widen(sandbox_)));
    WaitForExit(processes_.back(), kFinisherTimeoutMs);
    const auto records = ReadStartRecords(Path("App"), "handover");
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? StartRecord() : records[0];
  }

  // Runs `program --hand-over <staged>` (Unicode paths), and expects its record, in
  // `recordFolder` (a path in this suite's code page), to say that it handed over.
  void ExpectHandedOver(const std::wstring& program, const std::wstring& staged, const std::string& recordFolder) {
    processes_.push_back(StartW(L"\"" + program + L"\" --hand-over \"" + staged + L"\"", Widen(sandbox_)));
    WaitForExit(processes_.back(), kFinisherTimeoutMs);
    const auto handOvers = ReadStartRecords(recordFolder, "handover");
    ASSERT_EQ(handOvers.size(), 1u);
    EXPECT_EQ(handOvers[0].at("result"), "ok");
  }

  // Starts App\app.exe --hand-over Download\app.exe in `folder` (empty: the sandbox), the program
  // lingering `lingerMs` after the call (0: ending at once).
  Process& StartHandOver(int lingerMs, const std::string& folder = "") {
    processes_.push_back(StartW(L"\"" + Widen(Path("App\\app.exe")) + L"\" --hand-over \"" + Widen(Path("Download\\app.exe")) +
                                    L"\"" + (lingerMs > 0 ? L" " + std::to_wstring(lingerMs) : std::wstring()),
                                Widen(folder.empty() ? sandbox_ : folder)));
    return processes_.back();
  }

  // The finisher a lingering program started, once the program has recorded its hand-over.
  Process FinisherOnceHandedOver(const Process& program) {
    EXPECT_EQ(WaitForStartRecords(Path("App"), 1, kPatienceMs, "handover").size(), 1u);
    std::vector<Process> finishers = ChildrenOf(program);
    EXPECT_EQ(finishers.size(), 1u) << "the finisher the program started";
    for (size_t extra = 1; extra < finishers.size(); ++extra) CloseHandle(finishers[extra].handle);
    return finishers.empty() ? Process() : finishers[0];
  }

  // The record of a first hand-over goes, for the next one's.
  void RemoveHandOverRecord() {
    WIN32_FIND_DATAA record;
    const HANDLE search = FindFirstFileA(Path("App\\handover-*").c_str(), &record);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    DeleteFileA(Path(std::string("App\\") + record.cFileName).c_str());
    FindClose(search);
  }

  // The folder as it was, but for the record the program made of its hand-over.
  std::map<std::string, std::string> SnapshotWithoutHandOverRecords() {
    auto snapshot = SnapshotTree(sandbox_);
    for (auto entry = snapshot.begin(); entry != snapshot.end();) {
      entry = entry->first.find("\\handover-") != std::string::npos ? snapshot.erase(entry) : std::next(entry);
    }
    return snapshot;
  }
};

TEST_F(HandOver, UpdatesTheProgramThatCallsIt) {
  for (const bool signedProgram : {false, true}) {
    SCOPED_TRACE(signedProgram ? "signed by its publisher, as its update is" : "unsigned");
    EmptySandbox();
    InstallProgram(true);
    const std::string newVersion = signedProgram ? Built("e2e-app-a2.exe") : Version("2");
    if (signedProgram) {
      Install("App\\app.exe", Built("e2e-app-a1.exe"));
      Install("Download\\app.exe", newVersion);
    }

    EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");

    // The finisher is not this test's child: the new version's start tells when it is done.
    WaitForStartRecords(Path("App"), 1, kPatienceMs);
    ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), newVersion);
    EXPECT_FALSE(Exists(Path("Download\\app.exe")));
  }
}

TEST_F(HandOver, FailsWithoutTheFinisherBesideTheProgram) {
  InstallProgram(false);
  const auto before = SnapshotTree(sandbox_);

  StartRecord record = RunHandOver(Widen(Path("Download\\app.exe")));

  EXPECT_EQ(record["result"], "failed");
  EXPECT_EQ(record["error"], std::to_string(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(SnapshotWithoutHandOverRecords() == before) << "a file was touched";
}

// The call returns once the finisher is in its wait with all that comes before it done: the copy
// of a file staged elsewhere made beside the program, the old version's second name there; so a
// program that ends at once after it loses nothing to the finisher's start. The record the
// program writes once the call has returned shows both, and the finisher answering a post to its
// queue, which it makes in its wait, at once.
TEST_F(HandOver, ReturnsOnlyOnceTheFinisherWaitsWithAllBeforeTheWaitDone) {
  for (const bool elsewhere : {true, false}) {
    SCOPED_TRACE(elsewhere ? "staged elsewhere" : "staged beside the program");
    EmptySandbox();
    InstallProgram(true);
    const std::string staged = elsewhere ? "Download\\app.exe" : "App\\app.exe.new";
    if (!elsewhere) Install(staged, Version("2"));
    Install("App\\look-after-hand-over.txt", "look");

    StartRecord handOver = RunHandOver(Widen(Path(staged)));

    ASSERT_EQ(handOver["result"], "ok");
    // The old version's second name, and a copy of a file staged elsewhere, each named by its identity.
    const std::string beside = handOver["beside"];
    size_t named = 0;
    for (size_t at = beside.find("app.exe.~uf"); at != std::string::npos; at = beside.find("app.exe.~uf", at + 1)) ++named;
    EXPECT_EQ(named, elsewhere ? 2u : 1u) << beside;
    const long answered = std::stol(handOver["finisher_answers_after"]);
    // At once on a quiet machine (a look at the process list); the bound is for a loaded one.
    EXPECT_GE(answered, 0) << "the finisher never made its queue";
    EXPECT_LT(answered, 5000) << "the finisher was not in its wait";
    WaitForStartRecords(Path("App"), 1, kPatienceMs);
    ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("2"));
    EXPECT_EQ(ProgramFilesIn(Path("App")), (std::vector<std::string>{"\\app.exe", "\\look-after-hand-over.txt",
                                                                      "\\update-finisher.exe"}));
  }
}

// A finisher stopped after it was ready (killed, a logoff while the old version lingers) with the
// update staged elsewhere leaves a whole copy of it beside the program, under a name its identity
// proves: the next hand-over, of another update, removes it and lands. (1.4 left it at app.ex~,
// and every later update but that very one was refused, 82, for good.)
TEST_F(HandOver, ACopyAStoppedFinisherLeftIsNoObstacleToTheNextUpdate) {
  InstallProgram(true);
  Process& lingering = StartHandOver(600000);
  Process finisher = FinisherOnceHandedOver(lingering);
  ASSERT_NE(finisher.handle, nullptr);
  ASSERT_EQ(ReadStartRecords(Path("App"), "handover")[0].at("result"), "ok");
  TerminateProcess(finisher.handle, 0xDEAD);
  WaitForExit(finisher, kPatienceMs);
  CloseHandle(finisher.handle);
  EndAndClose(lingering);
  EXPECT_EQ(NamesOfOurOwn(Path("App")), 2u) << "the copy, whole, and the old version's second name";
  Install("Download\\other.exe", Version("3"));
  RemoveHandOverRecord();

  EXPECT_EQ(RunHandOver(Widen(Path("Download\\other.exe")))["result"], "ok");

  WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("3"));
  EXPECT_EQ(ProgramFilesIn(Path("App")), (std::vector<std::string>{"\\app.exe", "\\update-finisher.exe"}));
}

// A program in a job that ends its processes when its last handle closes (the program holds it, as
// a launcher may leave it): the finisher leaves the job where the job lets it, and the update lands
// once the program's exit has ended the job; where the job lets nothing leave, the hand-over is
// refused (760) and the program runs on, nothing touched. (1.4 started the finisher in the job:
// TRUE, and the finisher ended with the program, nothing updated, nothing started.) Wine ends a
// job's processes so, and reports no job's limits: the program is told them (E2E_JOB_LIMITS).
TEST_F(HandOver, OutlivesAJobThatEndsWithTheProgram) {
  for (const bool letsLeave : {true, false}) {
    SCOPED_TRACE(letsLeave ? "a job that lets processes leave it" : "a job that keeps them");
    EmptySandbox();
    InstallProgram(true);
    const auto before = SnapshotTree(sandbox_);
    const DWORD limits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (letsLeave ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
    processes_.push_back(StartInJob(L"\"" + Widen(Path("App\\app.exe")) + L"\" --hand-over \"" +
                                        Widen(Path("Download\\app.exe")) + L"\"",
                                    Widen(sandbox_), limits));
    WaitForExit(processes_.back(), kFinisherTimeoutMs);

    const auto handOvers = ReadStartRecords(Path("App"), "handover");
    ASSERT_EQ(handOvers.size(), 1u);
    if (letsLeave) {
      EXPECT_EQ(handOvers[0].at("result"), "ok");
      WaitForStartRecords(Path("App"), 1, kPatienceMs);
      ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("2"));
    } else {
      EXPECT_EQ(handOvers[0].at("error"), "760");
      EXPECT_TRUE(SnapshotWithoutHandOverRecords() == before) << "a file was touched";
      EXPECT_EQ(ReadStartRecords(Path("App")).size(), 0u) << "something was started";
    }
  }
}

// The program, told TRUE, lingers 5 s (a user answering its last dialog, a program saving its work):
// the finisher waits for its end without spending the processor on it, and the update lands at once
// after it. (1.4 retried without a pause all the while: half a core.)
TEST_F(HandOver, WaitsForALingeringProgramWithoutSpendingTheProcessor) {
  InstallProgram(true);
  Process& program = StartHandOver(600000);
  Process finisher = FinisherOnceHandedOver(program);
  ASSERT_NE(finisher.handle, nullptr);
  // The finisher's command line names its file in full: this case's alone.
  const long long before = ProcessorMs(finisher, Path("App\\update-finisher.exe"));
  Sleep(5000);  // the linger itself: nothing here waits on the finisher
  const long long spent = ProcessorMs(finisher, Path("App\\update-finisher.exe")) - before;
  TerminateProcess(program.handle, 0);  // as its end, however it comes
  WaitForExit(program, kPatienceMs);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  CloseHandle(finisher.handle);
  ASSERT_GE(before, 0) << "the finisher's processor time could not be read";
  EXPECT_LT(spent, kMostProcessorMsOverALinger) << "the wait spent the processor";
  const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LT(std::stoull(records[0].at("created")) - ExitTime(program), kAtOnceMs * 10000);
  ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("2"));
}

// A program that never ends after TRUE: a minute after the finisher said "ready" it gives up (13),
// nothing put in place and nothing started beside the running program. What it leaves is the old
// version's second name, which Windows keeps while the program runs, and the next hand-over removes.
TEST_F(HandOver, AProgramThatNeverEndsGetsNoUpdateAndTheNextHandOverLands) {
  InstallProgram(true);
  Process& program = StartHandOver(600000);
  Process finisher = FinisherOnceHandedOver(program);
  const ULONGLONG told = TicksNow();
  ASSERT_NE(finisher.handle, nullptr);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitWaitGivenUp));

  const ULONGLONG waited = ExitTime(finisher) - told;
  CloseHandle(finisher.handle);
  EXPECT_GE(waited, 59000ull * 10000) << "gave up before the minute";
  EXPECT_LT(waited, (60000ull + kQuickMs) * 10000);
  EXPECT_TRUE(StillRunning(program));
  EXPECT_EQ(ReadStartRecords(Path("App")).size(), 0u) << "something was started";
  EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Version("1"));
  EXPECT_TRUE(ReadBytes(Path("Download\\app.exe")) == Version("2"));
  EXPECT_LE(NamesOfOurOwn(Path("App")), 1u) << "no copy left, at most the old version's second name";

  EndAndClose(program);
  RemoveHandOverRecord();
  Install("Download\\app.exe", Version("3"));
  EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");
  WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("3"));
  EXPECT_EQ(NamesOfOurOwn(Path("App")), 0u);
}

// A refusal that comes only from the finisher is heard while the program runs: another
// finisher already at work on the program (a hand-over by hand, waiting for the old version).
// The call returns FALSE with its own code; the program writes its record after it (it is still
// running), nothing is started and nothing touched, and the other finisher goes on.
TEST_F(HandOver, HearsAnotherFinisherAtWorkBeforeTheProgramEnds) {
  InstallProgram(true);
  Install("Download\\other.exe", Version("3"));
  const OldVersion running = Hold("App\\app.exe");
  Process& other = StartFinisher(" \"" + Path("Download\\other.exe") + "\" \"" + Path("App\\app.exe") + "\"");
  WaitUntilWaiting(other);
  // The other finisher holds its staged file and its copy, which nobody may read: names only.
  const auto namesIn = [](const std::string& folder) {
    std::set<std::string> names;
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      names.insert(entry.cFileName);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return names;
  };
  const auto names = namesIn(Path("App"));
  const std::string staged = ReadBytes(Path("Download\\app.exe"));

  StartRecord record = RunHandOver(Widen(Path("Download\\app.exe")));

  EXPECT_EQ(record["result"], "failed");
  EXPECT_EQ(record["error"], std::to_string(kErrorOperationInProgress));
  auto after = namesIn(Path("App"));
  for (auto name = after.begin(); name != after.end();) name = name->rfind("handover-", 0) == 0 ? after.erase(name) : std::next(name);
  EXPECT_EQ(after, names) << "a file made or removed";
  EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Version("1"));
  EXPECT_TRUE(ReadBytes(Path("Download\\app.exe")) == staged);
  EXPECT_EQ(ReadStartRecords(Path("App")).size(), 0u) << "something was started";
  EXPECT_TRUE(StillRunning(other));

  running.End();
  EXPECT_EQ(WaitForExit(other, kFinisherTimeoutMs), kExitUpdated);
  ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("3"));
}

// What the header refuses before it starts anything: each its own reason, every file as it was.
TEST_F(HandOver, RefusesWhatWouldFailBeforeStartingAnything) {
  struct Case {
    const char* name;
    std::function<std::wstring()> arrange;  // the staged path to hand over
    DWORD reason;
    bool holdStaged = false;  // held without sharing while it is handed over
  } cases[] = {
      {"no staged file named", [] { return std::wstring(); }, ERROR_INVALID_PARAMETER},
      // Taken against the current folder (the sandbox), it would name a decoy there.
      {"a relative staged path",
       [this] {
         Install("app.exe", AppVersion("decoy"));
         return std::wstring(L"app.exe");
       },
       ERROR_BAD_PATHNAME},
      {"a staged file that does not exist", [this] { return Widen(Path("Download\\missing.exe")); },
       ERROR_OPEN_FAILED},
      {"a staged file held by another program", [this] { return Widen(Path("Download\\app.exe")); },
       ERROR_OPEN_FAILED, true},
      {"a staged download cut short",
       [this] {
         const std::string whole = AppVersion("2");
         Install("Download\\app.exe", whole.substr(0, whole.size() / 2));
         return Widen(Path("Download\\app.exe"));
       },
       ERROR_BAD_EXE_FORMAT},
      {"a staged download cut inside its symbol table",
       [this] {
         Install("Download\\app.exe", CutInsideItsSymbolTable(AppVersion("2")));
         return Widen(Path("Download\\app.exe"));
       },
       ERROR_BAD_EXE_FORMAT},
      // An unstripped build ends in the names of its symbols: a byte short there is cut short too.
      {"a staged download cut inside its string table, by its last byte",
       [this] {
         const std::string whole = Built("e2e-app.exe");
         Install("Download\\app.exe", whole.substr(0, whole.size() - 1));
         return Widen(Path("Download\\app.exe"));
       },
       ERROR_BAD_EXE_FORMAT},
      {"a staged library",
       [this] {
         Install("Download\\app.exe", Built("e2e-dll.dll"));
         return Widen(Path("Download\\app.exe"));
       },
       ERROR_BAD_EXE_FORMAT},
      {"a signed program's update by another publisher",
       [this] {
         Install("App\\app.exe", Built("e2e-app-a1.exe"));
         Install("Download\\app.exe", Built("e2e-app-b2.exe"));
         return Widen(Path("Download\\app.exe"));
       },
       kErrorInvalidImageHash},
      {"a signed program's update unsigned",
       [this] {
         Install("App\\app.exe", Built("e2e-app-a1.exe"));
         return Widen(Path("Download\\app.exe"));
       },
       kErrorInvalidImageHash},
      {"the program's own bytes again",
       [this] {
         Install("Download\\app.exe", AppVersion("1"));
         return Widen(Path("Download\\app.exe"));
       },
       ERROR_FILE_EXISTS},
      {"a read-only program",
       [this] {
         SetFileAttributesA(Path("App\\app.exe").c_str(), FILE_ATTRIBUTE_READONLY);
         return Widen(Path("Download\\app.exe"));
       },
       kErrorFileReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    InstallProgram(true);
    const std::wstring staged = c.arrange();
    const auto before = SnapshotTree(sandbox_);
    const HANDLE held = c.holdStaged ? HoldExclusively("Download\\app.exe") : INVALID_HANDLE_VALUE;

    StartRecord record = RunHandOver(staged);

    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(record["result"], "failed");
    EXPECT_EQ(record["error"], std::to_string(c.reason));
    EXPECT_TRUE(SnapshotWithoutHandOverRecords() == before) << "a file was touched";
    EXPECT_EQ(ReadStartRecords(Path("App")).size() + ReadStartRecords(sandbox_).size(), 0u) << "something was started";
  }
}

// A program that copies its download to the staged path at every start, as an integrator may
// write it: once updated, it finds its own bytes staged, the hand-over refuses them, and it runs
// on instead of replacing itself with the same bytes for ever.
// Arguments as a program quotes them for CommandLineToArgvW: in quotes when they hold a blank or
// a quote, or are empty; a quote escaped; backslashes doubled before a quote.
std::wstring QuotedForArgv(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
      line += argument;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

// Arguments a finisher started by hand is given that it cannot carry are refused before anything
// is touched (17), never dropped or cut: half a surrogate pair (1.3 restarted the program with no
// arguments at all), and a command line past 32,767 characters with the program's quoted path
// (1.3 undid a good version, its start refused for that).
TEST_F(HandOver, ArgumentsAFinisherStartedByHandCannotCarryAreRefused) {
  const std::wstring cases[] = {L"--open \xD800.txt", std::wstring(32760, L'x')};
  for (const std::wstring& arguments : cases) {
    SCOPED_TRACE(arguments.size());
    EmptySandbox();
    InstallProgram(true);
    const auto before = SnapshotTree(sandbox_);

    SetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", arguments.c_str());
    processes_.push_back(StartW(L"\"" + Widen(Path("App\\update-finisher.exe")) + L"\" \"" + Widen(Path("Download\\app.exe")) +
                                    L"\" \"" + Widen(Path("App\\app.exe")) + L"\"",
                                Widen(sandbox_)));
    SetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", nullptr);

    EXPECT_EQ(WaitForExit(processes_.back(), kFinisherTimeoutMs), static_cast<DWORD>(kExitCommandLineNotExact));
    EXPECT_TRUE(SnapshotTree(sandbox_) == before) << "a file was touched";
    EXPECT_EQ(ReadStartRecords(Path("App")).size(), 0u) << "something was started";
  }
}

// From Windows 10 version 1903 on (the prefix reports Windows 10 here) the finisher works in
// UTF-8: a program in a folder no single-byte code page spells (this one's is 1252) is handed over
// through the header, updated, and started again by its long path, as the user started it; told
// 0. Refused (the header refuses a file that is no program, so the finisher is started here as
// the header starts it), or undone, the old version comes back by that path too, told why.
TEST_F(HandOver, UpdatesAProgramInAnyFolderAndStartsItByItsLongPath) {
  REQUIRE_UTF8_FINISHER();
  const std::wstring name = L"\x0395\x03BB\x03BB\x03B7\x03BD\x03B9\x03BA\x03AC \x65E5\x672C \xD83D\xDE00";  // Ελληνικά 日本 😀
  for (const Ending& c : ThreeEndings()) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    const std::wstring folder = Widen(sandbox_) + L"\\" + name;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    WriteBytesW(folder + L"\\app.exe", Version("1"));
    WriteBytesW(folder + L"\\update-finisher.exe", ReadBytes(finisher_));
    Install("Download\\app.exe", c.newVersion);
    // The records are read through the folder's short name: this suite reads paths in its code page.
    WCHAR shortFolder[MAX_PATH] = {};
    ASSERT_GT(GetShortPathNameW(folder.c_str(), shortFolder, MAX_PATH), 0u);
    REQUIRE_SHORT_NAME(shortFolder, folder);

    const std::wstring staged = Widen(Path("Download\\app.exe"));
    if (c.expected != kExitNewFileUnusable) {
      ExpectHandedOver(folder + L"\\app.exe", staged, Utf8(shortFolder));
    } else {
      processes_.push_back(StartW(L"\"" + folder + L"\\update-finisher.exe\" \"" + staged + L"\" \"" + folder + L"\\app.exe\"",
                                  Widen(sandbox_)));
      EXPECT_EQ(WaitForExit(processes_.back(), kFinisherTimeoutMs), c.expected);
    }

    const auto records = WaitForStartRecords(Utf8(shortFolder), 1, kPatienceMs);
    ASSERT_EQ(records.size(), 1u);
    WaitUntilEnded(records[0]);
    EXPECT_EQ(records[0].at("outcome"), std::to_string(c.expected));
    EXPECT_EQ(records[0].at("version"), c.expected == kExitUpdated ? "2" : "1");
    EXPECT_EQ(records[0].at("command_line_w"), "\"" + Utf8(folder) + "\\app.exe\"") << "not started by its long path";
    EXPECT_EQ(records[0].at("module_w"), Utf8(folder) + "\\app.exe");
  }
}

// Before Windows 10 version 1903 (a program named legacy.exe sees Windows 7 here, and the legacy
// build stands in for the finisher), a program in a folder the system's code page cannot spell
// is handed over by its short path; a new version that crashes at its first start is undone there
// all the same: the old version back, started, told so.
TEST_F(HandOver, UndoesANewVersionInAFolderReachedByItsShortName) {
  REQUIRE_WINDOWS_BEFORE_1903();
  const std::wstring folder = Widen(sandbox_) + L"\\\x0395\x03BB\x03BB\x03B7\x03BD\x03B9\x03BA\x03AC";  // Ελληνικά
  if (CodePageSpells(folder.c_str())) GTEST_SKIP() << "this code page spells Greek";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  WriteBytesW(folder + L"\\legacy.exe", Version("1"));
  WriteBytesW(folder + L"\\update-finisher.exe", ReadBytes(LegacyFinisher()));
  Install("Download\\legacy.exe", Version("crash"));
  WCHAR shortFolder[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(folder.c_str(), shortFolder, MAX_PATH), 0u);
  REQUIRE_SHORT_NAME(shortFolder, folder);

  ExpectHandedOver(folder + L"\\legacy.exe", Widen(Path("Download\\legacy.exe")), Utf8(shortFolder));

  const auto records = WaitForStartRecords(Utf8(shortFolder), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u) << "the old version must start once, the crashing one never record";
  WaitUntilEnded(records[0]);
  EXPECT_EQ(records[0].at("version"), "1");
  EXPECT_EQ(records[0].at("outcome"), std::to_string(kExitUndone));
  EXPECT_TRUE(ReadBytes(Utf8(shortFolder) + "\\legacy.exe") == Version("1"));
  EXPECT_EQ(ProgramFilesIn(Utf8(shortFolder)), (std::vector<std::string>{"\\legacy.exe", "\\update-finisher.exe"}));
}

// The restart's arguments, handed over through the header, reach the program exactly as
// CommandLineToArgvW splits them, at every start: after an update, after a refusal and after an
// undo. (The header refuses a file that is no program: for the finisher's refusal, it is started
// here as the header starts it, the arguments in its environment.) Arguments longer than a
// command line takes are refused, and nothing starts.
TEST_F(HandOver, TheRestartsArgumentsArriveExactly) {
  REQUIRE_UTF8_FINISHER();  // for the Cyrillic, CJK and emoji argument
  const std::vector<std::wstring> arguments = {
      L"--open", L"C:\\My Documents\\a b.txt", L"say \"hi\"", L"C:\\trailing\\", L"C:\\two\\\\", L"",
      L"50%^ & ^^", L"\x0444\x0430\x0439\x043B \x65E5\x672C \xD83D\xDE00"};
  const std::wstring text = QuotedForArgv(arguments);
  for (const Ending& c : ThreeEndings()) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    InstallProgram(true);
    Install("Download\\app.exe", c.newVersion);
    Install("App\\restart-arguments.txt", Utf8(text));

    if (c.expected == kExitNewFileUnusable) {
      SetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", text.c_str());
      processes_.push_back(Start(Quoted(Path("App\\update-finisher.exe")) + " " + Quoted(Path("Download\\app.exe")) + " " +
                                     Quoted(Path("App\\app.exe")),
                                 sandbox_));
      SetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", nullptr);
      EXPECT_EQ(WaitForExit(processes_.back(), kFinisherTimeoutMs), c.expected);
    } else {
      EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");
    }

    const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
    ASSERT_EQ(records.size(), 1u);
    WaitUntilEnded(records[0]);
    EXPECT_EQ(records[0].at("outcome"), std::to_string(c.expected));
    EXPECT_EQ(records[0].at("command_line_w"), "\"" + Path("App\\app.exe") + "\" " + Utf8(text));
    ASSERT_EQ(records[0].at("wargc"), std::to_string(arguments.size() + 1));
    for (size_t i = 0; i < arguments.size(); ++i) {
      EXPECT_EQ(records[0].at("wargv" + std::to_string(i + 1)), Utf8(arguments[i])) << "argument " << i;
    }
  }
  // Past 65,535 bytes of UTF-8, within 32,767 characters: carried whole after an update and after
  // an undo (1.3 started the program with CreateProcessA, which cut them).
  const std::wstring longText = L"--open " + std::wstring(22029, L'\x65E5');
  for (const Ending& c : ThreeEndings()) {
    if (c.expected == kExitNewFileUnusable) continue;
    SCOPED_TRACE(std::string(c.name) + ", 22,029 CJK characters");
    EmptySandbox();
    InstallProgram(true);
    Install("Download\\app.exe", c.newVersion);
    Install("App\\restart-arguments.txt", Utf8(longText));

    EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");

    const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
    ASSERT_EQ(records.size(), 1u);
    WaitUntilEnded(records[0]);
    EXPECT_EQ(records[0].at("outcome"), std::to_string(c.expected));
    EXPECT_EQ(records[0].at("command_line_w"), "\"" + Path("App\\app.exe") + "\" " + Utf8(longText)) << "cut";
  }
  EmptySandbox();
  InstallProgram(true);
  Install("App\\restart-arguments.txt", std::string(32767, 'x'));
  const auto before = SnapshotWithoutHandOverRecords();

  const StartRecord refused = RunHandOver(Widen(Path("Download\\app.exe")));

  EXPECT_EQ(refused.count("error") ? refused.at("error") : "", std::to_string(ERROR_BAD_ARGUMENTS));
  WaitForStartRecords(Path("App"), 1, 2000);
  EXPECT_EQ(ReadStartRecords(Path("App")).size(), 0u) << "something started";
  EXPECT_TRUE(SnapshotWithoutHandOverRecords() == before);
}

// The program starts again in the folder its caller was in at the hand-over (a shortcut's
// "Start in").
TEST_F(HandOver, StartsTheProgramInTheCallersFolder) {
  InstallProgram(true);
  MakeDirectories(Path("Start In"));
  WaitForExit(StartHandOver(0, Path("Start In")), kFinisherTimeoutMs);
  const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  WaitUntilEnded(records[0]);
  EXPECT_EQ(records[0].at("current_directory"), Path("Start In"));
}

// And in its own folder when the caller's is gone by then: removed from outside Windows here
// (within Windows, a process's current folder cannot go; a share's server may remove it).
TEST_F(HandOver, StartsTheProgramInItsOwnFolderWhenTheCallersIsGone) {
  if (!UnderWine()) GTEST_SKIP() << "Windows keeps a process's current folder from going; Wine's Unix side does not";
  // Another instance keeps the finisher waiting while the caller's folder goes.
  InstallProgram(true);
  MakeDirectories(Path("Gone"));
  const OldVersion running = Hold("App\\app.exe");
  WaitForExit(StartHandOver(0, Path("Gone")), kFinisherTimeoutMs);
  ASSERT_EQ(ReadStartRecords(Path("App"), "handover").size(), 1u);
  RemoveFolderAsAnotherSystemWould(Path("Gone"));
  running.End();

  const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  WaitUntilEnded(records[0]);
  EXPECT_EQ(records[0].at("outcome"), "0");
  EXPECT_EQ(records[0].at("current_directory"), Path("App"));
}

// The code page the finisher's manifest gives a program, as Wine honours it (whatever Windows it
// reports): UTF-8, in which no byte leads a double-byte character, and in which the command line
// a program gets in its ANSI form is its Unicode one exactly, Cyrillic and CJK included.
TEST_F(EndToEnd, TheManifestsCodePageIsUtf8WithNoLeadBytes) {
  REQUIRE_UTF8_FINISHER();
  const std::string report = Path("probe.txt");
  processes_.push_back(StartW(L"\"" + Widen(OwnDirectory()) + L"\\e2e-utf8-probe.exe\" \"" + Widen(report) +
                                  L"\" \x0444\x0430\x0439\x043B \x65E5\x672C.txt",
                              Widen(sandbox_)));
  ASSERT_EQ(WaitForExit(processes_.back(), kPatienceMs), 0u);
  StartRecord probe;
  std::istringstream lines(ReadBytes(report));
  for (std::string line; std::getline(lines, line);) probe[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(probe["acp"], "65001");
  EXPECT_EQ(probe["lead_bytes"], "0");
  EXPECT_EQ(probe["command_line_a"], probe["command_line_w"]) << "the ANSI command line is not the Unicode one in UTF-8";
  EXPECT_NE(probe["command_line_w"].find("d184d0b0d0b9d0bb"), std::string::npos) << "the Cyrillic did not arrive";
}

TEST_F(HandOver, AProgramThatStagesTheSameDownloadAtEveryStartStopsAfterOneUpdate) {
  InstallProgram(true);
  Install("App\\naive-download.txt", Path("Download\\app.exe"));
  Install("App\\naive-staged.txt", Path("App\\app.exe.new"));

  processes_.push_back(Start(Quoted(Path("App\\app.exe")), sandbox_));  // the user starts version 1

  auto handOvers = WaitForStartRecords(Path("App"), 2, kPatienceMs, "handover");
  ASSERT_EQ(handOvers.size(), 2u);
  std::sort(handOvers.begin(), handOvers.end(),
            [](const StartRecord& a, const StartRecord& b) { return a.at("result") > b.at("result"); });
  EXPECT_EQ(handOvers[0].at("result"), "ok") << "version 1 handed over";
  EXPECT_EQ(handOvers[1].at("error"), std::to_string(ERROR_FILE_EXISTS)) << "version 2 handed its own bytes over";
  // The refused hand-over started nothing: no third start can come.
  const auto records = ReadStartRecords(Path("App"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Version("2"));
  for (const StartRecord& record : records) WaitUntilEnded(record);
}

// A program in a folder whose name the ANSI code page cannot spell (a user name in another
// script, say), its update staged under such a name too: handed over by their 8.3 short names,
// which Windows spells in ASCII, the update lands and the program comes back by its short path.
// Before Windows 10 version 1903 (the prefix reports Windows 7 to a program named legacy.exe, and
// the legacy build stands in for the finisher then), paths the system's code page cannot spell go
// over by their short names.
TEST_F(HandOver, UpdatesThroughShortNamesWhereTheCodePageCannotSpellAPath) {
  REQUIRE_WINDOWS_BEFORE_1903();
  const std::wstring kCyrillic = L"\x041F\x0440\x043E\x0433\x0440\x0430\x043C\x043C\x0430";  // "Programma"
  if (CodePageSpells(kCyrillic.c_str()) || CodePageSpells(L"\xFF41")) GTEST_SKIP() << "this code page spells them";
  const std::wstring folder = Widen(sandbox_) + L"\\" + kCyrillic;
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((Widen(sandbox_) + L"\\Download").c_str(), nullptr));
  WriteBytesW(folder + L"\\legacy.exe", Version("1"));
  WriteBytesW(folder + L"\\update-finisher.exe", ReadBytes(LegacyFinisher()));
  const std::wstring staged = Widen(sandbox_) + L"\\Download\\\xFF41pp.exe";
  WriteBytesW(staged, Version("2"));
  WCHAR shortFolder[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(folder.c_str(), shortFolder, MAX_PATH), 0u);
  REQUIRE_SHORT_NAME(shortFolder, folder);
  const std::string app = Utf8(shortFolder) + "\\legacy.exe";  // ASCII

  ExpectHandedOver(folder + L"\\legacy.exe", staged, Utf8(shortFolder));

  // The finisher is not this test's child: the new version's start tells when it is done.
  const auto records = WaitForStartRecords(Utf8(shortFolder), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u) << "the new version must start exactly once";
  EXPECT_EQ(records[0].at("version"), "2");
  EXPECT_EQ(records[0].at("outcome"), "0");
  EXPECT_EQ(records[0].at("command_line"), Quoted(app)) << "started by its short path";
  EXPECT_EQ(GetFileAttributesW(staged.c_str()), INVALID_FILE_ATTRIBUTES) << "the staged file is still there";
  WaitUntilEnded(records[0]);
}

// On a small volume of its own (E2E_SMALL_VOLUME, a drive letter the test scripts map to a small
// tmpfs), run as a ctest entry of its own: the cases share the volume.
// A program keeps the finisher it shipped with, and an old program's hand-over meets a new
// finisher. The shipped releases are built from the commits they were released from
// (tests/e2e/build-shipped, a ctest fixture) into shipped\<version>\ beside this suite's folder.
// A program installed for all users, in a folder this user may not change: the hand-over asks for the
// rights (UPDATE_FINISHER_ELEVATE_IF_NEEDED) and the finisher goes through its elevated part. Wine runs
// everything as root and has no consent prompt (`runas` starts the program at once, with the same
// rights), so the finisher beside the program is a test build, named as such, with a stand-in for
// those rights: in a folder that holds update-finisher-test-rights-withheld, a run that is not the
// elevated part may neither change the folder nor open a file there for deletion. These cases show the
// route's mechanics; the prompt itself, its refusal and the rights are the fake's rows.
class Elevation : public HandOver {
 protected:
  void InstallForAllUsers(const std::string& program, const std::string& staged) {
    Install("App\\app.exe", program);
    Install("App\\update-finisher.exe", Built("update-finisher-test-rights-withheld.exe"));
    Install("App\\update-finisher-test-rights-withheld", "");
    Install("App\\elevate-if-needed.txt", "yes");
    Install("Download\\app.exe", staged);
  }

  // The one process `parent` started, once it has: the user part the hand-over started, or the
  // elevated part the user part started. Fails the case when none comes within the patience.
  static Process OnlyChildOf(const Process& parent) {
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    for (;;) {
      std::vector<Process> children = ChildrenOf(parent);
      if (children.size() == 1) return children[0];
      for (const Process& child : children) CloseHandle(child.handle);
      if (GetTickCount64() > deadline) {
        ADD_FAILURE() << "no child started";
        return Process();
      }
      Sleep(1);
    }
  }
};

// The update lands through the elevated part, which the user part cannot do without (it may not
// replace the program), and the new version is started by the user part, with the user's rights;
// the staged file, the user's own, goes; nothing else is left beside the program.
TEST_F(Elevation, AGoodUpdateLandsAndTheUserPartStartsTheNewVersion) {
  InstallForAllUsers(Built("e2e-app-a1.exe"), Built("e2e-app-a2.exe"));
  Process& program = StartHandOver(0);
  Process userPart = OnlyChildOf(program);

  ASSERT_EQ(WaitForExit(program, kFinisherTimeoutMs), 0u);

  const auto handOvers = ReadStartRecords(Path("App"), "handover");
  ASSERT_EQ(handOvers.size(), 1u);
  EXPECT_EQ(handOvers[0].at("result"), "ok");
  const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("version"), "2");
  EXPECT_EQ(records[0].at("outcome"), "0");
  EXPECT_EQ(records[0].at("parent"), std::to_string(userPart.id)) << "not started by the user part";
  EXPECT_EQ(WaitForExit(userPart, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));
  CloseHandle(userPart.handle);
  EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Built("e2e-app-a2.exe"));
  EXPECT_FALSE(Exists(Path("Download\\app.exe")));
  EXPECT_EQ(ProgramFilesIn(Path("App")), (std::vector<std::string>{"\\app.exe", "\\elevate-if-needed.txt",
                                                                    "\\update-finisher-test-rights-withheld",
                                                                    "\\update-finisher.exe"}));
}

// A new version that dies at its first start is undone: the user part, which watches it, asks; the
// elevated part, which kept the old version, puts it back; the user part starts it, told 21.
TEST_F(Elevation, ACrashingNewVersionIsUndoneByTheElevatedPartAtTheUserPartsRequest) {
  InstallForAllUsers(Built("e2e-app-a1.exe"), Built("e2e-app-a-crash.exe"));
  Process& program = StartHandOver(0);
  Process userPart = OnlyChildOf(program);
  ASSERT_EQ(WaitForExit(program, kFinisherTimeoutMs), 0u);

  EXPECT_EQ(WaitForExit(userPart, kFinisherTimeoutMs), static_cast<DWORD>(kExitUndone));

  CloseHandle(userPart.handle);
  EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Built("e2e-app-a1.exe"));
  const auto records = WaitForStartRecords(Path("App"), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("version"), "1");
  EXPECT_EQ(records[0].at("outcome"), std::to_string(kExitUndone));
  EXPECT_EQ(records[0].at("parent"), std::to_string(userPart.id));
  EXPECT_EQ(NamesOfOurOwn(Path("App")), 0u);
}

// What no consent could make right is refused before the prompt: another publisher's file, and any
// update of an unsigned program (nothing would hold the update to its publisher); nothing touched.
TEST_F(Elevation, RefusesAnotherPublishersFileAndAnUnsignedProgramBeforeAnyPrompt) {
  struct Case {
    const char* name;
    std::string program;
    std::string staged;
    const char* error;
  } cases[] = {
      {"another publisher's file", Built("e2e-app-a1.exe"), Built("e2e-app-b2.exe"), "577"},
      {"an unsigned program", Version("1"), Version("2"), "740"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptySandbox();
    InstallForAllUsers(c.program, c.staged);
    const auto before = SnapshotTree(sandbox_);

    EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["error"], c.error);

    EXPECT_TRUE(SnapshotWithoutHandOverRecords() == before) << "a file was touched";
    EXPECT_EQ(ReadStartRecords(Path("App")).size(), 0u);
  }
}

// The elevated part ended at each of its steps (killed, a logoff): a whole program stays under its
// name, the old version or the new, and the next hand-over lands. Each end comes once the step is
// seen done, in the program's folder: Wine's own server has crashed when a process was ended while
// it was still being started, which says nothing of the finisher.
TEST_F(Elevation, EndedAtEachStepTheElevatedPartLeavesAWholeProgram) {
  enum class Step { kCopied, kKept, kReady, kSwapped };
  const struct {
    const char* name;
    Step step;
  } steps[] = {{"its copy made beside the program", Step::kCopied},
               {"the old version's second name made too", Step::kKept},
               {"ready, in its wait", Step::kReady},
               {"the new version in place, the user part watching it", Step::kSwapped}};
  for (const auto& at : steps) {
    SCOPED_TRACE(at.name);
    EmptySandbox();
    InstallForAllUsers(Built("e2e-app-a1.exe"), Built("e2e-app-a2.exe"));
    Process& program = StartHandOver(600000);
    Process userPart = OnlyChildOf(program);
    Process elevatedPart = OnlyChildOf(userPart);
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    const auto done = [&] {
      switch (at.step) {
        case Step::kCopied: return NamesOfOurOwn(Path("App")) >= 1;
        case Step::kKept: return NamesOfOurOwn(Path("App")) >= 2;
        case Step::kReady: return !ReadStartRecords(Path("App"), "handover").empty();
        case Step::kSwapped: return !ReadStartRecords(Path("App")).empty();
      }
      return false;
    };
    if (at.step == Step::kSwapped) {
      ASSERT_EQ(WaitForStartRecords(Path("App"), 1, kPatienceMs, "handover").size(), 1u);
      TerminateProcess(program.handle, 0);  // its end lets the swap come
    }
    while (!done() && GetTickCount64() < deadline) Sleep(1);
    ASSERT_TRUE(done()) << "the step never came";
    TerminateProcess(elevatedPart.handle, 1);
    WaitForExit(elevatedPart, kPatienceMs);
    CloseHandle(elevatedPart.handle);
    EndAndClose(program);
    WaitForExit(userPart, kFinisherTimeoutMs);
    // It may have started the old version again, which ends by itself.
    EndWhatItStarted(userPart, kPatienceMs);
    CloseHandle(userPart.handle);

    const std::string now = ReadBytes(Path("App\\app.exe"));
    EXPECT_TRUE(now == Built("e2e-app-a1.exe") || now == Built("e2e-app-a2.exe")) << "no whole program";
    // The next hand-over, from version 1 again, lands: what the ended part left is no obstacle.
    for (const StartRecord& started : ReadStartRecords(Path("App"))) WaitUntilEnded(started);
    for (const auto& [name, bytes] : SnapshotTree(Path("App"))) {
      if (name.rfind("\\record-", 0) == 0 || name.rfind("\\handover-", 0) == 0) DeleteFileA(Path("App" + name).c_str());
    }
    Install("App\\app.exe", Built("e2e-app-a1.exe"));
    Install("Download\\app.exe", Built("e2e-app-a2.exe"));
    EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");
    WaitForStartRecords(Path("App"), 1, kPatienceMs);
    EXPECT_TRUE(ReadBytes(Path("App\\app.exe")) == Built("e2e-app-a2.exe"));
    EXPECT_EQ(NamesOfOurOwn(Path("App")), 0u) << "what the ended part left, the next hand-over removes";
  }
}

class MixedVersions : public HandOver {
 protected:
  static std::string Shipped(const std::string& version, const std::string& file) {
    return DirectoryOf(OwnDirectory()) + "\\shipped\\" + version + "\\" + file;
  }
};

// The new hand-over serves every shipped finisher in the way it understands (two paths alone
// before 1.3, the arguments too from 1.3), and the update lands: the new version in place, started
// once, told it was updated; the download gone.
TEST_F(MixedVersions, TheHandOverServesEveryShippedFinisher) {
  for (const char* version : {"1.2.0", "1.3.0", "1.4.0"}) {
    SCOPED_TRACE(version);
    EmptySandbox();
    InstallProgram(true);
    Install("App\\update-finisher.exe", ReadBytes(Shipped(version, "update-finisher.exe")));

    EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");

    WaitForStartRecords(Path("App"), 1, kPatienceMs);
    ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("2"));
    EXPECT_FALSE(Exists(Path("Download\\app.exe")));
  }
}

// A finisher before 1.3 has no manifest: it works in the system's code page (1252 here) on every
// Windows, Windows 10 too (which the prefix reports). A program in a folder that code page cannot
// spell is handed over to it by short names, updated and started again; 1.3's hand-over passed it
// the long path there, which that finisher refused, and the program was gone.
TEST_F(MixedVersions, AFinisherBefore13IsGivenPathsItsCodePageSpells) {
  const std::wstring name = L"\x0395\x03BB\x03BB\x03B7\x03BD\x03B9\x03BA\x03AC \x65E5\x672C";  // Ελληνικά 日本
  const std::wstring folder = Widen(sandbox_) + L"\\" + name;
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  WCHAR shortFolder[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(folder.c_str(), shortFolder, MAX_PATH), 0u);
  REQUIRE_SHORT_NAME(shortFolder, folder);
  WriteBytesW(folder + L"\\app.exe", Version("1"));
  WriteBytesW(folder + L"\\update-finisher.exe", ReadBytes(Shipped("1.2.0", "update-finisher.exe")));
  Install("Download\\app.exe", Version("2"));

  ExpectHandedOver(folder + L"\\app.exe", Widen(Path("Download\\app.exe")), Utf8(shortFolder));

  const auto records = WaitForStartRecords(Utf8(shortFolder), 1, kPatienceMs);
  ASSERT_EQ(records.size(), 1u) << "the program is gone";
  WaitUntilEnded(records[0]);
  EXPECT_EQ(records[0].at("version"), "2");
  EXPECT_EQ(records[0].at("outcome"), "0");
  EXPECT_EQ(records[0].at("module_w"), Utf8(folder) + "\\app.exe");
}

// A program built with 1.3's hand-over (which decides alone and starts the finisher with two
// paths) is served by the new finisher as a hand-over by hand: the update lands.
TEST_F(MixedVersions, AProgramWithAnEarlierHandOverIsServedByTheNewFinisher) {
  for (const char* version : {"1.3.0", "1.4.0"}) {
    SCOPED_TRACE(version);
    EmptySandbox();
    InstallProgram(true);
    Install("App\\app.exe", WithVersionTag(ReadBytes(Shipped(version, "e2e-app.exe")), "1"));

    EXPECT_EQ(RunHandOver(Widen(Path("Download\\app.exe")))["result"], "ok");

    WaitForStartRecords(Path("App"), 1, kPatienceMs);
    ExpectUpdatedAndStarted(Path("App\\app.exe"), Path("App\\app.exe"), Version("2"));
    EXPECT_FALSE(Exists(Path("Download\\app.exe")));
  }
}

class SmallVolume : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    const std::string volume = EnvironmentVariable("E2E_SMALL_VOLUME");
    if (volume.empty()) GTEST_SKIP() << "needs E2E_SMALL_VOLUME, a drive of a few MiB";
    folder_ = volume + "\\uf-e2e";
    filler_ = volume + "\\filler.bin";
    RemoveTree(folder_);
    DeleteFileA(filler_.c_str());
    MakeDirectories(folder_);
    target_ = folder_ + "\\app.exe";
    WriteBytes(target_, Version("1"));
    // Larger than the old version, so that the old version's space alone cannot take it.
    newVersion_ = WithVersionTag(Version("1") + std::string(512 << 10, 'p'), "2");
    Install("new.exe", newVersion_);
  }

  void TearDown() override {
    EndToEnd::TearDown();
    if (!folder_.empty()) {
      RemoveTree(folder_);
      DeleteFileA(filler_.c_str());
    }
  }

  // Fills the volume with one file until `leave` bytes or fewer are free.
  void FillVolume(ULONGLONG leave) {
    const HANDLE filler = CreateFileA(filler_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(filler, INVALID_HANDLE_VALUE);
    SetFilePointer(filler, 0, nullptr, FILE_END);
    const std::string chunk(4096, 'f');
    DWORD written = 0;
    while (FreeBytes() > leave && WriteFile(filler, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr)) {
    }
    CloseHandle(filler);
  }

  ULONGLONG FreeBytes() const {
    ULARGE_INTEGER free = {};
    GetDiskFreeSpaceExA((folder_ + "\\").c_str(), &free, nullptr, nullptr);
    return free.QuadPart;
  }

  std::map<std::string, std::string> Files() const {
    auto files = SnapshotWithoutRecords(sandbox_);
    for (const auto& [path, bytes] : SnapshotWithoutRecords(folder_)) files["volume" + path] = bytes;
    return files;
  }

  std::string Arguments() const { return " new.exe " + Quoted(target_); }

  std::string folder_, filler_, target_, newVersion_;
};

TEST_F(SmallVolume, RefusesWhenTheNewFileCannotFitEvenInTheOldOnesPlace) {
  FillVolume(64 << 10);
  const auto before = Files();

  EXPECT_EQ(RunFinisher(Arguments()), static_cast<DWORD>(kExitNoRoom));

  ExpectStartedAgain(target_, kExitNoRoom);
  EXPECT_TRUE(Files() == before) << "a file was touched";
}

TEST_F(SmallVolume, UpdatesWhenTheVolumeTakesTheNewFileBesideTheOld) {
  FillVolume(newVersion_.size() + (128 << 10));

  EXPECT_EQ(RunFinisher(Arguments()), static_cast<DWORD>(kExitUpdated));

  ExpectUpdatedAndStarted(target_, target_, newVersion_);
}

// The copy waits beside the old program until the swap: the room the old one takes is never
// there to be had, however large it is.
TEST_F(SmallVolume, RefusesWhenTheNewFileWouldFitOnlyInTheOldOnesPlace) {
  WriteBytes(target_, WithVersionTag(Version("1") + std::string(1 << 20, 'o'), "1"));
  // Room for the new file only if the old one's space were freed first.
  FillVolume(newVersion_.size() - (512 << 10));
  const auto before = Files();

  EXPECT_EQ(RunFinisher(Arguments()), static_cast<DWORD>(kExitNoRoom));

  ExpectStartedAgain(target_, kExitNoRoom);
  EXPECT_TRUE(Files() == before) << "a file was touched";
}

}  // namespace
