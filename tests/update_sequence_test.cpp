// The update sequence against the fake platform: order of calls, refusals, bounds, retries and memory.
#include "main/update_sequence.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "whole_program.h"

namespace {

using Calls = std::vector<std::string>;
using Contents = std::map<std::string, Content>;

const std::string kOld = WholeProgram("version 1");
const std::string kNew = WholeProgram("version 2");
constexpr char kFinisher[] = R"(C:\App\update-finisher.exe)";

// What follows a successful deletion of the target, when all goes well.
const Calls kCopyCleanUpAndStart = {
    "CopyFile(new.exe -> app.exe)",
    "Attributes(app.exe)",  // read-only? not here
    "Open(app.exe, flush)", "Flush(app.exe)", "Close(app.exe)",
    "Close(new.exe)",
    "Attributes(new.exe)",
    "DeleteFile(new.exe)",
    "StartProgram(app.exe | \"app.exe\")",
};

Calls Joined(Calls first, const Calls& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The usual situation: the old version at app.exe, the new one staged beside it.
void ArrangeUsualUpdate(FakePlatform& fake) {
  fake.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe")");
  fake.SetModulePath(kFinisher);
  fake.AddFile("new.exe", {kNew});
  fake.AddFile("app.exe", {kOld});
}

class UpdateSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ArrangeUsualUpdate(fake); }

  Contents FileContents() const {
    Contents contents;
    for (const auto& [path, file] : fake.files) contents.emplace(path, file.content);
    return contents;
  }

  int Count(const std::string& call) const {
    int count = 0;
    for (const std::string& made : fake.calls) count += made == call;
    return count;
  }

  // The calls from the first one equal to `first` on.
  Calls CallsFrom(const std::string& first) const {
    auto from = std::find(fake.calls.begin(), fake.calls.end(), first);
    EXPECT_NE(from, fake.calls.end()) << first << " was never called";
    return Calls(from, fake.calls.end());
  }

  // The calls, with every lock's name (a hash) shown only as well-formed or not.
  Calls CallsWithLockNamesChecked() const {
    static const std::regex kLock(R"(Lock\(Local\\update-finisher-[0-9a-f]{16}\))");
    Calls calls = fake.calls;
    for (std::string& call : calls) {
      if (std::regex_match(call, kLock)) call = "Lock(well-formed name)";
    }
    return calls;
  }

  FakePlatform fake;
};

TEST_F(UpdateSequenceTest, AnyCountButTwoTouchesNothing) {
  for (const char* line : {"", "finisher.exe", "finisher.exe new.exe", "finisher.exe \"\" \"\" ",
                           "finisher.exe new.exe app.exe extra", "finisher.exe a b c d"}) {
    SCOPED_TRACE(line);
    fake.SetCommandLine(line);
    fake.QueueMessage(kUserMessage);
    EXPECT_EQ(RunUpdateSequence(), kExitWrongParameterCount);
    EXPECT_EQ(fake.calls, Calls{}) << "not even a message is taken off the queue";
    EXPECT_EQ(FileContents(), (Contents{{"app.exe", kOld}, {"new.exe", kNew}}));
  }
}

TEST_F(UpdateSequenceTest, ChecksThenDrainsDeletesCopiesCleansUpAndStarts) {
  fake.QueueMessage(kUserMessage);
  fake.QueueMessage(kQuitMessage);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  // The new file is held from its first look until right before its deletion, which comes only
  // once the copy is on the disk.
  EXPECT_EQ(CallsWithLockNamesChecked(), Joined(Calls{
                                             "Open(app.exe, look)", "Close(app.exe)",  // its final path
                                             "Lock(well-formed name)",
                                             "Open(new.exe, read)",
                                             "Open(app.exe, look)", "Close(app.exe)",
                                             std::string("Open(") + kFinisher + ", look)",  // not here
                                             R"(FreeBytes(C:\Work\))",
                                             "SizeOnDisk(app.exe)",
                                             "Peek", "Translate(1024)", "Dispatch(1024)",
                                             "Peek", "Translate(18)", "Dispatch(18)",
                                             "Peek",
                                             "DeleteFile(app.exe)",
                                             "NameIsGone(app.exe)",  // not merely pending
                                         },
                                         kCopyCleanUpAndStart));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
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

  EXPECT_EQ(CallsFrom("Peek"), Joined(Calls{
                                   "Peek",
                                   "DeleteFile(app.exe)",
                                   // The reason of the first failure is looked into once: access
                                   // denied, yet the file opens for deletion, so it is in use.
                                   "Attributes(app.exe)",
                                   "Open(app.exe, delete)", "Close(app.exe)",
                                   "Peek", "Translate(18)", "Dispatch(18)",
                                   "Peek", "Translate(1024)", "Dispatch(1024)",
                                   "Peek",
                                   "DeleteFile(app.exe)",
                                   "Peek",
                                   "DeleteFile(app.exe)",
                                   "NameIsGone(app.exe)",
                               },
                               kCopyCleanUpAndStart));
  EXPECT_EQ(fake.Content("app.exe"), kNew);
}

