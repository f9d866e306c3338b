// The update sequence against the fake platform: order of calls, refusals, bounds, retries and memory.
#include "main/update_sequence.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace {

using Calls = std::vector<std::string>;

class UpdateSequenceTest : public ::testing::Test {
 protected:
  // The usual situation: the old version at app.exe, the new one staged beside it.
  void SetUp() override {
    fake.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe")");
    fake.AddFile("new.exe", {"version 2"});
    fake.AddFile("app.exe", {"version 1"});
  }

  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& [path, file] : fake.files) contents[path] = file.content;
    return contents;
  }

  int Count(const std::string& call) const {
    int count = 0;
    for (const std::string& made : fake.calls) count += made == call;
    return count;
  }

  FakePlatform fake;
};

TEST_F(UpdateSequenceTest, AnyCountButTwoTouchesNothing) {
  for (const char* line : {"finisher.exe", "finisher.exe new.exe", "finisher.exe \"\" \"\" ",
                           "finisher.exe new.exe app.exe extra", "finisher.exe a b c d"}) {
    SCOPED_TRACE(line);
    fake.SetCommandLine(line);
    fake.QueueMessage(kUserMessage);
    EXPECT_EQ(RunUpdateSequence(), kExitWrongParameterCount);
    EXPECT_EQ(fake.calls, Calls{}) << "not even a message is taken off the queue";
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"app.exe", "version 1"}, {"new.exe", "version 2"}}));
  }
}

TEST_F(UpdateSequenceTest, DrainsThenDeletesCopiesCleansUpAndStarts) {
  fake.QueueMessage(kUserMessage);
  fake.QueueMessage(kQuitMessage);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(fake.calls, (Calls{
                            "Identity(new.exe, read)",
                            "SameFullPath(new.exe, app.exe)",
                            "Identity(app.exe)",
                            "Peek", "Translate(1024)", "Dispatch(1024)",
                            "Peek", "Translate(18)", "Dispatch(18)",
                            "Peek",
                            "DeleteFile(app.exe)",
                            "CopyFile(new.exe -> app.exe)",
                            "DeleteFile(new.exe)",
                            "StartProgram(app.exe | \"app.exe\")",
                        }));
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"app.exe", "version 2"}}));
  ASSERT_EQ(fake.started.size(), 1u);
}

TEST_F(UpdateSequenceTest, WaitsThroughAQuitMessageWithAFullDrainBeforeEachAttempt) {
  fake.files["app.exe"].busyDeletions = 2;
  fake.afterDelete = [this](const std::string&, bool deleted) {
    if (!deleted && Count("DeleteFile(app.exe)") == 1) {
      fake.QueueMessage(kQuitMessage);
      fake.QueueMessage(kUserMessage);
    }
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  const Calls wait(fake.calls.begin() + 3, fake.calls.end());
  EXPECT_EQ(wait, (Calls{
                      "Peek",
                      "DeleteFile(app.exe)",
                      "Attributes(app.exe)",  // the reason of the first failure is looked into once
                      "Peek", "Translate(18)", "Dispatch(18)",
                      "Peek", "Translate(1024)", "Dispatch(1024)",
                      "Peek",
                      "DeleteFile(app.exe)",
                      "Peek",
                      "DeleteFile(app.exe)",
                      "CopyFile(new.exe -> app.exe)",
                      "DeleteFile(new.exe)",
                      "StartProgram(app.exe | \"app.exe\")",
                  }));
  EXPECT_EQ(fake.Content("app.exe"), "version 2");
}

struct RefusalCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  ExitCode expected;
  int deletionAttempts;
};

const RefusalCase kRefusalCases[] = {
    {"new file missing", [](FakePlatform& f) { f.files.erase("new.exe"); }, kExitNewFileUnusable, 0},
    {"new file a directory", [](FakePlatform& f) { f.files["new.exe"] = {"", 99, true}; }, kExitNewFileUnusable, 0},
    {"new file unreadable", [](FakePlatform& f) { f.files["new.exe"].unreadable = true; }, kExitNewFileUnusable, 0},
    {"same file by spelling",
     [](FakePlatform& f) { f.sameFullPath = [](const std::string&, const std::string&) { return true; }; },
     kExitSameFile, 0},
    {"same file by identity",
     [](FakePlatform& f) {
       f.files.erase("app.exe");
       f.AddHardLink("new.exe", "app.exe");
     },
     kExitSameFile, 0},
    {"target missing", [](FakePlatform& f) { f.files.erase("app.exe"); }, kExitWaitGivenUp, 1},
    {"target a directory", [](FakePlatform& f) { f.files["app.exe"] = {"", 99, true}; }, kExitWaitGivenUp, 1},
    {"target read-only", [](FakePlatform& f) { f.files["app.exe"].readOnly = true; }, kExitWaitGivenUp, 1},
    {"target's path not found",
     [](FakePlatform& f) { f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorPathNotFound); },
     kExitWaitGivenUp, 1},
    {"target's name invalid",
     [](FakePlatform& f) { f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorInvalidName); },
     kExitWaitGivenUp, 1},
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

class RefusalTest : public UpdateSequenceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, EndsQuicklyLeavingBothFilesAsTheyWere) {
  GetParam().arrange(fake);
  const auto before = Contents();

  EXPECT_EQ(RunUpdateSequence(), GetParam().expected);

  EXPECT_EQ(Contents(), before);
  EXPECT_EQ(fake.CallCount(Operation::kDeleteFile), GetParam().deletionAttempts);
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), 0);
  EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
  EXPECT_EQ(fake.now, 0u) << "no time spent waiting";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

