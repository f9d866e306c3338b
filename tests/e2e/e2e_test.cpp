// The real update-finisher.exe against the real Win32 API, used the way a self-updating program uses it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <ostream>
#include <string>

#include "e2e_support.h"
#include "main/update_sequence.h"
#include "version_tag.h"

namespace {

constexpr DWORD kFinisherTimeoutMs = 90000;
constexpr ULONGLONG kQuickMs = 5000;  // what "at once" may take on a loaded machine under Wine

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1] = {};
    GetTempPathA(MAX_PATH, temp);
    static int sandboxes = 0;
    sandbox_ = std::string(temp) + "uf-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++sandboxes);
    RemoveTree(sandbox_);
    MakeDirectories(sandbox_);
    finisher_ = OwnDirectory() + "\\update-finisher.exe";
    ASSERT_TRUE(Exists(finisher_)) << finisher_;
  }

  void TearDown() override {
    for (Process& process : processes_) EndAndClose(process);
    RemoveTree(sandbox_);
  }

  std::string Path(const std::string& relative) const { return sandbox_ + "\\" + relative; }

  // The test app's bytes with a version tag: one build, two versions that differ in bytes.
  static std::string Version(const std::string& version) {
    static const std::string build = ReadBytes(OwnDirectory() + "\\e2e-app.exe");
    return WithVersionTag(build, version);
  }

  void Install(const std::string& relative, const std::string& bytes) {
    MakeDirectories(DirectoryOf(Path(relative)));
    WriteBytes(Path(relative), bytes);
  }

  // The old version, running from `relative` for `milliseconds`: its file cannot be deleted.
  Process& Hold(const std::string& relative, int milliseconds) {
    processes_.push_back(Start(Quoted(Path(relative)) + " --hold " + std::to_string(milliseconds), sandbox_));
    return processes_.back();
  }

  // The usual pair: version 1 installed as app.exe, version 2 staged beside it as new.exe.
  void InstallBothVersions() {
    Install("app.exe", Version("1"));
    Install("new.exe", Version("2"));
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

  DWORD RunFinisher(const std::string& arguments, const std::string& currentDirectory = "") {
    return WaitForExit(StartFinisher(arguments, currentDirectory), kFinisherTimeoutMs);
  }

  // The finisher peeks at its queue only in its wait loop, so a post that lands means it is waiting.
  static void WaitUntilWaiting(const Process& finisher) {
    SCOPED_TRACE("waiting for the finisher to wait");
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (!PostToThread(finisher, WM_NULL)) {
      ASSERT_LT(GetTickCount64(), deadline) << "the finisher never reached its wait";
      ASSERT_TRUE(StillRunning(finisher)) << "the finisher ended instead of waiting";
      Sleep(10);
    }
  }

  struct RunningUpdate {
    Process& oldVersion;
    Process& finisher;
  };
  // Version 1 running from app.exe for `milliseconds`, and the finisher started on it and waiting.
  RunningUpdate StartUpdateOfRunningVersion(int milliseconds) {
    InstallBothVersions();
    Process& oldVersion = Hold("app.exe", milliseconds);
    Process& finisher = StartFinisher(" new.exe app.exe");
    WaitUntilWaiting(finisher);
    return {oldVersion, finisher};
  }

  // What a user sees after a successful update: the new version in place, started once, alone on
  // its command line, without activation.
  void ExpectUpdatedAndStarted(const std::string& targetAsGiven, const std::string& targetFullPath,
                               const std::string& newVersionBytes) {
    EXPECT_TRUE(ReadBytes(targetFullPath) == newVersionBytes) << "the target does not hold the new version";
    const auto records = WaitForStartRecords(DirectoryOf(targetFullPath), 1, 10000);
    ASSERT_EQ(records.size(), 1u) << "the new version must start exactly once";
    StartRecord record = records[0];
    EXPECT_EQ(record["version"], ReadVersionTag(targetFullPath.c_str()));
    EXPECT_EQ(record["module"], targetFullPath);
    EXPECT_EQ(record["command_line"], Quoted(targetAsGiven));
    EXPECT_EQ(record["argc"], "1");
    EXPECT_EQ(record["argv0"], targetAsGiven);
    EXPECT_EQ(record["show_window"], std::to_string(SW_SHOWNA));
    EXPECT_TRUE(std::stoul(record["flags"]) & STARTF_USESHOWWINDOW);
  }

  std::string sandbox_;
  std::string finisher_;
  std::deque<Process> processes_;
};