struct RefusalCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  ExitCode expected;
  int deletionAttempts;
};

// The finisher's own file, also under `path` (a hard link to it there).
void NameTheFinisherAs(FakePlatform& f, const char* path) {
  f.files.erase(path);
  f.AddFile(kFinisher, {WholeProgram("finisher")});
  f.AddHardLink(kFinisher, path);
}

void SetIdentities(FakePlatform& f, platform::FileIdentity identity) {
  f.files["new.exe"].identity = identity;
  f.files["app.exe"].identity = identity;
}

const RefusalCase kRefusalCases[] = {
    {"a look-alike in the command line",
     [](FakePlatform& f) { f.SetUnicodeCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "?pp.exe")", true); },
     kExitCommandLineNotExact, 0},
    {"a character with no look-alike either (both forms hold ?)",
     [](FakePlatform& f) {
       f.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "?.exe")");
       f.SetUnicodeCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "?.exe")", true);
       f.AddFile("?.exe", {kOld});
     },
     kExitCommandLineNotExact, 0},
    {"the exact command line spelled otherwise",
     [](FakePlatform& f) { f.SetUnicodeCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe" x)", false); },
     kExitCommandLineNotExact, 0},
    {"the command line cannot be converted", [](FakePlatform& f) { f.FailCalls(Operation::kConvertCommandLine, 1); },
     kExitCommandLineNotExact, 0},
    {"the conversion fails the second time", [](FakePlatform& f) { f.FailCalls(Operation::kConvertCommandLine, 2); },
     kExitCommandLineNotExact, 0},
    {"the lock cannot be had", [](FakePlatform& f) { f.FailCalls(Operation::kTakeLock, 1); }, kExitAnotherFinisher, 0},
    {"the target's final path cannot be had", [](FakePlatform& f) { f.FailCalls(Operation::kFinalPathName, 1); },
     kExitAnotherFinisher, 0},
    {"the final path fails when it is stored", [](FakePlatform& f) { f.FailCalls(Operation::kFinalPathName, 2); },
     kExitAnotherFinisher, 0},
    {"the target does not open, and its full path cannot be had",
     [](FakePlatform& f) {
       f.FailCalls(Operation::kOpenFile, 1);
       f.FailCalls(Operation::kFullPathName, 1);
     },
     kExitAnotherFinisher, 0},
    {"the target does not open, and its full path fails when it is stored",
     [](FakePlatform& f) {
       f.FailCalls(Operation::kOpenFile, 1);
       f.FailCalls(Operation::kFullPathName, 2);
     },
     kExitAnotherFinisher, 0},
    {"new file missing", [](FakePlatform& f) { f.files.erase("new.exe"); }, kExitNewFileUnusable, 0},
    {"new file a directory", [](FakePlatform& f) { f.files["new.exe"].directory = true; }, kExitNewFileUnusable, 0},
    {"new file unreadable", [](FakePlatform& f) { f.files["new.exe"].unreadable = true; }, kExitNewFileUnusable, 0},
    {"new file empty", [](FakePlatform& f) { f.files["new.exe"].content = ""; }, kExitNewFileUnusable, 0},
    {"new file MZ alone", [](FakePlatform& f) { f.files["new.exe"].content = "MZ"; }, kExitNewFileUnusable, 0},
    {"new file no program", [](FakePlatform& f) { f.files["new.exe"].content = "<html>Not Found</html>"; },
     kExitNewFileUnusable, 0},
    {"new file a download cut short",
     [](FakePlatform& f) { f.files["new.exe"].content = kNew.substr(0, whole_program::kSize / 2); },
     kExitNewFileUnusable, 0},
    {"new file a library",
     [](FakePlatform& f) { whole_program::Put16(f.files["new.exe"].content, whole_program::kCharacteristics, 0x2022); },
     kExitNewFileUnusable, 0},
    {"new file's headers cannot be read", [](FakePlatform& f) { f.FailCalls(Operation::kReadFile, 1); },
     kExitNewFileUnusable, 0},
    {"same file by spelling", [](FakePlatform& f) { f.fullPaths["new.exe"] = R"(C:\Work\app.exe)"; }, kExitSameFile, 0},
    {"same file in other case", [](FakePlatform& f) { f.fullPaths["new.exe"] = R"(c:\wORK\APP.exe)"; }, kExitSameFile,
     0},
    {"same file by identity",
     [](FakePlatform& f) {
       f.files.erase("app.exe");
       f.AddHardLink("new.exe", "app.exe");
     },
     kExitSameFile, 0},
    {"same identity, only the volume known", [](FakePlatform& f) { SetIdentities(f, {7, 0, 0}); }, kExitSameFile, 0},
    {"same identity, only the index's high part known", [](FakePlatform& f) { SetIdentities(f, {0, 7, 0}); },
     kExitSameFile, 0},
    {"same identity, only the index's low part known", [](FakePlatform& f) { SetIdentities(f, {0, 0, 7}); },
     kExitSameFile, 0},
    {"the finisher's own file as the new file", [](FakePlatform& f) { NameTheFinisherAs(f, "new.exe"); }, kExitSameFile,
     0},
    {"the finisher's own file as the target", [](FakePlatform& f) { NameTheFinisherAs(f, "app.exe"); }, kExitSameFile,
     0},
    {"no room for the new file, even once the target is gone",
     [](FakePlatform& f) {
       f.files["new.exe"].content += std::string(100, 'x');
       f.freeBytes = 99;
     },
     kExitNoRoom, 0},
    {"no room with the target smaller",
     [](FakePlatform& f) {
       f.files["new.exe"].content += "x";
       f.freeBytes = 0;
     },
     kExitNoRoom, 0},
    {"room only if the target's space were freed, but a hard link keeps it",
     [](FakePlatform& f) {
       f.files["new.exe"].content += std::string(100, 'x');
       f.freeBytes = 100;
       f.AddHardLink("app.exe", "backup\\app.exe");
     },
     kExitNoRoom, 0},
    {"room only if a sparse target took its size on the disk",
     [](FakePlatform& f) {
       f.files["new.exe"].content += std::string(100, 'x');
       f.freeBytes = 100;
       f.files["app.exe"].sizeOnDisk = 99;
     },
     kExitNoRoom, 0},
    {"target missing", [](FakePlatform& f) { f.files.erase("app.exe"); }, kExitWaitGivenUp, 1},
    {"target a directory", [](FakePlatform& f) { f.files["app.exe"].directory = true; }, kExitWaitGivenUp, 1},
    {"target read-only", [](FakePlatform& f) { f.files["app.exe"].readOnly = true; }, kExitWaitGivenUp, 1},
    {"no right to delete the target", [](FakePlatform& f) { f.files["app.exe"].noDeleteRight = true; },
     kExitWaitGivenUp, 1},
    {"target's path not found",
     [](FakePlatform& f) { f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorPathNotFound); },
     kExitWaitGivenUp, 1},
    {"target's name invalid",
     [](FakePlatform& f) { f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorInvalidName); },
     kExitWaitGivenUp, 1},
    {"target's path too long to delete",
     [](FakePlatform& f) { f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorFilenameTooLong); },
     kExitWaitGivenUp, 1},
    {"target's path too long to read attributes",
     [](FakePlatform& f) {
       f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorSharingViolation);
       f.FailCalls(Operation::kFileAttributes, 1, 1, platform::kErrorFilenameTooLong);
     },
     kExitWaitGivenUp, 1},
    {"target's path too long for any ANSI call",
     [](FakePlatform& f) {
       // No lock is needed where nothing can reach: it goes on to the wait, which gives up.
       f.FailCalls(Operation::kFullPathName, 1, 100, platform::kErrorFilenameTooLong);
       f.openRefusal = [](const std::string& path, platform::OpenFor) {
         return path == "app.exe" ? platform::kErrorFilenameTooLong : 0;
       };
       f.FailCalls(Operation::kDeleteFile, 1, 100, platform::kErrorFilenameTooLong);
     },
     kExitWaitGivenUp, 1},
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

