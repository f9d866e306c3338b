// Every platform failure at every point of an update: the user's program is never lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_platform.h"
#include "main/update_sequence.h"

namespace {

const char kOld[] = "version 1";
const char kNew[] = "version 2";

// A realistic run: messages waiting, the old version still running for two attempts, and a
// clock that moves, so that every bound is reached in finite time.
void Arrange(FakePlatform& fake) {
  fake.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe")");
  fake.AddFile("new.exe", {kNew});
  FakeFile target{kOld};
  target.busyDeletions = 2;
  fake.AddFile("app.exe", target);
  fake.QueueMessage(kUserMessage);
  fake.QueueMessage(kQuitMessage);
  fake.logCalls = false;
  fake.tickPerRead = 50;
}

// The three shapes an update may leave, whatever failed: the target holds the new version; or
// the target is untouched and the new file intact; or the target is gone and the new file intact.
// Empty when `exitCode` (-1: the process was stopped) agrees with the files, else what is wrong.
std::string NoLossViolation(const FakePlatform& fake, int exitCode) {
  const bool targetNew = fake.Content("app.exe") == kNew;
  const bool targetUntouched = fake.Content("app.exe") == kOld;
  const bool targetGone = !fake.Exists("app.exe");
  const bool newIntact = fake.Content("new.exe") == kNew;
  if (!targetNew && !newIntact) return "neither the old nor the new version is left whole";
  if (!targetNew && !(targetUntouched && newIntact) && !(targetGone && newIntact)) return "a shape not allowed";
  switch (exitCode) {
    case -1:
      return "";
    case kExitUpdated:
      return targetNew && fake.started.size() == 1 ? "" : "success reported for an update that did not happen";
    case kExitNewFileUnusable:
    case kExitSameFile:
    case kExitWaitGivenUp:
      return targetUntouched && newIntact ? "" : "a refusal touched the files";
    case kExitCopyFailed:
      return targetGone && newIntact ? "" : "copy failure reported, but the files say otherwise";
    case kExitLaunchFailed:
      return targetNew && fake.started.empty() ? "" : "launch failure reported, but the files say otherwise";
    default:
      return "unexpected exit code " + std::to_string(exitCode);
  }
}

struct FaultKind {
  Operation operation;
  const char* name;
};

// Every operation the sequence calls that can fail. The rest report no failure to fail with:
// the message queue (an empty queue is the only "no"), the last error, the pause, the command
// line, the step to the next character and the release of memory.
const FaultKind kFaultKinds[] = {
    {Operation::kDeleteFile, "DeleteFile"},       {Operation::kFileAttributes, "FileAttributes"},
    {Operation::kGetFileIdentity, "GetFileIdentity"}, {Operation::kSameFullPath, "SameFullPath"},
    {Operation::kCopyFile, "CopyFile"},           {Operation::kStartProgram, "StartProgram"},
    {Operation::kMilliseconds, "Milliseconds"},   {Operation::kResizeMemory, "ResizeMemory"},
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
        EXPECT_DEATH(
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
            "no-loss holds");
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
        ++cases;
      }
    }
  }
  std::printf("fault matrix: %d cases\n", cases);
}

}  // namespace