TEST_F(EndToEnd, WaitsForTheRunningOldVersionThenReplacesAndStartsTheNewOnce) {
  Install("app\\app.exe", Version("1"));
  Install("app\\app.new.exe", Version("2"));
  Process& oldVersion = Hold("app\\app.exe", 1500);
  const ULONGLONG started = GetTickCount64();

  Process& finisher = StartFinisher(" " + Quoted(Path("app\\app.new.exe")) + " " + Quoted(Path("app\\app.exe")));
  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  EXPECT_GE(GetTickCount64() - started, 1000u) << "did not wait for the old version";
  ASSERT_FALSE(StillRunning(oldVersion));
  EXPECT_LE(ExitTime(oldVersion), ExitTime(finisher));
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
};

void Nothing(const std::string&) {}
void MakeDirectory(const std::string& path) { MakeDirectories(path); }

const Refusal kRefusals[] = {
    {"no parameters", "", Nothing, kExitWrongParameterCount},
    {"one parameter", " new.exe", Nothing, kExitWrongParameterCount},
    {"three parameters", " new.exe app.exe extra.exe", Nothing, kExitWrongParameterCount},
    {"only pairs of quotes", " \"\" \"\"", Nothing, kExitWrongParameterCount},
    {"new file missing", " missing.exe app.exe", Nothing, kExitNewFileUnusable},
    {"new file a directory", " folder app.exe", [](const std::string& s) { MakeDirectory(s + "\\folder"); },
     kExitNewFileUnusable},
    {"same spelling", " app.exe app.exe", Nothing, kExitSameFile},
    {"same file in other case", " APP.EXE app.exe", Nothing, kExitSameFile},
    {"same file through dot segments", " .\\sub\\..\\app.exe app.exe",
     [](const std::string& s) { MakeDirectory(s + "\\sub"); }, kExitSameFile},
    {"same file through a hard link", " link.exe app.exe",
     [](const std::string& s) { CreateHardLinkA((s + "\\link.exe").c_str(), (s + "\\app.exe").c_str(), nullptr); },
     kExitSameFile},
    {"target missing", " new.exe gone.exe", Nothing, kExitWaitGivenUp},
    {"target's folder missing", " new.exe nowhere\\app.exe", Nothing, kExitWaitGivenUp},
    {"target a directory", " new.exe folder", [](const std::string& s) { MakeDirectory(s + "\\folder"); },
     kExitWaitGivenUp},
    {"target read-only", " new.exe app.exe",
     [](const std::string& s) { SetFileAttributesA((s + "\\app.exe").c_str(), FILE_ATTRIBUTE_READONLY); },
     kExitWaitGivenUp},
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class Refusals : public EndToEnd, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndAtOnceLeavingEveryFileAsItWas) {
  InstallBothVersions();
  GetParam().arrange(sandbox_);
  const auto before = SnapshotTree(sandbox_);
  const ULONGLONG started = GetTickCount64();

  EXPECT_EQ(RunFinisher(GetParam().arguments), GetParam().expected);

  EXPECT_LT(GetTickCount64() - started, kQuickMs);
  EXPECT_TRUE(SnapshotTree(sandbox_) == before) << "a file was touched";
  EXPECT_EQ(ReadStartRecords(sandbox_).size(), 0u) << "something was started";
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

TEST_F(EndToEnd, GivesUpAfterAMinuteOnATargetThatStaysHeld) {
  InstallBothVersions();
  // Held open without delete sharing: the deletion fails for as long as this handle lives.
  HANDLE held = CreateFileA(Path("app.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ULONGLONG started = GetTickCount64();

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitWaitGivenUp));

  const ULONGLONG elapsed = GetTickCount64() - started;
  CloseHandle(held);
  EXPECT_GE(elapsed, 60000u);
  EXPECT_LT(elapsed, 60000u + kQuickMs);
  EXPECT_TRUE(ReadBytes(Path("app.exe")) == Version("1"));
  EXPECT_TRUE(ReadBytes(Path("new.exe")) == Version("2"));
}

TEST_F(EndToEnd, RetriesACopyWhoseSourceIsHeldForAMoment) {
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion(1500);
  // As a virus scanner does with a fresh file: held when the copy first comes.
  HANDLE held = HoldExclusively("new.exe");
  WaitForExit(oldVersion, 10000);
  Sleep(1000);
  CloseHandle(held);

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitUpdated));

  EXPECT_FALSE(Exists(Path("new.exe")));
  ExpectUpdatedAndStarted("app.exe", Path("app.exe"), Version("2"));
}