std::string TestName(const char* description) {
  std::string name;
  for (const char* c = description; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

class RefusalTest : public UpdateSequenceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, EndsQuicklyLeavingBothFilesAsTheyWere) {
  GetParam().arrange(fake);
  const auto before = FileContents();

  EXPECT_EQ(RunUpdateSequence(), GetParam().expected);

  EXPECT_EQ(FileContents(), before);
  EXPECT_EQ(fake.CallCount(Operation::kDeleteFile), GetParam().deletionAttempts);
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), 0);
  EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
  EXPECT_EQ(fake.OpenFiles(), 0u) << "the new file is let go";
  EXPECT_EQ(fake.now, 0u) << "no time spent waiting";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return TestName(info.param.name); });

// What looks like a reason to refuse, but is none.
struct GoAheadCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
};

const GoAheadCase kGoAheadCases[] = {
    {"both identities unknown (all zero)", [](FakePlatform& f) { SetIdentities(f, {0, 0, 0}); }},
    {"the target's identity unknown", [](FakePlatform& f) { f.FailCalls(Operation::kDescribeFile, 2); }},
    {"room only once the target is gone",
     [](FakePlatform& f) {
       f.files["new.exe"].content += std::string(100, 'x');
       f.freeBytes = 100;
     }},
    {"free space unknown", [](FakePlatform& f) { f.FailCalls(Operation::kFreeBytes, 1); }},
    {"the target's size on the disk unknown, with room enough without it",
     [](FakePlatform& f) { f.FailCalls(Operation::kSizeOnDisk, 1); }},
    {"the new file's full path unknown",
     [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 3); }},  // the long form's two calls first
    {"the target's long form unknown", [](FakePlatform& f) { f.FailCalls(Operation::kLongPathName, 1); }},
    {"the finisher's own identity unknown",
     [](FakePlatform& f) {
       f.AddFile(kFinisher, {WholeProgram("finisher")});
       f.FailCalls(Operation::kDescribeFile, 3);  // the new file's and the target's first
     }},
    {"a name check that fails once", [](FakePlatform& f) { f.FailCalls(Operation::kNameIsGone, 1); }},
    {"a sharing violation, then access denied while the target is in use",
     [](FakePlatform& f) {
       f.files["app.exe"].busyDeletions = 3;
       f.FailCalls(Operation::kDeleteFile, 1, 1, platform::kErrorSharingViolation);
     }},
};

