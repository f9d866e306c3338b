// Every platform failure at every point of an update: the user's program is never lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_platform.h"
#include "main/update_sequence.h"
#include "whole_program.h"

namespace {

const std::string kOld = WholeProgram("version 1");
const std::string kNew = WholeProgram("version 2");

// A realistic run: messages waiting, the old version still running for two attempts, a new file
// taken read-only from an archive, copies that leave what they wrote when they fail, and a clock
// that moves, so that every bound is reached in finite time.
void Arrange(FakePlatform& fake) {
  fake.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe")");
  fake.SetModulePath(R"(C:\App\update-finisher.exe)");
  fake.AddFile(R"(C:\App\update-finisher.exe)", {WholeProgram("finisher")});
  FakeFile staged{kNew};
  staged.readOnly = true;
  fake.AddFile("new.exe", staged);
  FakeFile target{kOld};
  target.busyDeletions = 2;
  fake.AddFile("app.exe", target);
  fake.QueueMessage(kUserMessage);
  fake.QueueMessage(kQuitMessage);
  fake.copyFailuresLeavePartialFiles = true;
  fake.logCalls = false;
  fake.tickPerRead = 50;
}

// The three shapes an update may leave, whatever failed: the target holds the new version; or
// the target is untouched and the new file intact; or the target is gone and the new file intact.
// Only the new version is ever started, and the new file goes only once the copy is on the disk. Empty when `exitCode` (-1: the process was stopped)
// agrees with the files, else what is wrong.
std::string NoLossViolation(const FakePlatform& fake, int exitCode) {
  const bool targetNew = fake.Content("app.exe") == kNew;
  const bool targetUntouched = fake.Content("app.exe") == kOld;
  const bool targetGone = !fake.Exists("app.exe");
  const bool newIntact = fake.Content("new.exe") == kNew;
  if (!targetNew && !newIntact) return "neither the old nor the new version is left whole";
  if (!targetNew && !(targetUntouched && newIntact) && !(targetGone && newIntact)) {
    return "a shape not allowed (a partial copy at the target?)";
  }
  if (!fake.started.empty() && !targetNew) return "started something other than the new version";
  if (fake.started.size() > 1) return "started more than once";
  if (!newIntact && fake.CallCount(Operation::kFlushFile) == 0) return "the new file went before the copy was flushed";
  switch (exitCode) {
    case -1:
      return "";
    case kExitUpdated:
      return targetNew && fake.started.size() == 1 ? "" : "success reported for an update that did not happen";
    case kExitCommandLineNotExact:
    case kExitWrongParameterCount:
    case kExitAnotherFinisher:
    case kExitNewFileUnusable:
    case kExitSameFile:
    case kExitNoRoom:
    case kExitWaitGivenUp:
      return targetUntouched && newIntact && fake.started.empty() ? "" : "a refusal touched the files";
    case kExitCopyFailed:
      return targetGone && newIntact && fake.started.empty() ? "" : "copy failure reported, but the files say otherwise";
    case kExitLaunchFailed:
      return targetNew && fake.started.empty() ? "" : "launch failure reported, but the files say otherwise";
    case kExitNotFlushed:
      return targetNew && newIntact && fake.started.size() == 1 ? "" : "the new file went with the copy unflushed";
    default:
      return "unexpected exit code " + std::to_string(exitCode);
  }
}

struct FaultKind {
  Operation operation;
  const char* name;
  // One failure of this operation, wherever it comes, is ridden out: the update still happens.
  bool updateSurvivesOneFailure;
};

// Every operation the sequence calls that can fail. The rest report no failure to fail with:
// the message queue (an empty queue is the only "no"), the last error, closing a file, the pause,
// the command line, the step to the next character and the release of memory.
const FaultKind kFaultKinds[] = {
    {Operation::kConvertCommandLine, "ConvertCommandLine", false},
    {Operation::kFullPathName, "FullPathName", false},
    {Operation::kLongPathName, "LongPathName", true},
    {Operation::kFinalPathName, "FinalPathName", false},
    {Operation::kTakeLock, "TakeLock", false},
    {Operation::kOpenFile, "OpenFile", false},
    {Operation::kDescribeFile, "DescribeFile", false},
    {Operation::kReadFile, "ReadFile", false},
    {Operation::kFreeBytes, "FreeBytes", true},
    {Operation::kSizeOnDisk, "SizeOnDisk", true},
    {Operation::kNameIsGone, "NameIsGone", true},
    {Operation::kDeleteFile, "DeleteFile", true},
    {Operation::kFileAttributes, "FileAttributes", true},
    {Operation::kSetAttributes, "SetAttributes", true},
    {Operation::kCopyFile, "CopyFile", true},
    {Operation::kFlushFile, "FlushFile", false},
    {Operation::kStartProgram, "StartProgram", true},
    {Operation::kMilliseconds, "Milliseconds", false},
    {Operation::kResizeMemory, "ResizeMemory", false},
};

int CallsInACleanRun(Operation operation) {
  FakePlatform fake;
  Arrange(fake);
  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);
  EXPECT_EQ(NoLossViolation(fake, kExitUpdated), "");
  return fake.CallCount(operation);
}

constexpr int kForEver = 1 << 30;

TEST(FaultMatrixTest, NoFailureAtAnyPointLosesTheProgram) {
  int cases = 0;
  for (const FaultKind& kind : kFaultKinds) {
    const int calls = CallsInACleanRun(kind.operation);
    std::printf("fault matrix: %s, %d calls\n", kind.name, calls);
    EXPECT_GT(calls, 0) << kind.name << " is never called: the matrix would not cover it";
    for (int call = 1; call <= calls; ++call) {
      if (kind.operation == Operation::kResizeMemory) {
        // Out of memory ends the process at once; the files must be in an allowed shape then.
        SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(call));
        EXPECT_EXIT(
            {
              FakePlatform fake;
              Arrange(fake);
              fake.FailCalls(kind.operation, call);
              fake.onOutOfMemory = [&fake] {
                const std::string violation = NoLossViolation(fake, -1);
                std::fprintf(stderr, "no-loss %s\n", violation.empty() ? "holds" : violation.c_str());
              };
              RunUpdateSequence();
            },
            FatalStop(), "no-loss holds");
        ++cases;
        continue;
      }
      for (int failures : {1, kForEver}) {
        SCOPED_TRACE(std::string(kind.name) + " call " + std::to_string(call) +
                     (failures == 1 ? " fails once" : " fails from then on"));
        FakePlatform fake;
        Arrange(fake);
        fake.FailCalls(kind.operation, call, failures);
        const int exitCode = RunUpdateSequence();
        EXPECT_EQ(NoLossViolation(fake, exitCode), "") << "exit code " << exitCode;
        if (failures == 1 && kind.updateSurvivesOneFailure) {
          EXPECT_EQ(exitCode, kExitUpdated) << "one failure of " << kind.name << " is ridden out";
        }
        ++cases;
      }
    }
  }
  std::printf("fault matrix: %d cases\n", cases);
}

}  // namespace