TEST_F(EndToEnd, KeepsTheNewFileWhenTheCopyKeepsFailing) {
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion(1000);
  HANDLE held = HoldExclusively("new.exe");
  WaitForExit(oldVersion, 10000);
  const ULONGLONG released = GetTickCount64();

  EXPECT_EQ(WaitForExit(finisher, kFinisherTimeoutMs), static_cast<DWORD>(kExitCopyFailed));

  EXPECT_GE(GetTickCount64() - released, 19000u) << "gave up on the copy too soon";
  CloseHandle(held);
  EXPECT_TRUE(ReadBytes(Path("new.exe")) == Version("2")) << "the only copy of the new version";
  EXPECT_FALSE(Exists(Path("app.exe")));
  EXPECT_EQ(ReadStartRecords(sandbox_).size(), 0u);
}

TEST_F(EndToEnd, ReportsANewFileThatCannotBeStarted) {
  Install("app.exe", Version("1"));
  Install("new.exe", "this is not a program");

  EXPECT_EQ(RunFinisher(" new.exe app.exe"), static_cast<DWORD>(kExitLaunchFailed));

  EXPECT_EQ(ReadBytes(Path("app.exe")), "this is not a program");
  EXPECT_FALSE(Exists(Path("new.exe")));
}

TEST_F(EndToEnd, WaitsThroughQuitAndOtherMessagesWithoutAWindow) {
  auto [oldVersion, finisher] = StartUpdateOfRunningVersion(3000);

  for (UINT message : {WM_QUIT, WM_CLOSE, WM_DESTROY, WM_USER + 1, WM_ENDSESSION, WM_QUIT}) {
    EXPECT_TRUE(PostToThread(finisher, message)) << message;
  }
  Sleep(300);
  ASSERT_TRUE(StillRunning(oldVersion)) << "the old version ended too soon for this test to mean anything";
  EXPECT_TRUE(StillRunning(finisher)) << "a message ended the wait";
  EXPECT_EQ(WindowsOwnedBy(finisher.id).size(), 0u);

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

// Runs as a ctest entry of its own under a Japanese locale (ANSI code page 932).
TEST_F(EndToEnd, CodePage932PathWhoseSecondByteIsABackslash) {
  const std::string expected = EnvironmentVariable("E2E_CODE_PAGE");
  if (expected.empty()) GTEST_SKIP() << "needs LC_ALL=ja_JP.UTF-8 and E2E_CODE_PAGE=932";
  ASSERT_EQ(std::to_string(GetACP()), expected);
  // U+8868, whose second byte has the value of the backslash: both paths end with it, right
  // before their closing quotes, where a splitter that took a backslash as an escape would break.
  const std::string hyo = "\x95\x5C";
  const std::string target = Path(hyo + "\\" + hyo);
  const std::string staged = Path("new" + hyo);
  Install(hyo + "\\" + hyo, Version("1"));
  Install("new" + hyo, Version("2"));
  Process& oldVersion = Hold(hyo + "\\" + hyo, 1000);

  EXPECT_EQ(RunFinisher(" " + Quoted(staged) + " " + Quoted(target)), static_cast<DWORD>(kExitUpdated));

  EXPECT_FALSE(StillRunning(oldVersion));
  EXPECT_FALSE(Exists(staged));
  ExpectUpdatedAndStarted(target, target, Version("2"));
}

}  // namespace