std::ostream& operator<<(std::ostream& out, const GoAheadCase& c) { return out << c.name; }

class GoAheadTest : public UpdateSequenceTest, public ::testing::WithParamInterface<GoAheadCase> {};

TEST_P(GoAheadTest, Updates) {
  GetParam().arrange(fake);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_FALSE(fake.Exists("new.exe"));
  EXPECT_EQ(fake.Content("app.exe").substr(0, kNew.size()), kNew);
  EXPECT_EQ(fake.started.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(GoAhead, GoAheadTest, ::testing::ValuesIn(kGoAheadCases),
                         [](const ::testing::TestParamInfo<GoAheadCase>& info) { return TestName(info.param.name); });

// The first finisher's lock lasts as long as the fake, as it lasts as long as its process. Routes
// to the file open to it and meet through its final path; spellings that open nothing (a case
// the fake's file system takes as another name) meet through the full path.
TEST_F(UpdateSequenceTest, ASecondFinisherForTheSameTargetTouchesNothingWhateverTheRoute) {
  fake.files["app.exe"].busyDeletions = 1;
  ASSERT_EQ(RunUpdateSequence(), kExitUpdated);

  fake.fullPaths[R"(.\app.exe)"] = R"(C:\Work\app.exe)";
  for (const char* target : {"app.exe", "APP.EXE", R"(C:\Work\app.exe)", R"(.\app.exe)", "APP~1.EXE",
                             R"(S:\app.exe)", R"(C:\Link\app.exe)"}) {
    SCOPED_TRACE(target);
    fake.AddAlias("app.exe", "APP~1.EXE");         // its short name
    fake.AddAlias("app.exe", R"(S:\app.exe)");     // through a subst drive
    fake.AddAlias("app.exe", R"(C:\Link\app.exe)");  // through a junction
    fake.SetCommandLine(std::string(R"("C:\App\update-finisher.exe" "new2.exe" ")") + target + "\"");
    fake.AddFile("new2.exe", {WholeProgram("version 3")});
    fake.calls.clear();

    EXPECT_EQ(RunUpdateSequence(), kExitAnotherFinisher);

    EXPECT_EQ(fake.calls.back().substr(0, 5), "Lock(") << "nothing after the lock";
    EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}, {"new2.exe", WholeProgram("version 3")}}));
    EXPECT_EQ(fake.locks.size(), 1u) << "one lock for one file";
  }
}

// The lock's name for a target, and whether it was named through an opened file's final path.
class LockNameTest : public UpdateSequenceTest {
 protected:
  void SetUp() override {
    UpdateSequenceTest::SetUp();
    fake.files.erase("new.exe");  // each run stops right after the lock
  }

  std::string LockName(const std::string& target) {
    fake.locks.clear();
    fake.SetCommandLine("f.exe new.exe \"" + target + "\"");
    EXPECT_EQ(RunUpdateSequence(), kExitNewFileUnusable);
    EXPECT_EQ(fake.locks.size(), 1u);
    return fake.locks.empty() ? std::string() : *fake.locks.begin();
  }
};