TEST_F(UpdateSequenceTest, GivesUpOnATargetHeldPastTheBound) {
  fake.files["app.exe"].busyDeletions = -1;
  fake.afterDelete = [this](const std::string&, bool) {
    fake.now += 7;
    // A scanner taking its turn changes the reason once; it is looked into once more.
    fake.files["app.exe"].busyError =
        fake.now < 30000 ? platform::kErrorAccessDenied : platform::kErrorSharingViolation;
  };

  EXPECT_EQ(RunUpdateSequence(), kExitWaitGivenUp);

  EXPECT_GE(fake.now, kWaitLimitMs);
  EXPECT_LT(fake.now, kWaitLimitMs + 7) << "gave up late";
  EXPECT_EQ(fake.CallCount(Operation::kFileAttributes), 2);
  EXPECT_EQ(fake.Content("app.exe"), "version 1");
  EXPECT_EQ(fake.Content("new.exe"), "version 2");
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), 0);
  EXPECT_EQ(fake.started.size(), 0u);
}

TEST_F(UpdateSequenceTest, RetriesACopyThatFailsForAMoment) {
  fake.FailCalls(Operation::kCopyFile, 1, 3, platform::kErrorSharingViolation);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  const Calls afterDeletion(fake.calls.end() - 9, fake.calls.end());
  EXPECT_EQ(afterDeletion, (Calls{
                               "CopyFile(new.exe -> app.exe)", "Pause(100)",
                               "CopyFile(new.exe -> app.exe)", "Pause(100)",
                               "CopyFile(new.exe -> app.exe)", "Pause(100)",
                               "CopyFile(new.exe -> app.exe)",
                               "DeleteFile(new.exe)",
                               "StartProgram(app.exe | \"app.exe\")",
                           }));
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"app.exe", "version 2"}}));
}

TEST_F(UpdateSequenceTest, KeepsTheNewFileWhenTheCopyNeverSucceeds) {
  fake.FailCalls(Operation::kCopyFile, 1, 1000000, platform::kErrorSharingViolation);

  EXPECT_EQ(RunUpdateSequence(), kExitCopyFailed);

  EXPECT_EQ(fake.now, kCopyLimitMs);
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), static_cast<int>(kCopyLimitMs / kCopyRetryPauseMs) + 1);
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"new.exe", "version 2"}}));
  EXPECT_EQ(Count("DeleteFile(new.exe)"), 0);
  EXPECT_EQ(fake.calls.back(), "StartProgram(app.exe | \"app.exe\")") << "the launch is still tried";
}

TEST_F(UpdateSequenceTest, ReportsALaunchThatFailedAfterAReplacement) {
  fake.FailCalls(Operation::kStartProgram, 1);

  EXPECT_EQ(RunUpdateSequence(), kExitLaunchFailed);

  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"app.exe", "version 2"}}));
}

TEST_F(UpdateSequenceTest, ANewFileThatCannotBeDeletedStaysAndTheUpdateStands) {
  fake.FailCalls(Operation::kDeleteFile, 2);  // the first deletes the target, the second the new file

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"app.exe", "version 2"}, {"new.exe", "version 2"}}));
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST_F(UpdateSequenceTest, OverwritesAFileCreatedAtTheTargetAfterTheDeletion) {
  fake.afterDelete = [this](const std::string& path, bool deleted) {
    if (deleted && path == "app.exe") fake.AddFile("app.exe", {"planted"});
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(fake.Content("app.exe"), "version 2");
}

TEST_F(UpdateSequenceTest, HandsPathsToThePlatformAsWritten) {
  struct Case {
    const char* line;
    const char* newFile;
    const char* target;
  } cases[] = {
      {R"(f.exe "C:\Temp\new file.exe" "C:\Program Files\App\app.exe")", R"(C:\Temp\new file.exe)",
       R"(C:\Program Files\App\app.exe)"},
      {R"(f.exe ..\staging\new.exe bin\app.exe)", R"(..\staging\new.exe)", R"(bin\app.exe)"},
      {R"(f.exe .\new.exe "app.exe")", R"(.\new.exe)", "app.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.files.clear();
    fake.calls.clear();
    fake.started.clear();
    fake.SetCommandLine(c.line);
    fake.AddFile(c.newFile, {"version 2"});
    fake.AddFile(c.target, {"version 1"});

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    EXPECT_EQ(Count(std::string("CopyFile(") + c.newFile + " -> " + c.target + ")"), 1);
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].application, c.target) << "named exactly, so nothing is searched for";
    EXPECT_EQ(fake.started[0].commandLine, std::string("\"") + c.target + "\"")
        << "the path in quotes, so it arrives as one argument";
  }
}

TEST_F(UpdateSequenceTest, AMillionFailedAttemptsHoldNoMoreMemoryThanTen) {
  constexpr int kAttempts = 1000000;
  fake.logCalls = false;
  fake.files["app.exe"].busyDeletions = kAttempts;
  size_t liveAfterTen = 0;
  size_t liveAtTheEnd = 0;
  int attempts = 0;
  fake.afterDelete = [&](const std::string& path, bool) {
    if (path != "app.exe") return;
    ++attempts;
    if (attempts == 10) liveAfterTen = fake.LiveMemoryBlocks();
    if (attempts == kAttempts) liveAtTheEnd = fake.LiveMemoryBlocks();
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(attempts, kAttempts + 1);
  EXPECT_GT(liveAfterTen, 0u) << "the wait loop's text is live while it waits";
  EXPECT_EQ(liveAtTheEnd, liveAfterTen);
  EXPECT_EQ(fake.LiveMemoryBlocks(), 0u) << "everything released by the end";
}

}  // namespace
