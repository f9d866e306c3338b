// Every platform failure at every point of an update, and a stop at every instant: the user's program is never lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "main/undo.h"
#include "main/update_sequence.h"
#include "whole_program.h"

namespace {

constexpr char kFinisher[] = R"(C:\App\update-finisher.exe)";
constexpr char kCopy[] = R"(C:\Work\app.ex~)";
constexpr uint32_t kAccessViolation = 0xC0000005;

// Staged beside the program, the new file is renamed into its place; staged elsewhere, a copy
// of it is, where a stopped run left half a copy. The first program is unsigned; the second is
// signed, and so is its update. The third update is refused (another publisher), and the old
// version started again. The fourth new version crashes at its first start, and is undone.
struct Staging {
  const char* name;
  const char* path;
  const std::string oldVersion;
  const std::string newVersion;
  ExitCode cleanExit;
  bool leftover;  // half a copy of the new version where the copy goes
  bool crashes;   // the new version ends with an access violation a moment after its start
  const std::string laterVersion;  // an update after this one, by the program's publisher
};
const Staging kStagings[] = {
    {"beside", "new.exe", WholeProgram("version 1"), WholeProgram("version 2"), kExitUpdated, false, false,
     WholeProgram("version 3")},
    {"elsewhere", R"(C:\Download\new.exe)", SignedProgram("version 1", "CN=Example"),
     SignedProgram("version 2", "CN=Example"), kExitUpdated, true, false, SignedProgram("version 3", "CN=Example")},
    {"elsewhere, by another publisher", R"(C:\Download\new.exe)", SignedProgram("version 1", "CN=Example"),
     SignedProgram("version 2", "CN=Other"), kExitOtherPublisher, false, false, ""},
    {"beside, crashing at its first start", "new.exe", WholeProgram("version 1"), WholeProgram("version 2"),
     kExitUndone, false, true, ""},
};

std::string Leftover(const Staging& staging) { return staging.newVersion.substr(0, staging.newVersion.size() / 2); }

// Whether `file` at `path` beside the program is at a name of the finisher's own that its identity
// proves: what the next hand-over removes.
bool ProvesItself(const std::string& path, const FakeFile& file) {
  FakePlatform naming;  // for the name's memory, as no run's fake lives here
  ParameterText name;
  KeptName("app.exe", *file.identity, name);
  return path == std::string(R"(C:\Work\)") + name.CString();
}

// The files beside the program, in its folder, but the staged file and half a copy a stopped
// run left (which may stay: it is removed by the update it belongs to).
std::vector<std::string> BesideTheProgram(const FakePlatform& fake, const Staging& staging) {
  std::vector<std::string> beside;
  for (const auto& [path, file] : fake.files) {
    const bool inFolder = path.find('\\') == std::string::npos || path.rfind(R"(C:\Work\)", 0) == 0;
    if (inFolder && path != "app.exe" && path != staging.path && !(path == kCopy && file.content == Leftover(staging))) {
      beside.push_back(path);
    }
  }
  return beside;
}

// A realistic run: messages waiting, the old version still running for two attempts, a new file
// staged elsewhere taken read-only from an archive, copies that leave what they wrote when they
// fail, and a clock that moves, so that every bound is reached in finite time.
// `undone` becomes true once the kept old version is renamed back over the program.
void Arrange(FakePlatform& fake, const Staging& staging, bool& undone) {
  undone = false;
  fake.afterRename = [&fake, &staging, &undone](const std::string&, bool renamed) {
    undone = undone || (renamed && fake.Content("app.exe") == staging.oldVersion);
  };
  fake.SetCommandLine(std::string(R"("C:\App\update-finisher.exe" ")") + staging.path + R"(" "app.exe")");
  fake.SetModulePath(kFinisher);
  fake.AddFile(kFinisher, {WholeProgram("finisher")});
  FakeFile staged{staging.newVersion};
  staged.readOnly = std::string(staging.path) != "new.exe";
  fake.AddFile(staging.path, staged);
  FakeFile target{staging.oldVersion};
  target.busyAttempts = 2;
  fake.AddFile("app.exe", target);
  if (staging.leftover) fake.AddFile(kCopy, {Leftover(staging)});
  if (staging.crashes) {
    fake.onStart = [&fake, &staging](StartedProgram& program) {
      if (fake.Content("app.exe") != staging.newVersion) return;
      program.endsAfterMs = 200;
      program.exitCode = kAccessViolation;
    };
  }
  fake.QueueMessage(kUserMessage);
  fake.QueueMessage(kQuitMessage);
  fake.copyFailuresLeavePartialFiles = true;
  fake.logCalls = false;
  fake.tickPerRead = 50;
}

// What must hold at every instant: the program's name holds a whole program, old or new, and a
// whole copy of the new version exists, until an undo does away with it.
std::string LossAtThisInstant(const std::map<std::string, FakeFile>& files, const Staging& staging,
                              bool undone = false) {
  auto content = [&files](const std::string& path) {
    const auto file = files.find(path);
    return file == files.end() ? std::string("<missing>") : file->second.content;
  };
  const std::string program = content("app.exe");
  if (program != staging.oldVersion && program != staging.newVersion) return "the program's name holds no whole program";
  if (!undone && program != staging.newVersion && content(staging.path) != staging.newVersion) {
    return "no whole copy of the new version is left";
  }
  return "";
}

// Empty when `exitCode` (-1: the process was stopped) agrees with the files, else what is wrong.
std::string NoLossViolation(const FakePlatform& fake, const Staging& staging, int exitCode, bool undone) {
  const std::string atTheEnd = LossAtThisInstant(fake.files, staging, undone);
  if (!atTheEnd.empty()) return atTheEnd;
  const bool targetNew = fake.Content("app.exe") == staging.newVersion;
  const bool newIntact = fake.Content(staging.path) == staging.newVersion;
  const bool copied = std::string(staging.path) != "new.exe";
  // The new version once, and after an undo the old one once.
  if (fake.started.size() > (exitCode == kExitUndone || exitCode == -1 ? 2u : 1u)) return "started more than once";
  if (exitCode == -1) return "";
  // What a stopped run left may stay (one that cannot be compared, for one); nothing this run made.
  if (fake.Exists(kCopy) && fake.Content(kCopy) != Leftover(staging)) return "a copy left beside the program";
  // The kept old version may stay where a failure kept it from going: it is a second name of the
  // program's file, or a whole program at a name of update-finisher's own, which the next
  // hand-over removes (the test of stops below shows it).
  if (exitCode != kExitUndone && exitCode != kExitUndoneNotStarted && !fake.started.empty() &&
      fake.started.back().outcome != static_cast<uint32_t>(exitCode)) {
    return "started with another outcome than the exit code";
  }
  switch (exitCode) {
    case kExitUpdated:
      return targetNew && fake.started.size() == 1 ? "" : "success reported for an update that did not happen";
    case kExitCommandLineNotExact:
    case kExitWrongParameterCount:
    case kExitAnotherFinisher:
      return !targetNew && newIntact && fake.started.empty() ? "" : "a refusal touched the files or started something";
    // Refused with the old program as it was: it may be started again, told why (after the
    // wait's bound, too, once the old version has gone).
    case kExitNewFileUnusable:
    case kExitSameFile:
    case kExitOtherPublisher:
    case kExitNoRoom:
    case kExitNotReadied:
    case kExitWaitGivenUp:
    case kExitProgramReadOnly:
    case kExitNothingToHandOver:
      return !targetNew && newIntact ? "" : "a refusal touched the files";
    case kExitLaunchFailed:
      return targetNew && fake.started.empty() ? "" : "launch failure reported, but the files say otherwise";
    // The old version back, the new one gone, and at most the old version started, told so.
    // The old version back and the new one gone; the new version started once at most, and then
    // the old one, told so.
    case kExitUndone: {
      bool startsAgree = true;
      for (size_t i = 0; i < fake.started.size(); ++i) {
        startsAgree = startsAgree && (fake.started[i].outcome == static_cast<uint32_t>(kExitUndone)) ==
                                         (fake.started[i].application == "app.exe" && i + 1 == fake.started.size() &&
                                          fake.started[i].outcome != 0);
      }
      return undone && !targetNew && !fake.Exists(staging.path) && startsAgree
                 ? ""
                 : "an undo reported, but the files say otherwise";
    }
    // The same, but the old version's start failed: only the new version was started.
    case kExitUndoneNotStarted: {
      bool onlyTheNewVersion = true;
      for (const StartedProgram& started : fake.started) onlyTheNewVersion = onlyTheNewVersion && started.outcome == 0;
      return undone && !targetNew && !fake.Exists(staging.path) && onlyTheNewVersion
                 ? ""
                 : "an undo without its start reported, but the files say otherwise";
    }
    case kExitNotFlushed:
      return targetNew && (newIntact || !copied) && fake.started.size() == 1 ? ""
                                                                             : "a copied new file went unflushed";
    default:
      return "unexpected exit code " + std::to_string(exitCode);
  }
}

struct FaultKind {
  Operation operation;
  const char* name;
  // One failure of this operation, wherever it comes, is ridden out: the update still happens.
  bool updateSurvivesOneFailure;
  // And the undo of a new version that fails at its first start.
  bool undoSurvivesOneFailure = true;
};

// Every operation the sequence calls that can fail. The rest report no failure to fail with:
// the message queue (an empty queue is the only "no"), the last error, closing a file, the pause,
// the command line, the step to the next character and the release of memory.
const FaultKind kFaultKinds[] = {
    {Operation::kConvertCommandLine, "ConvertCommandLine", false},
    {Operation::kFullPathName, "FullPathName", false},
    {Operation::kLongPathName, "LongPathName", true},
    {Operation::kFinalPathName, "FinalPathName", true},
    {Operation::kTakeLock, "TakeLock", false},
    {Operation::kOpenFile, "OpenFile", false},
    {Operation::kCreateFile, "CreateFile", true},
    {Operation::kDescribeFile, "DescribeFile", false},
    {Operation::kReadFile, "ReadFile", false},
    {Operation::kSignerSubject, "SignerSubject", false},
    {Operation::kVerifySignature, "VerifySignature", false},
    {Operation::kCopyData, "CopyData", true},
    {Operation::kCompare, "Compare", false},  // what cannot be compared is left alone, and refused
    {Operation::kFlushFile, "FlushFile", false},
    {Operation::kClearReadOnly, "ClearReadOnly", false},
    {Operation::kRename, "Rename", true},
    {Operation::kDeleteOnClose, "DeleteOnClose", false},
    {Operation::kFreeBytes, "FreeBytes", true},
    {Operation::kFileAttributes, "FileAttributes", true},
    {Operation::kStartProgram, "StartProgram", true},
    {Operation::kMakeLink, "MakeLink", true, false},  // no undo then: a volume with no hard links
    {Operation::kKeepOnClose, "KeepOnClose", false},  // no undo then
    {Operation::kWaitForProcess, "WaitForProcess", false},  // nothing is undone that cannot be told
    {Operation::kProcessExitCode, "ProcessExitCode", false},
    {Operation::kProgramsRunning, "ProgramsRunning", true},
    {Operation::kMilliseconds, "Milliseconds", false},
    {Operation::kResizeMemory, "ResizeMemory", false},
};

int CallsInACleanRun(const Staging& staging, Operation operation) {
  FakePlatform fake;
  bool undone = false;
  Arrange(fake, staging, undone);
  EXPECT_EQ(RunUpdateSequence(), staging.cleanExit);
  EXPECT_EQ(NoLossViolation(fake, staging, staging.cleanExit, undone), "");
  EXPECT_EQ(BesideTheProgram(fake, staging), std::vector<std::string>{}) << "the kept old version left beside the program";
  return fake.CallCount(operation);
}

constexpr int kForEver = 1 << 30;

// The files a run leaves when it is stopped before its logged call number `instant` (a logoff, a
// shutdown, a task manager): the system closes its handles, and a file marked to go on close goes.
// `listens`: a hand-over waits for its verdict. `started`, when given, tells whether the program
// had been started by then.
std::map<std::string, FakeFile> LeftByAStopBefore(int instant, const Staging& staging, bool listens,
                                                  bool* started = nullptr) {
  FakePlatform fake;
  bool undone = false;
  Arrange(fake, staging, undone);
  fake.callerListens = listens;
  std::map<std::string, FakeFile> left;
  int call = 0;
  fake.afterEveryCall = [&] {
    if (++call != instant) return;
    if (started != nullptr) *started = fake.CallCount(Operation::kStartProgram) > 0;
    left = fake.files;
    for (const auto& [handle, open] : fake.openFiles_) {
      if (open.deleteOnClose) left.erase(open.path);
    }
  };
  RunUpdateSequence();
  return left;
}

TEST(FaultMatrixTest, NoFailureAtAnyPointLosesTheProgram) {
  int cases = 0;
  std::map<std::string, int> callsOfKind;
  for (const Staging& staging : kStagings) {
    for (const FaultKind& kind : kFaultKinds) {
      const int calls = CallsInACleanRun(staging, kind.operation);
      callsOfKind[kind.name] += calls;
      std::printf("fault matrix, staged %s: %s, %d calls\n", staging.name, kind.name, calls);
      for (int call = 1; call <= calls; ++call) {
        const std::string where = std::string("staged ") + staging.name + ", " + kind.name + " call " + std::to_string(call);
        if (kind.operation == Operation::kResizeMemory) {
          // Out of memory ends the process at once; the files must be in an allowed shape then.
          SCOPED_TRACE(where);
          EXPECT_EXIT(
              {
                FakePlatform fake;
                bool undone = false;
                Arrange(fake, staging, undone);
                fake.FailCalls(kind.operation, call);
                fake.onOutOfMemory = [&] {
                  const std::string violation = NoLossViolation(fake, staging, -1, undone);
                  std::fprintf(stderr, "no-loss %s\n", violation.empty() ? "holds" : violation.c_str());
                };
                RunUpdateSequence();
              },
              FatalStop(), "no-loss holds");
          ++cases;
          continue;
        }
        for (int failures : {1, kForEver}) {
          SCOPED_TRACE(where + (failures == 1 ? " fails once" : " fails from then on"));
          FakePlatform fake;
          bool undone = false;
          Arrange(fake, staging, undone);
          fake.FailCalls(kind.operation, call, failures);
          std::string lossOnTheWay;
          fake.afterEveryCall = [&] {
            if (lossOnTheWay.empty()) lossOnTheWay = LossAtThisInstant(fake.files, staging, undone);
          };
          const int exitCode = RunUpdateSequence();
          EXPECT_EQ(lossOnTheWay, "");
          EXPECT_EQ(NoLossViolation(fake, staging, exitCode, undone), "") << "exit code " << exitCode;
          if (failures == 1 && kind.updateSurvivesOneFailure && (kind.undoSurvivesOneFailure || !staging.crashes)) {
            EXPECT_EQ(exitCode, staging.cleanExit) << "one failure of " << kind.name << " is ridden out";
          }
          ++cases;
        }
      }
    }
  }
  for (const auto& [kind, calls] : callsOfKind) EXPECT_GT(calls, 0) << kind << " is never called: the matrix would not cover it";
  std::printf("fault matrix: %d cases\n", cases);
}

// The finisher stopped at any instant (a logoff, a shutdown, a task manager), the watch of the
// new version's first start included, and the instants between the swap and the hold of the kept
// old version, which come before the start: what the system does then is close its handles, and
// a file marked to go on close goes. The program's name holds a whole program, a whole copy of the new version is left, and
// handing the same update over again, the old version gone, completes it: the program alone,
// new, started once, with nothing beside it (the kept old version included, whenever the stop
// came). Nothing the stop left disables the undo: a later update that crashes at its first start
// is undone.
TEST(FaultMatrixTest, StoppedAtAnyInstantASecondHandOverCompletesTheUpdate) {
  for (const Staging& staging : kStagings) {
    if (staging.cleanExit != kExitUpdated) continue;
    int instants = 0;
    int oldVersionLeftBeside = 0;  // stops between the swap and the hold
    bool undone = false;
    {
      FakePlatform fake;
      Arrange(fake, staging, undone);
      fake.afterEveryCall = [&instants] { ++instants; };
      ASSERT_EQ(RunUpdateSequence(), kExitUpdated);
    }
    for (int instant = 1; instant <= instants; ++instant) {
      SCOPED_TRACE(std::string("staged ") + staging.name + ", stopped before logged call " + std::to_string(instant));
      bool started = false;
      const std::map<std::string, FakeFile> left = LeftByAStopBefore(instant, staging, /*listens=*/false, &started);
      EXPECT_EQ(LossAtThisInstant(left, staging), "");
      const bool stagedLeft = left.count(staging.path) != 0;
      for (const auto& [path, file] : left) {
        const bool oldVersion = path != "app.exe" && file.content == staging.oldVersion;
        oldVersionLeftBeside += oldVersion;
        // Held, marked to go, before the new version's start: from then on nothing of it is left.
        EXPECT_FALSE(oldVersion && started) << "the old version left at " << path << ", stopped after the start";
      }

      FakePlatform fake;
      Arrange(fake, staging, undone);
      fake.files = left;
      fake.nextIdentity_ = 1000;
      if (fake.Exists("app.exe")) fake.files["app.exe"].busyAttempts = 0;
      const ExitCode exitCode = RunUpdateSequence();

      if (stagedLeft) {
        EXPECT_EQ(exitCode, kExitUpdated);
        EXPECT_EQ(fake.started.size(), 1u);
        EXPECT_FALSE(fake.Exists(staging.path));
      } else {
        // Stopped once the staged file was the program, or had gone with the copy in place: the
        // update had happened, and there is nothing left to hand over.
        EXPECT_EQ(exitCode, kExitNothingToHandOver);
      }
      EXPECT_EQ(fake.Content("app.exe"), staging.newVersion);
      EXPECT_FALSE(fake.Exists(kCopy)) << "a copy left beside the program";
      EXPECT_EQ(BesideTheProgram(fake, staging), std::vector<std::string>{}) << "the kept old version left";

      const std::string& crashing = staging.laterVersion;
      fake.AddFile(R"(C:\Download\later.exe)", {crashing});
      fake.SetCommandLine(R"("C:\App\update-finisher.exe" "C:\Download\later.exe" "app.exe")");
      fake.onStart = [&fake, &crashing](StartedProgram& program) {
        if (fake.Content("app.exe") != crashing) return;
        program.endsAfterMs = 200;
        program.exitCode = kAccessViolation;
      };
      EXPECT_EQ(RunUpdateSequence(), kExitUndone) << "a later crashing update";
      EXPECT_EQ(fake.Content("app.exe"), staging.newVersion);
      EXPECT_EQ(BesideTheProgram(fake, staging), std::vector<std::string>{}) << "left by the later update";
    }
    EXPECT_GT(oldVersionLeftBeside, 0) << "no stop came between the swap and the hold";
  }
}

// Stopped at any instant before it tells the hand-over waiting for its verdict that it is ready
// (that hand-over gave up waiting and ended it, say): what it made beside the program goes with
// it, a half copy a stopped run left may be gone, and every other file is as it was, but for two
// things the next hand-over removes. The old version's second name: Windows removes no name of a
// running program's file, and the program still runs then; it is a name of the program's own
// file, which proves itself. And the copy: in the instants between its creation and its mark, a
// file of no bytes, which every copy of the update begins with, under the name it is made by or
// the name its identity proves; in the instant between its keeping and the verdict, whole, under
// that proving name.
TEST(FaultMatrixTest, StoppedBeforeItIsReadyItLeavesNothingButTheProgramsSecondName) {
  for (const Staging& staging : kStagings) {
    if (staging.cleanExit != kExitUpdated) continue;
    bool undone = false;
    std::map<std::string, FakeFile> before;
    int instants = 0;
    {
      FakePlatform fake;
      Arrange(fake, staging, undone);
      fake.callerListens = true;
      before = fake.files;
      fake.afterEveryCall = [&fake, &instants] { instants += fake.toldCaller.empty(); };
      ASSERT_EQ(RunUpdateSequence(), kExitUpdated);
      ASSERT_EQ(fake.toldCaller, std::vector<uint32_t>{0});
    }
    int secondNamesLeft = 0;
    for (int instant = 1; instant <= instants; ++instant) {
      SCOPED_TRACE(std::string("staged ") + staging.name + ", stopped before logged call " + std::to_string(instant));
      const std::map<std::string, FakeFile> left = LeftByAStopBefore(instant, staging, /*listens=*/true);
      for (const auto& [path, file] : left) {
        const auto was = before.find(path);
        if (path == kCopy) {
          EXPECT_TRUE(file.content.empty() || file.content == Leftover(staging)) << "a copy left";
        } else if (ProvesItself(path, file) && (file.content.empty() || file.content == staging.newVersion)) {
          // The copy between its naming and its mark, or kept (whole) in the instant before the
          // verdict is told.
        } else if (was != before.end()) {
          EXPECT_EQ(file.content, was->second.content) << path << " changed";
        } else if (path.rfind(R"(C:\Work\app.exe.~uf)", 0) == 0 && file.identity->indexLow == before.at("app.exe").identity->indexLow) {
          ++secondNamesLeft;
        } else {
          ADD_FAILURE() << path << " left";
        }
      }
      for (const auto& [path, file] : before) {
        if (path != kCopy) {
          EXPECT_EQ(left.count(path), 1u) << path << " gone";
        }
      }
    }
    EXPECT_GT(secondNamesLeft, 0) << "no stop came after the second name was made";
  }
}

}  // namespace