TEST_F(LockNameTest, FoldsOnlyAsciiLettersAndTellsLongPathsApart) {
  fake.UseDoubleByteCodePage();
  const std::string common = std::string(200, 'x') + "\\app.exe";
  struct Case {
    std::string first;
    std::string second;
    bool sameLock;
  } cases[] = {
      {R"(C:\Work\app.exe)", R"(c:\work\APP.EXE)", true},
      {R"(C:\Work\az.exe)", R"(C:\Work\aZ.exe)", true},
      {R"(C:\Work\app.exe)", R"(C:\Work\app2.exe)", false},
      {R"(C:\Work\app.exe)", R"(C:\Work\app.ex)", false},
      // Fullwidth "A" and "a": one lead byte, then the values of "A" and "a" as second bytes.
      {"C:\\Work\\\x82\x41.exe", "C:\\Work\\\x82\x61.exe", false},
      {"C:\\Work\\\x82\x41.exe", "c:\\work\\\x82\x41.EXE", true},
      {R"(C:\Work\app.exe)", "C:\\" + std::string(240, 'x') + "\\app.exe", false},
      // Only the first characters differ: every character counts, however long the path.
      {"C:\\A\\" + common, "C:\\B\\" + common, false},
      {"C:\\A\\" + common, "D:\\A\\" + common, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    const std::string first = LockName(c.first);
    const std::string second = LockName(c.second);
    EXPECT_EQ(first == second, c.sameLock);
    EXPECT_EQ(first.size(), second.size()) << "fixed size, whatever the path's length";
  }
}

// The name other finishers, of this version or another, must come to.
TEST_F(LockNameTest, NamesAFixedPathAlwaysAlike) {
  EXPECT_EQ(LockName(R"(C:\Work\app.exe)"), R"(Local\update-finisher-65e28d17730c81a4)");  // FNV-1a of C:\WORK\APP.EXE
}

TEST_F(LockNameTest, OneFileGivesOneLockWhateverRouteNamesIt) {
  const std::string kFile = R"(C:\App\application.exe)";
  fake.AddFile(kFile, {kOld});
  fake.finalPaths[kFile] = R"(\\?\C:\App\Application.exe)";  // the letter case stored on the disk
  fake.AddAlias(kFile, R"(C:\App\APPLIC~1.EXE)");
  fake.AddAlias(kFile, R"(C:\Junction\application.exe)");
  fake.AddAlias(kFile, R"(S:\application.exe)");
  const std::string lock = LockName(kFile);
  for (const char* route : {R"(C:\App\APPLIC~1.EXE)", R"(C:\Junction\application.exe)", R"(S:\application.exe)"}) {
    EXPECT_EQ(LockName(route), lock) << route;
  }
  // A finisher that finds the file deleted (by the first, not yet copied) names it by its full path.
  fake.files.erase(kFile);
  EXPECT_EQ(LockName(kFile), lock);

  // On a share, \\?\UNC\server\share\... and \\server\share\... are one path.
  const std::string kShared = R"(\\server\share\app.exe)";
  fake.AddFile(kShared, {kOld});
  fake.finalPaths[kShared] = R"(\\?\UNC\server\share\app.exe)";
  const std::string sharedLock = LockName(kShared);
  fake.files.erase(kShared);
  EXPECT_EQ(LockName(kShared), sharedLock);
  EXPECT_NE(sharedLock, lock);
}

TEST_F(UpdateSequenceTest, GivesUpOnATargetHeldPastTheBoundAtTheBound) {
  fake.files["app.exe"].busyDeletions = -1;
  fake.afterDelete = [this](const std::string&, bool) {
    fake.now += 1;
    // A scanner taking its turn changes the reason once; it is looked into once more.
    fake.files["app.exe"].busyError =
        fake.now < 30000 ? platform::kErrorAccessDenied : platform::kErrorSharingViolation;
  };

  EXPECT_EQ(RunUpdateSequence(), kExitWaitGivenUp);

  EXPECT_EQ(fake.now, 60000u) << "neither early nor late";
  EXPECT_EQ(fake.CallCount(Operation::kFileAttributes), 2);
  EXPECT_EQ(Count("Open(app.exe, delete)"), 1) << "only access denied asks whether deleting is allowed at all";
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kOld}, {"new.exe", kNew}}));
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), 0);
  EXPECT_EQ(fake.started.size(), 0u);
}

// Four threads posting without pause once kept the wait in its drain for minutes.
TEST_F(UpdateSequenceTest, AFloodOfMessagesNeitherEndsTheWaitEarlyNorKeepsItPastTheBound) {
  for (const bool oldVersionGone : {false, true}) {
    SCOPED_TRACE(oldVersionGone ? "the old version has gone" : "the old version stays");
    fake.now = 0;
    fake.locks.clear();
    fake.logCalls = false;
    fake.files["app.exe"].busyDeletions = oldVersionGone ? 0 : -1;
    fake.flood = true;  // a millisecond a message

    const ExitCode exitCode = RunUpdateSequence();

    fake.flood = false;
    EXPECT_GE(fake.now, kWaitLimitMs) << "a flood ended the wait early";
    EXPECT_LE(fake.now, kWaitLimitMs + kMessagesBetweenClockReads) << "the drain overran the bound";
    EXPECT_EQ(exitCode, oldVersionGone ? kExitUpdated : kExitWaitGivenUp);
    EXPECT_EQ(fake.Content("app.exe"), oldVersionGone ? kNew : kOld);
  }
}

TEST_F(UpdateSequenceTest, KeepsAnybodyFromRemovingTheNewFileWhileWaiting) {
  fake.files["app.exe"].busyDeletions = 3;
  bool removed = true;
  fake.afterDelete = [&](const std::string& path, bool deleted) {
    if (path == "app.exe" && !deleted) removed = fake.DeleteAsAnotherProcess("new.exe");
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_FALSE(removed);
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
}

TEST_F(UpdateSequenceTest, RetriesACopyThatFailsForAMomentRemovingWhatItLeft) {
  fake.copyFailuresLeavePartialFiles = true;
  fake.FailCalls(Operation::kCopyFile, 1, 2, platform::kErrorSharingViolation);
  std::vector<std::string> targetAfterEachCleanUp;
  fake.afterDelete = [&](const std::string& path, bool) {
    if (path == "app.exe" && fake.CallCount(Operation::kCopyFile) > 0) targetAfterEachCleanUp.push_back(fake.Content(path));
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(CallsFrom("CopyFile(new.exe -> app.exe)"), Joined(Calls{
                                                           "CopyFile(new.exe -> app.exe)", "DeleteFile(app.exe)",
                                                           "Pause(100)",
                                                           "CopyFile(new.exe -> app.exe)", "DeleteFile(app.exe)",
                                                           "Pause(100)",
                                                       },
                                                       kCopyCleanUpAndStart));
  EXPECT_EQ(targetAfterEachCleanUp, (std::vector<std::string>{"<missing>", "<missing>"}));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
}

TEST_F(UpdateSequenceTest, AfterACopyThatNeverWorksKeepsTheNewFileAndStartsNothing) {
  fake.copyFailuresLeavePartialFiles = true;
  fake.FailCalls(Operation::kCopyFile, 1, 1000000, platform::kErrorSharingViolation);

  EXPECT_EQ(RunUpdateSequence(), kExitCopyFailed);

  EXPECT_EQ(fake.now, kCopyLimitMs);
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), static_cast<int>(kCopyLimitMs / kRetryPauseMs) + 1);
  EXPECT_EQ(FileContents(), (Contents{{"new.exe", kNew}})) << "no partial copy left at the target";
  EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
  EXPECT_EQ(fake.calls.back(), "Close(new.exe)") << "held to the end, as it is kept";
}

TEST_F(UpdateSequenceTest, ADiskThatFillsDuringTheWaitEndsWithTheNewFileKept) {
  const std::string large = std::string(kNew) + std::string(1000, 'x');
  fake.files["new.exe"].content = large;
  fake.files["app.exe"].busyDeletions = 1;
  fake.afterDelete = [&](const std::string& path, bool deleted) {
    if (path == "app.exe" && !deleted) fake.freeBytes = 100;  // another program fills the disk
  };

  EXPECT_EQ(RunUpdateSequence(), kExitCopyFailed);

  EXPECT_EQ(FileContents(), (Contents{{"new.exe", large}})) << "what the copy wrote before the disk was full is gone";
  EXPECT_EQ(fake.started.size(), 0u);
}

TEST_F(UpdateSequenceTest, LeavesAWritableProgramAfterAReadOnlyNewFile) {
  fake.files["new.exe"].readOnly = true;

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
  EXPECT_FALSE(fake.files["app.exe"].readOnly);
  EXPECT_EQ(Count("SetAttributes(app.exe, 32)"), 1);
  EXPECT_EQ(Count("SetAttributes(new.exe, 32)"), 1);

  // And the next update of the program goes through.
  fake.locks.clear();
  fake.AddFile("new.exe", {WholeProgram("version 3")});
  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", WholeProgram("version 3")}}));
}

TEST_F(UpdateSequenceTest, RetriesAStartRefusedWhileTheFreshCopyIsHeld) {
  fake.FailCalls(Operation::kStartProgram, 1, 2, platform::kErrorSharingViolation);
  fake.FailCalls(Operation::kStartProgram, 3, 1, platform::kErrorAccessDenied);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(CallsFrom("DeleteFile(new.exe)"), (Calls{
                                                  "DeleteFile(new.exe)",
                                                  "StartProgram(app.exe | \"app.exe\")", "Pause(100)",
                                                  "StartProgram(app.exe | \"app.exe\")", "Pause(100)",
                                                  "StartProgram(app.exe | \"app.exe\")", "Pause(100)",
                                                  "StartProgram(app.exe | \"app.exe\")",
                                              }));
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST(StartFailureTest, ReportsAStartThatFailedAfterAReplacement) {
  struct Case {
    uint32_t error;
    int attempts;
    uint64_t milliseconds;
  } cases[] = {
      {platform::kErrorSharingViolation, kStartLimitMs / kRetryPauseMs + 1, kStartLimitMs},  // held for good
      {platform::kErrorAccessDenied, kStartLimitMs / kRetryPauseMs + 1, kStartLimitMs},
      {kErrorBadExeFormat, 1, 0},  // no wait changes these
      {platform::kErrorFileNotFound, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.FailCalls(Operation::kStartProgram, 1, 1000, c.error);

    EXPECT_EQ(RunUpdateSequence(), kExitLaunchFailed);

    EXPECT_EQ(fake.CallCount(Operation::kStartProgram), c.attempts);
    EXPECT_EQ(fake.now, c.milliseconds);
    EXPECT_EQ(fake.Content("app.exe"), kNew);
    EXPECT_FALSE(fake.Exists("new.exe"));
  }
}

TEST_F(UpdateSequenceTest, ANewFileThatCannotBeDeletedStaysAndTheUpdateStands) {
  fake.FailCalls(Operation::kDeleteFile, 2);  // the first deletes the target, the second the new file

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}, {"new.exe", kNew}}));
  EXPECT_EQ(fake.started.size(), 1u);
}

// A name put at the program's path after the deletion (by someone with rights in its folder, a
// hard link to a file of theirs choosing, say) is removed, never written through.
TEST_F(UpdateSequenceTest, NeverWritesThroughANamePlantedAtTheTarget) {
  const std::string kOther = R"(C:\Windows\System32\important.dll)";
  fake.AddFile(kOther, {"the bytes of another file"});
  fake.afterNameCheck = [&](const std::string& path, bool gone) {
    if (gone) fake.AddHardLink(kOther, path);  // right between the look and the copy
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(CallsFrom("CopyFile(new.exe -> app.exe)"), Joined(Calls{
                                                           "CopyFile(new.exe -> app.exe)",  // refused: a name is there
                                                           "DeleteFile(app.exe)",
                                                           "Pause(100)",
                                                       },
                                                       kCopyCleanUpAndStart));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}, {kOther, "the bytes of another file"}}));
}

// A program started by its short name hands that name over. Deleting the file takes the short
// name with it, and a copy to that spelling would make a second file bearing it.
TEST_F(UpdateSequenceTest, NamesATargetGivenByItsShortNameByItsLongName) {
  const std::string kLong = R"(C:\Program Files\Example App\application.exe)";
  for (const std::string& shortName :
       {std::string(R"(C:\PROGRA~1\EXAMPL~1\APPLIC~1.EXE)"), std::string(R"(EXAMPL~1\APPLIC~1.EXE)")}) {
    SCOPED_TRACE(shortName);
    fake.files.clear();
    fake.locks.clear();
    fake.started.clear();
    fake.calls.clear();
    fake.AddFile("new.exe", {kNew});
    fake.AddFile(kLong, {kOld});
    fake.AddAlias(kLong, shortName);
    fake.fullPaths[R"(EXAMPL~1\APPLIC~1.EXE)"] = R"(C:\PROGRA~1\EXAMPL~1\APPLIC~1.EXE)";
    fake.longPaths[R"(C:\PROGRA~1\EXAMPL~1\APPLIC~1.EXE)"] = kLong;
    fake.SetCommandLine("f.exe new.exe " + shortName);

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    EXPECT_EQ(FileContents(), (Contents{{kLong, kNew}})) << "the only program file, under its long name";
    EXPECT_EQ(Count("DeleteFile(" + kLong + ")"), 1);
    EXPECT_EQ(Count("CopyFile(new.exe -> " + kLong + ")"), 1);
    EXPECT_EQ(Count("Open(" + kLong + ", flush)"), 1);
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].application, kLong);
    EXPECT_EQ(fake.started[0].commandLine, "\"" + kLong + "\"");
  }
}

// A process that holds the old program with delete sharing (a scanner, an indexer, a backup)
// lets its deletion succeed, but the file and its name stay until it lets go.
TEST_F(UpdateSequenceTest, WaitsUntilAPendingDeletionIsDoneBeforeCopying) {
  fake.files["app.exe"].heldWithDeleteSharing = true;
  int checks = 0;
  fake.afterNameCheck = [&](const std::string& path, bool) {
    if (++checks == 2) fake.LetGo(path);
    fake.QueueMessage(kQuitMessage);
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(CallsFrom("DeleteFile(app.exe)"),
            Joined(Calls{
                       "DeleteFile(app.exe)",
                       "NameIsGone(app.exe)", "Peek", "Translate(18)", "Dispatch(18)", "Peek",
                       "NameIsGone(app.exe)", "Peek", "Translate(18)", "Dispatch(18)", "Peek",
                       "NameIsGone(app.exe)",  // gone now
                   },
                   kCopyCleanUpAndStart));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
  EXPECT_TRUE(fake.messages_.size() == 1) << "the message queued at the last look is left: no drain after it";
}

TEST_F(UpdateSequenceTest, APendingDeletionPastTheBoundKeepsTheNewFileAndStartsNothing) {
  fake.files["app.exe"].heldWithDeleteSharing = true;
  fake.files["app.exe"].busyDeletions = 10;
  fake.logCalls = false;
  fake.tickPerRead = 1;

  EXPECT_EQ(RunUpdateSequence(), kExitCopyFailed);

  EXPECT_GE(fake.now, kWaitLimitMs);
  EXPECT_LE(fake.now, kWaitLimitMs + 2);
  EXPECT_EQ(fake.CallCount(Operation::kCopyFile), 0) << "a copy onto a name about to vanish";
  EXPECT_EQ(fake.started.size(), 0u);
  EXPECT_EQ(fake.Content("new.exe"), kNew);
  fake.LetGo("app.exe");
  EXPECT_EQ(FileContents(), (Contents{{"new.exe", kNew}})) << "the old file goes with its holder";
}

// A scanner may hold the fresh copy without write sharing for a moment.
TEST_F(UpdateSequenceTest, FlushesTheCopyBeforeRemovingTheNewFileWaitingOutAScanner) {
  int refusals = 2;
  fake.openRefusal = [&](const std::string&, platform::OpenFor purpose) -> uint32_t {
    return purpose == platform::OpenFor::kFlushing && refusals-- > 0 ? platform::kErrorSharingViolation : 0;
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(CallsFrom("CopyFile(new.exe -> app.exe)"), (Calls{
                                                           "CopyFile(new.exe -> app.exe)",
                                                           "Attributes(app.exe)", "Open(app.exe, flush)", "Pause(100)",
                                                           "Attributes(app.exe)", "Open(app.exe, flush)", "Pause(100)",
                                                           "Attributes(app.exe)", "Open(app.exe, flush)",
                                                           "Flush(app.exe)", "Close(app.exe)",
                                                           "Close(new.exe)",
                                                           "Attributes(new.exe)",
                                                           "DeleteFile(new.exe)",
                                                           "StartProgram(app.exe | \"app.exe\")",
                                                       }));
}

// Without a flush the copy may not survive a power cut: the new file stays as the other whole copy.
TEST(NoFlushTest, KeepsTheNewFileWhenTheCopyCannotBeFlushed) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    uint64_t milliseconds;
  } cases[] = {
      {"the flush fails", [](FakePlatform& f) { f.FailCalls(Operation::kFlushFile, 1); }, 0},
      {"the copy does not open for writing",
       [](FakePlatform& f) {
         f.openRefusal = [](const std::string&, platform::OpenFor purpose) -> uint32_t {
           return purpose == platform::OpenFor::kFlushing ? platform::kErrorAccessDenied : 0;
         };
       },
       0},
      {"a scanner holds the copy past the copy's bound",
       [](FakePlatform& f) {
         f.openRefusal = [](const std::string&, platform::OpenFor purpose) -> uint32_t {
           return purpose == platform::OpenFor::kFlushing ? platform::kErrorSharingViolation : 0;
         };
       },
       kCopyLimitMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    c.arrange(fake);

    EXPECT_EQ(RunUpdateSequence(), kExitNotFlushed);

    EXPECT_EQ(fake.Content("app.exe"), kNew);
    EXPECT_EQ(fake.Content("new.exe"), kNew) << "the new file is kept";
    EXPECT_EQ(fake.started.size(), 1u) << "the program still starts";
    EXPECT_EQ(fake.now, c.milliseconds);
  }
}

TEST_F(UpdateSequenceTest, HandsPathsToThePlatformAsWritten) {
  struct Case {
    const char* line;
    const char* newFile;
    const char* target;
    const char* targetFolder;
  } cases[] = {
      {R"(f.exe "C:\Temp\new file.exe" "C:\Program Files\App\app.exe")", R"(C:\Temp\new file.exe)",
       R"(C:\Program Files\App\app.exe)", R"(C:\Program Files\App\)"},
      {R"(f.exe ..\staging\new.exe bin\app.exe)", R"(..\staging\new.exe)", R"(bin\app.exe)", R"(C:\Work\bin\)"},
      {R"(f.exe .\new.exe "app.exe")", R"(.\new.exe)", "app.exe", R"(C:\Work\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.files.clear();
    fake.calls.clear();
    fake.started.clear();
    fake.locks.clear();
    fake.SetCommandLine(c.line);
    fake.AddFile(c.newFile, {kNew});
    fake.AddFile(c.target, {kOld});

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    EXPECT_EQ(Count(std::string("CopyFile(") + c.newFile + " -> " + c.target + ")"), 1);
    EXPECT_EQ(Count(std::string("FreeBytes(") + c.targetFolder + ")"), 1);
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].application, c.target) << "named exactly, so nothing is searched for";
    EXPECT_EQ(fake.started[0].commandLine, std::string("\"") + c.target + "\"")
        << "the path in quotes, so it arrives as one argument";
  }
}

// The numbers are what integrators and their scripts read: each keeps its meaning.
TEST(ExitCodeTest, NumbersStayAsPublished) {
  const std::pair<ExitCode, int> kPublished[] = {
      {kExitUpdated, 0},          {kExitWrongParameterCount, 10}, {kExitNewFileUnusable, 11},
      {kExitSameFile, 12},        {kExitWaitGivenUp, 13},         {kExitCopyFailed, 14},
      {kExitLaunchFailed, 15},    {kExitAnotherFinisher, 16},     {kExitCommandLineNotExact, 17},
      {kExitNoRoom, 18},          {kExitNotFlushed, 19},
  };
  for (const auto& [code, number] : kPublished) EXPECT_EQ(static_cast<int>(code), number);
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
