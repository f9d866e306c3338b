// The update sequence against the fake platform: order of calls, refusals, bounds, retries and memory.
#include "main/update_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "main/paths.h"
#include "main/first_start.h"
#include "main/replacement.h"
#include "main/undo.h"
#include "whole_program.h"

namespace {

using Calls = std::vector<std::string>;
using Contents = std::map<std::string, Content>;

const std::string kOld = WholeProgram("version 1");
const std::string kNew = WholeProgram("version 2");
constexpr char kFinisher[] = R"(C:\App\update-finisher.exe)";
constexpr uint32_t kErrorInvalidFunction = 1;  // what some virtual disks answer a final path query with

constexpr char kElsewhere[] = R"(C:\Download\new.exe)";
constexpr char kCopy[] = R"(C:\Work\app.ex~)";  // where a copy of a new file staged elsewhere is made

// The name a file of the finisher's own beside app.exe goes by, drawn from its identity (the kept
// old version's, a copy's), the fake's `index`th file; the copy of the usual update staged
// elsewhere is the fourth. (Worked out while a fake platform lives.)
std::string NamedByIdentity(uint32_t index) {
  ParameterText name;
  KeptName("app.exe", {0x1234, 0, index}, name);
  return std::string(R"(C:\Work\)") + name.CString();
}
std::string CopyMade() { return NamedByIdentity(4); }

// Where the old version is kept for an undo: app.exe, the second file the fake adds, has the
// identity {0x1234, 0, 2}, whose mark (32-bit FNV-1a of its twelve bytes) is 3bb46459.
const std::string kKept = R"(C:\Work\app.exe.~uf3bb46459)";

// Whether two lists of calls are the same; where they part, shown with a few calls around it.
::testing::AssertionResult SameCalls(const Calls& made, const Calls& expected) {
  size_t at = 0;
  while (at < made.size() && at < expected.size() && made[at] == expected[at]) ++at;
  if (at == made.size() && at == expected.size()) return ::testing::AssertionSuccess();
  auto around = [at](const Calls& calls) {
    std::string shown;
    for (size_t i = at < 3 ? 0 : at - 3; i < calls.size() && i < at + 6; ++i) {
      shown += std::string(i == at ? "  >> " : "     ") + std::to_string(i) + ": " + calls[i] + "\n";
    }
    return shown;
  };
  return ::testing::AssertionFailure() << "the calls part at " << at << "; made:\n"
                                       << around(made) << "expected:\n"
                                       << around(expected);
}

Calls Joined(Calls first, const Calls& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The checks, before anything is touched, of a new file staged as `held` (its path and how it
// was opened).
Calls Checks(const std::string& held) {
  return {
      R"(Open(C:\Work\app.exe, look))", "Close(app.exe)",   // its name as stored
      R"(Open(C:\Work\, folder))", R"(Close(C:\Work\))",  // its folder's final path
      "Lock(well-formed name)",
      R"(Open(C:\Work\, folder))",                         // held to the end: the rename goes there
      "Open(app.exe, look)", "Close(app.exe)",              // the file checked, by its identity
      R"(List(C:\Work\app.exe.~uf*))",                      // nothing stopped runs kept
      "Open(" + held + ")",
      std::string("Open(") + kFinisher + ", look)",  // not here
      // It can be replaced: it exists, is no directory, is not read-only and may be deleted.
      "Attributes(app.exe)", "Open(app.exe, delete)", "Close(app.exe)",
      "Open(app.exe, read)", "Close(app.exe)",      // unsigned: any whole program may replace it
  };
}

// Before the wait, the old version gets a second name beside the program, seen to be the
// program's file; no handle stays open on it. The program's file opens for deletion first: the
// second name could go again. Then the start is made ready.
const Calls kKeep = {R"(Open(C:\Work\app.exe, delete))", "Close(app.exe)", "Link(" + kKept + R"( -> C:\Work\app.exe))",
                     "Open(" + kKept + ", look)", "Close(" + kKept + ")", "PrepareStart(0)"};

// The attempt to rename a new file staged beside the program into its place.
const std::string kRenameIntoPlace = R"(Rename(new.exe -> C:\Work\app.exe))";

// The start of the program, once its path is seen to name the file put in place (or checked).
const Calls kStart = {
    "Open(app.exe, look)", "Close(app.exe)",
    "StartProgram(app.exe | \"app.exe\" | 0)",
};

// Right after the swap, before the start, the kept old version is held, to go when its handle
// closes, so that a stop from then on leaves nothing of it.
const Calls kHold = {"Open(" + kKept + ", leftover)", "DeleteOnClose(" + kKept + ")"};

// After the start, the new version's first start watched, the lock kept, only its own hand-over
// admitted; it runs past the bound, and the kept old version goes; the lock is let go of, then the
// admission, and the folder at the end.
const Calls kWatched = {
    "ShowFlag(well-formed name, watching 000003e8)",
    R"(Open(C:\Work\update-finisher.exe, look))",  // the finisher a hand-over of the new version's would run
    "WaitForProcess(15000)", "Close(" + kKept + ")", "LetGo(lock)", "HideFlag", R"(Close(C:\Work\))",
};

// What follows the swap of a new file staged beside the program, when all goes well: the new
// file, held since the checks, is the program now, and is let go of before its start.
const Calls kCloseAndStart = Joined(Joined(Joined(Calls{"Close(app.exe)"}, kHold), kStart), kWatched);

// The usual situation: the old version at app.exe, the new one staged beside it.
void ArrangeUsualUpdate(FakePlatform& fake) {
  fake.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe")");
  fake.SetModulePath(kFinisher);
  fake.AddFile("new.exe", {kNew});
  fake.AddFile("app.exe", {kOld});
}

// The new version staged in another folder, from where it is copied beside the program.
void StageElsewhere(FakePlatform& fake) {
  fake.files.erase("new.exe");
  fake.AddFile(kElsewhere, {kNew});
  fake.SetCommandLine(std::string(R"("C:\App\update-finisher.exe" ")") + kElsewhere + R"(" "app.exe")");
}

// The usual update afresh, the new version staged beside the program or elsewhere; its path.
std::string ArrangeUpdateStaged(FakePlatform& fake, bool elsewhere) {
  fake.files.clear();
  fake.locks.clear();
  ArrangeUsualUpdate(fake);
  if (elsewhere) StageElsewhere(fake);
  return elsewhere ? kElsewhere : "new.exe";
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

  // The calls from the first one equal to `first` on, lock names checked as below.
  Calls CallsFrom(const std::string& first) const {
    const Calls calls = CallsWithLockNamesChecked();
    auto from = std::find(calls.begin(), calls.end(), first);
    EXPECT_NE(from, calls.end()) << first << " was never called";
    return Calls(from, calls.end());
  }

  // The name the copy made at `made` was given once made (its identity's); empty: none.
  std::string NamedCopyOf(const std::string& made) const {
    const std::string from = "Rename(" + made + " -> ";
    const std::string to = ", not over a file)";
    for (const std::string& call : fake.calls) {
      if (call.rfind(from, 0) == 0 && call.size() > to.size() && call.compare(call.size() - to.size(), to.size(), to) == 0) {
        return call.substr(from.size(), call.size() - to.size() - from.size());
      }
    }
    return "";
  }

  // The name of the lock the last run took.
  std::string TakenLock() const {
    for (auto call = fake.calls.rbegin(); call != fake.calls.rend(); ++call) {
      if (call->rfind("Lock(", 0) == 0) return call->substr(5, call->size() - 6);
    }
    ADD_FAILURE() << "no lock taken";
    return "";
  }

  // The calls, with every lock's name (a hash) shown only as well-formed or not.
  Calls CallsWithLockNamesChecked() const {
    static const std::regex kLock(R"(Lock\(Local\\update-finisher-[0-9a-f]{16}\))");
    static const std::regex kFlag(R"(ShowFlag\(Local\\update-finisher-[0-9a-f]{16}-watching-([0-9a-f]{8})-[0-9a-f]{16}\))");
    Calls calls = fake.calls;
    for (std::string& call : calls) {
      std::smatch watched;
      if (std::regex_match(call, kLock)) call = "Lock(well-formed name)";
      if (std::regex_match(call, watched, kFlag)) call = "ShowFlag(well-formed name, watching " + watched[1].str() + ")";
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

// The new file is held from the first look at it to the end. Staged beside the program, it is
// itself what takes the program's place, flushed before the wait; the name holds the old
// program until the one rename.
TEST_F(UpdateSequenceTest, ChecksFlushesThenDrainsAndRenamesTheNewFileIntoPlaceAndStarts) {
  fake.QueueMessage(kUserMessage);
  fake.QueueMessage(kQuitMessage);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_TRUE(SameCalls(CallsWithLockNamesChecked(), Joined(Joined(Checks("new.exe, rename"),
                                                       Joined(Calls{"ClearReadOnly(new.exe)", "Flush(new.exe)"}, kKeep)),
                                                Joined(Calls{
                                                           "Peek", "Translate(1024)", "Dispatch(1024)",
                                                           "Peek", "Translate(18)", "Dispatch(18)",
                                                           "Peek",
                                                           R"(Rename(new.exe -> C:\Work\app.exe))",
                                                       },
                                                       kCloseAndStart))));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
  ASSERT_EQ(fake.started.size(), 1u);
}

// Staged elsewhere, it is copied beside the program through the handle held since the checks,
// and the copy flushed, before the wait; the staged file goes through that handle once the copy
// is in place.
TEST_F(UpdateSequenceTest, CopiesANewFileStagedElsewhereBesideTheProgramBeforeTheWait) {
  StageElsewhere(fake);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  const std::string staged = kElsewhere;
  const std::string copy = CopyMade();
  EXPECT_TRUE(SameCalls(
      CallsWithLockNamesChecked(),
      Joined(Joined(Joined(Checks(staged + ", copy"), Calls{
                                                          R"(FreeBytes(C:\Work\))",
                                                          std::string("Open(") + kCopy + ", leftover)",  // what a stopped run left
                                                          std::string("Create(") + kCopy + ")",
                                                          // named by its identity: a stopped run's copy proves itself
                                                          std::string("Rename(") + kCopy + " -> " + copy + ", not over a file)",
                                                          // gone with this process until ready
                                                          "DeleteOnClose(" + copy + ")",
                                                          "CopyData(" + staged + " -> " + copy + ")",
                                                          "Flush(" + copy + ")",
                                                      }),
                    Joined(kKeep, Calls{"KeepOnClose(" + copy + ")", "Peek", "Rename(" + copy + R"( -> C:\Work\app.exe))"})),
             Joined(Joined(Joined(Calls{"Close(app.exe)"}, kHold), kStart), Joined(Calls{
                                                                                       "ClearReadOnly(" + staged + ")",
                                                                                       "DeleteOnClose(" + staged + ")",
                                                                                       "Close(" + staged + ")",
                                                                                   },
                                                                                   kWatched)))));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
  EXPECT_EQ(fake.started.size(), 1u);
}

TEST_F(UpdateSequenceTest, WaitsThroughAQuitMessageWithAFullDrainBeforeEachAttempt) {
  fake.files["app.exe"].busyAttempts = 2;
  fake.afterRename = [this](const std::string&, bool renamed) {
    if (!renamed && Count(kRenameIntoPlace) == 1) {
      fake.QueueMessage(kQuitMessage);
      fake.QueueMessage(kUserMessage);
    }
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_TRUE(SameCalls(CallsFrom("Peek"), Joined(Calls{
                                   "Peek",
                                   kRenameIntoPlace,
                                   // The reason of the first failure is looked into once: access
                                   // denied, yet the file opens for deletion, so it is in use.
                                   "Attributes(app.exe)",
                                   "Open(app.exe, delete)", "Close(app.exe)",
                                   // No process runs it (a holder, here): tried again at once.
                                   "Processes(app.exe)",
                                   "Peek", "Translate(18)", "Dispatch(18)",
                                   "Peek", "Translate(1024)", "Dispatch(1024)",
                                   "Peek",
                                   kRenameIntoPlace,
                                   "Peek",
                                   kRenameIntoPlace,
                               },
                               kCloseAndStart)));
  EXPECT_EQ(fake.Content("app.exe"), kNew);
}

// A refusal that leaves the old program as it was starts it again, told why.
enum Restart : bool { kNothingStarted = false, kStartedAgain = true };

struct RefusalCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  ExitCode expected;
  int renameAttempts;
  Restart restart;
  // What a hand-over waiting for the verdict is told, for a refusal before the wait.
  uint32_t told;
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
     kExitCommandLineNotExact, 0, kNothingStarted, 582},
    {"a character with no look-alike either (both forms hold ?)",
     [](FakePlatform& f) {
       f.SetCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "?.exe")");
       f.SetUnicodeCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "?.exe")", true);
       f.AddFile("?.exe", {kOld});
     },
     kExitCommandLineNotExact, 0, kNothingStarted, 582},
    {"the exact command line spelled otherwise",
     [](FakePlatform& f) { f.SetUnicodeCommandLine(R"("C:\App\update-finisher.exe" "new.exe" "app.exe" x)", false); },
     kExitCommandLineNotExact, 0, kNothingStarted, 582},
    {"the command line cannot be converted", [](FakePlatform& f) { f.FailCalls(Operation::kConvertCommandLine, 1); },
     kExitCommandLineNotExact, 0, kNothingStarted, 582},
    {"an empty command line that cannot be converted",
     [](FakePlatform& f) {
       f.SetCommandLine("");
       f.FailCalls(Operation::kConvertCommandLine, 1);
     },
     kExitCommandLineNotExact, 0, kNothingStarted, 582},
    {"the conversion fails the second time", [](FakePlatform& f) { f.FailCalls(Operation::kConvertCommandLine, 2); },
     kExitCommandLineNotExact, 0, kNothingStarted, 582},
    {"not two parameters", [](FakePlatform& f) { f.SetCommandLine(R"("C:\App\update-finisher.exe" "app.exe")"); },
     kExitWrongParameterCount, 0, kNothingStarted, 87},
    {"the lock cannot be had", [](FakePlatform& f) { f.FailCalls(Operation::kTakeLock, 1, 2); }, kExitAnotherFinisher, 0,
     kNothingStarted, 329},
    {"restart arguments that convert to no command line",
     [](FakePlatform& f) {
       f.restartArguments = "--restore";
       f.restartLineUnconvertible = true;
     },
     kExitCommandLineNotExact, 0, kNothingStarted, 160},
    // Each path query asks for the size, then the bytes; the long form's two come first.
    {"the target's full path cannot be had", [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 3); },
     kExitAnotherFinisher, 0, kNothingStarted, 329},
    {"the target's full path fails when it is stored", [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 4); },
     kExitAnotherFinisher, 0, kNothingStarted, 329},
    // Nothing to hand over: a stopped run may have put it in place already. The program is started.
    {"new file missing", [](FakePlatform& f) { f.files.erase("new.exe"); }, kExitNothingToHandOver, 0, kStartedAgain, 110},
    {"new file's folder missing",
     [](FakePlatform& f) {
       f.files.erase("new.exe");
       f.FailCalls(Operation::kOpenFile, 6, 1, platform::kErrorPathNotFound);  // after the target's and its folder's
     },
     kExitNothingToHandOver, 0, kStartedAgain, 110},
    {"new file a directory", [](FakePlatform& f) { f.files["new.exe"].directory = true; }, kExitNewFileUnusable, 0, kStartedAgain, 110},
    {"new file unreadable", [](FakePlatform& f) { f.files["new.exe"].unreadable = true; }, kExitNewFileUnusable, 0, kStartedAgain, 110},
    {"new file empty", [](FakePlatform& f) { f.files["new.exe"].content = ""; }, kExitNewFileUnusable, 0, kStartedAgain, 193},
    {"new file MZ alone", [](FakePlatform& f) { f.files["new.exe"].content = "MZ"; }, kExitNewFileUnusable, 0, kStartedAgain, 193},
    {"new file no program", [](FakePlatform& f) { f.files["new.exe"].content = "<html>Not Found</html>"; },
     kExitNewFileUnusable, 0, kStartedAgain, 193},
    {"new file a download cut short",
     [](FakePlatform& f) { f.files["new.exe"].content = kNew.substr(0, whole_program::kSize / 2); },
     kExitNewFileUnusable, 0, kStartedAgain, 193},
    {"new file a library",
     [](FakePlatform& f) { whole_program::Put16(f.files["new.exe"].content, whole_program::kCharacteristics, 0x2022); },
     kExitNewFileUnusable, 0, kStartedAgain, 193},
    {"new file's headers cannot be read", [](FakePlatform& f) { f.FailCalls(Operation::kReadFile, 1); },
     kExitNewFileUnusable, 0, kStartedAgain, 193},
    // A failed call may leave its answer half written: what it says of the file is not taken.
    {"new file's size cannot be read", [](FakePlatform& f) { f.FailCalls(Operation::kDescribeFile, 2); },
     kExitNewFileUnusable, 0, kStartedAgain, 110},
    {"same file by spelling", [](FakePlatform& f) { f.fullPaths["new.exe"] = R"(C:\Work\app.exe)"; }, kExitSameFile, 0, kStartedAgain, 1059},
    {"same file in other case", [](FakePlatform& f) { f.fullPaths["new.exe"] = R"(c:\wORK\APP.exe)"; }, kExitSameFile,
     0, kStartedAgain, 1059},
    {"same file by identity",
     [](FakePlatform& f) {
       f.files.erase("app.exe");
       f.AddHardLink("new.exe", "app.exe");
     },
     kExitSameFile, 0, kStartedAgain, 1059},
    {"same identity, only the volume known", [](FakePlatform& f) { SetIdentities(f, {7, 0, 0}); }, kExitSameFile, 0, kStartedAgain, 1059},
    {"same identity, only the index's high part known", [](FakePlatform& f) { SetIdentities(f, {0, 7, 0}); },
     kExitSameFile, 0, kStartedAgain, 1059},
    {"same identity, only the index's low part known", [](FakePlatform& f) { SetIdentities(f, {0, 0, 7}); },
     kExitSameFile, 0, kStartedAgain, 1059},
    {"the finisher's own file as the new file", [](FakePlatform& f) { NameTheFinisherAs(f, "new.exe"); }, kExitSameFile,
     0, kStartedAgain, 170},
    {"the finisher's own file as the target", [](FakePlatform& f) { NameTheFinisherAs(f, "app.exe"); }, kExitSameFile,
     0, kNothingStarted, 170},
    // A copy beside the program needs room for itself: the old program stays until the rename.
    {"no room for a copy beside the program",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.freeBytes = kNew.size() - 1;
     },
     kExitNoRoom, 0, kStartedAgain, 112},
    {"no room beside the program, however large the program is",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.files["app.exe"].content += std::string(10000, 'x');
       f.freeBytes = kNew.size() - 1;
     },
     kExitNoRoom, 0, kStartedAgain, 112},
    {"a signed program, another publisher's file",
     [](FakePlatform& f) {
       f.files["app.exe"].content = SignedProgram("version 1", "CN=Example");
       f.files["new.exe"].content = SignedProgram("version 2", "CN=Other");
     },
     kExitOtherPublisher, 0, kStartedAgain, 577},
    // A name of the user's where the copy is made is left alone: no copy can be made.
    {"a user's file where the copy is made",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.AddFile(kCopy, {"the user's own notes"});
     },
     kExitNotReadied, 0, kStartedAgain, 82},
    // Made, but it cannot be kept once ready: no rename may move it into the program's place.
    {"a copy that cannot be kept",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.FailCalls(Operation::kKeepOnClose, 1);
     },
     kExitNotReadied, 1, kStartedAgain, 82},
    {"target missing", [](FakePlatform& f) { f.files.erase("app.exe"); }, kExitWaitGivenUp, 0, kNothingStarted, 740},
    {"target a directory", [](FakePlatform& f) { f.files["app.exe"].directory = true; }, kExitWaitGivenUp, 0, kNothingStarted, 740},
    // Windows refuses to replace a read-only file: the program comes back as it was, told why.
    {"target read-only", [](FakePlatform& f) { f.files["app.exe"].readOnly = true; }, kExitProgramReadOnly, 0, kStartedAgain, 6009},
    {"target read-only, with the copy staged elsewhere",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.files["app.exe"].readOnly = true;
     },
     kExitProgramReadOnly, 0, kStartedAgain, 6009},
    // The rename goes into the folder held since the checks: one that does not open takes none,
    // and neither does a program whose full path is too long for the ANSI calls.
    {"the target's folder does not open", [](FakePlatform& f) { f.missingFolders.insert(R"(C:\Work\)"); },
     kExitWaitGivenUp, 0, kNothingStarted, 740},
    {"the target's full path too long for the ANSI calls",
     [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 1, 1000, platform::kErrorFilenameTooLong); },
     kExitWaitGivenUp, 0, kNothingStarted, 740},
    {"no right to replace the target", [](FakePlatform& f) { f.files["app.exe"].noDeleteRight = true; },
     kExitWaitGivenUp, 0, kNothingStarted, 740},
    {"target missing, with the copy staged elsewhere",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.files.erase("app.exe");
     },
     kExitWaitGivenUp, 0, kNothingStarted, 740},
    {"target's path not found when it is replaced",
     [](FakePlatform& f) { f.FailCalls(Operation::kRename, 1, 1, platform::kErrorPathNotFound); }, kExitWaitGivenUp,
     1, kNothingStarted, 0},
    {"target's name invalid when it is replaced",
     [](FakePlatform& f) { f.FailCalls(Operation::kRename, 1, 1, platform::kErrorInvalidName); }, kExitWaitGivenUp, 1, kNothingStarted, 0},
    {"target's path too long when it is replaced, after a copy was made and named",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.FailCalls(Operation::kRename, 2, 1, platform::kErrorFilenameTooLong);
     },
     kExitWaitGivenUp, 2, kNothingStarted, 0},
    {"target's path too long to read attributes after a failed replacement",
     [](FakePlatform& f) {
       f.FailCalls(Operation::kRename, 1, 1, platform::kErrorSharingViolation);
       f.FailCalls(Operation::kFileAttributes, 2, 1, platform::kErrorFilenameTooLong);
     },
     kExitWaitGivenUp, 1, kNothingStarted, 0},
    {"no right to replace the target, seen once it is refused",
     [](FakePlatform& f) {
       f.FailCalls(Operation::kRename, 1, 1, platform::kErrorAccessDenied);
       f.openRefusal = [deletionOpens = 0](const std::string&, platform::OpenFor purpose) mutable -> uint32_t {
         const bool afterTheFirst = purpose == platform::OpenFor::kDeletion && ++deletionOpens >= 2;
         return afterTheFirst ? platform::kErrorAccessDenied : 0;
       };
     },
     kExitWaitGivenUp, 1, kNothingStarted, 0},
    // A relative path that names the file, but whose full path is too long: the calls that take
    // full paths (the rename) could never reach it.
    {"a relative target path whose full path is too long for the ANSI calls",
     [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 1, 100, platform::kErrorFilenameTooLong); },
     kExitWaitGivenUp, 0, kNothingStarted, 740},
    {"target's path too long for any ANSI call",
     [](FakePlatform& f) {
       // No lock is needed where nothing can reach: it goes on to the look at the target, which refuses.
       f.FailCalls(Operation::kFullPathName, 1, 100, platform::kErrorFilenameTooLong);
       f.openRefusal = [](const std::string& path, platform::OpenFor) {
         return path == "app.exe" ? platform::kErrorFilenameTooLong : 0;
       };
       f.FailCalls(Operation::kFileAttributes, 1, 100, platform::kErrorFilenameTooLong);
     },
     kExitWaitGivenUp, 0, kNothingStarted, 740},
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

TEST_P(RefusalTest, EndsQuicklyLeavingBothFilesAsTheyWereStartingTheOldVersionAgainWhereItCan) {
  GetParam().arrange(fake);
  const auto before = FileContents();

  EXPECT_EQ(RunUpdateSequence(), GetParam().expected);

  EXPECT_EQ(FileContents(), before) << "every file as it was, and no copy left beside the program";
  EXPECT_EQ(fake.CallCount(Operation::kRename), GetParam().renameAttempts);
  if (GetParam().restart) {
    ASSERT_EQ(fake.started.size(), 1u) << "the old version is not started again";
    EXPECT_EQ(fake.started[0].application, "app.exe");
    EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(GetParam().expected)) << "told why";
  } else {
    EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
  }
  EXPECT_EQ(fake.OpenFiles(), 0u) << "the new file is let go";
  EXPECT_EQ(fake.now, 0u) << "no time spent waiting";
}

// The hand-over that waits for the verdict is told "ready" only once everything before the wait
// is done: the copy of a file staged elsewhere made, whole, on the disk and kept, the old version's
// second name there, the start made ready. From then on nothing is left but the wait, whose first
// attempt renames. Told once, and only when it listens.
TEST(ReadyTest, TheHandOverIsToldReadyOnlyOnceAllBeforeTheWaitIsDone) {
  for (const bool elsewhere : {false, true}) {
    for (const bool listens : {true, false}) {
      SCOPED_TRACE(std::string(elsewhere ? "staged elsewhere" : "staged beside") + (listens ? "" : ", started by hand"));
      FakePlatform fake;
      ArrangeUpdateStaged(fake, elsewhere);
      fake.callerListens = listens;
      std::map<std::string, FakeFile> atReady;
      fake.afterEveryCall = [&fake, &atReady] {
        if (fake.calls.back() == "TellCaller(0)") atReady = fake.files;
      };

      EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

      EXPECT_EQ(fake.toldCaller, listens ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
      if (!listens) continue;
      EXPECT_EQ(atReady.count(kKept), 1u) << "the old version's second name";
      const std::string copy = CopyMade();
      if (elsewhere) {
        ASSERT_EQ(atReady.count(copy), 1u);
        EXPECT_EQ(atReady.at(copy).content, kNew) << "the copy, whole";
      }
      const auto told = std::find(fake.calls.begin(), fake.calls.end(), "TellCaller(0)");
      ASSERT_NE(told, fake.calls.end());
      EXPECT_NE(std::find(fake.calls.begin(), told, "PrepareStart(0)"), told) << "the start made ready before";
      if (elsewhere) {
        EXPECT_NE(std::find(fake.calls.begin(), told, "Flush(" + copy + ")"), told);
        EXPECT_NE(std::find(fake.calls.begin(), told, "KeepOnClose(" + copy + ")"), told) << "the copy kept before";
      }
      // Its caller opened just before, its end waited for, then the rename.
      EXPECT_EQ(*(told - 1), "OpenCaller");
      const Calls rest(told + 1, told + 4);
      const Calls expected = elsewhere ? Calls{"WaitForProcesses(1, 60000)", "Peek", "Rename(" + copy + R"( -> C:\Work\app.exe))"}
                                       : Calls{"WaitForProcesses(1, 60000)", "Peek", kRenameIntoPlace};
      EXPECT_EQ(rest, expected);
    }
  }
}

// The verdict is one decision: a hand-over that gave up waiting (its bound passed) as "ready" was to
// be told has decided first. What was made beside the program goes, nothing is renamed, nothing
// started, and the finisher ends with a code of its own; the hand-over ends it anyway.
TEST(ReadyTest, AHandOverThatGaveUpFirstIsToldNothingAndNothingIsLeft) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "staged elsewhere" : "staged beside");
    FakePlatform fake;
    const std::string staged = ArrangeUpdateStaged(fake, elsewhere);
    fake.callerListens = true;
    fake.callerGaveUp = true;
    std::map<std::string, std::string> before;
    for (const auto& [path, file] : fake.files) before[path] = file.content;

    EXPECT_EQ(RunUpdateSequence(), kExitHandOverGaveUp);

    std::map<std::string, std::string> after;
    for (const auto& [path, file] : fake.files) after[path] = file.content;
    EXPECT_EQ(after, before) << "the copy and the second name go";
    EXPECT_TRUE(fake.toldCaller.empty());
    EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "Peek"), 0) << "no wait";
    EXPECT_EQ(fake.OpenFiles(), 0u);
  }
}

// The same refusals while the hand-over that started the finisher waits for its verdict: it is
// told why, with the code update_finisher.h documents, and its program runs on; nothing is
// started. A refusal of the wait comes after the verdict (ready, 0): its program has ended by
// then, and the plain route's rules hold.
TEST_P(RefusalTest, TellsAWaitingHandOverWhyAndStartsNothing) {
  GetParam().arrange(fake);
  fake.callerListens = true;
  const auto before = FileContents();

  EXPECT_EQ(RunUpdateSequence(), GetParam().expected);

  EXPECT_EQ(fake.toldCaller, std::vector<uint32_t>{GetParam().told});
  EXPECT_EQ(FileContents(), before) << "every file as it was";
  EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
  EXPECT_EQ(fake.CallCount(Operation::kRename), GetParam().renameAttempts);
  EXPECT_EQ(fake.OpenFiles(), 0u);
  EXPECT_EQ(fake.now, 0u) << "no time spent waiting";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return TestName(info.param.name); });

// What looks like a reason to refuse, but is none.
struct GoAheadCase {
  const char* name;
  std::function<void(FakePlatform&)> arrange;
  int copies = -1;  // copies of the new file made beside the program; -1: not looked at
};

const GoAheadCase kGoAheadCases[] = {
    {"both identities unknown (all zero)", [](FakePlatform& f) { SetIdentities(f, {0, 0, 0}); }},
    {"the target's identity unknown", [](FakePlatform& f) { f.FailCalls(Operation::kDescribeFile, 1); }},
    {"room for a copy beside the program, and not a byte more",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.freeBytes = kNew.size();
     }},
    {"no room at all, but staged beside the program: nothing is copied",
     [](FakePlatform& f) { f.freeBytes = 0; }},
    {"free space unknown",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.FailCalls(Operation::kFreeBytes, 1);
     }},
    {"the folders cannot be compared: the new file is copied instead",
     [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 5); }, 1},  // the long form's and the lock's first
    {"staged beside the program: renamed into its place, no copy", nullptr, 0},
    {"the new file's full path unknown when the two are told apart",
     [](FakePlatform& f) { f.FailCalls(Operation::kFullPathName, 9); }},
    // Some virtual disks answer no final path: the lock is named after the full path.
    {"the folder's final path cannot be had",
     [](FakePlatform& f) { f.FailCalls(Operation::kFinalPathName, 1, 100, kErrorInvalidFunction); }},
    {"the folder's final path fails when it is stored",
     [](FakePlatform& f) { f.FailCalls(Operation::kFinalPathName, 2, 1, kErrorInvalidFunction); }},
    {"the target's long form unknown", [](FakePlatform& f) { f.FailCalls(Operation::kLongPathName, 1); }},
    {"the finisher's own identity unknown",
     [](FakePlatform& f) {
       f.AddFile(kFinisher, {WholeProgram("finisher")});
       f.FailCalls(Operation::kDescribeFile, 3);  // the new file's and the target's first
     }},
    {"a new file that cannot be written is copied instead",
     [](FakePlatform& f) {
       f.openRefusal = [](const std::string& path, platform::OpenFor purpose) -> uint32_t {
         return path == "new.exe" && purpose == platform::OpenFor::kHoldingToRename ? platform::kErrorAccessDenied : 0;
       };
     }},
    {"a sharing violation, then access denied while the target is in use",
     [](FakePlatform& f) {
       f.files["app.exe"].busyAttempts = 3;
       f.FailCalls(Operation::kRename, 1, 1, platform::kErrorSharingViolation);
     }},
    // A copy a stopped run was making, held a moment by a scanner.
    {"a leftover copy that will not go at once",
     [](FakePlatform& f) {
       StageElsewhere(f);
       f.AddFile(kCopy, {kNew.substr(0, 1000)});
       f.openRefusal = [refusals = 2](const std::string& path, platform::OpenFor) mutable -> uint32_t {
         return path == kCopy && refusals-- > 0 ? platform::kErrorSharingViolation : 0;
       };
     }},
    {"a leftover copy, whole", [](FakePlatform& f) {
       StageElsewhere(f);
       f.AddFile(kCopy, {kNew});
     }},
    {"a leftover copy, empty", [](FakePlatform& f) {
       StageElsewhere(f);
       f.AddFile(kCopy, {""});
     }},
};

std::ostream& operator<<(std::ostream& out, const GoAheadCase& c) { return out << c.name; }

class GoAheadTest : public UpdateSequenceTest, public ::testing::WithParamInterface<GoAheadCase> {};

TEST_P(GoAheadTest, Updates) {
  if (GetParam().arrange) GetParam().arrange(fake);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  Contents contents = FileContents();
  contents.erase(kFinisher);
  EXPECT_EQ(contents, (Contents{{"app.exe", kNew}})) << "the program alone, new, and no copy left";
  EXPECT_EQ(fake.started.size(), 1u);
  if (GetParam().copies >= 0) {
    EXPECT_EQ(fake.CallCount(Operation::kCopyData), GetParam().copies);
  }
}

INSTANTIATE_TEST_SUITE_P(GoAhead, GoAheadTest, ::testing::ValuesIn(kGoAheadCases),
                         [](const ::testing::TestParamInfo<GoAheadCase>& info) { return TestName(info.param.name); });

// A signed program is replaced only by a file its publisher signed, with a signature that holds;
// an unsigned one by any whole program. What Windows makes of a signature's chain and time is the
// platform's answer; the sequence adds no rule of its own to it.
TEST(PublisherTest, ASignedProgramIsReplacedOnlyByItsPublishersFile) {
  const std::string kA = "CN=Example Publisher, O=Example Publisher";
  const std::string kB = "CN=Other Publisher, O=Other Publisher";
  std::string otherType = SignedProgram("version 1", kA);
  whole_program::Put16(otherType, whole_program::kSize + sizeof("version 1") - 1 + 6, 1);  // an X.509 entry
  struct Case {
    const char* name;
    std::string program;
    std::string staged;
    Trust trust;
    ExitCode expected;
  } cases[] = {
      {"unsigned by unsigned", kOld, kNew, Trust::kHolds, kExitUpdated},
      {"unsigned by signed", kOld, SignedProgram("version 2", kB), Trust::kHolds, kExitUpdated},
      {"signed by the same publisher", SignedProgram("version 1", kA), SignedProgram("version 2", kA), Trust::kHolds,
       kExitUpdated},
      {"signed, by a signature made before its certificate expired, as a time stamp proves",
       SignedProgram("version 1", kA), SignedProgram("version 2", kA), Trust::kExpiredTimeStamped, kExitUpdated},
      {"signed by another publisher", SignedProgram("version 1", kA), SignedProgram("version 2", kB), Trust::kHolds,
       kExitOtherPublisher},
      {"signed by an unsigned file", SignedProgram("version 1", kA), kNew, Trust::kHolds, kExitOtherPublisher},
      {"signed, by its publisher's name on a file changed after signing", SignedProgram("version 1", kA),
       SignedProgram("version 2", kA), Trust::kBadDigest, kExitOtherPublisher},
      {"signed, by its publisher's name from an authority nobody trusts", SignedProgram("version 1", kA),
       SignedProgram("version 2", kA), Trust::kUntrustedRoot, kExitOtherPublisher},
      {"signed, by its publisher's name with an expired certificate and no time stamp", SignedProgram("version 1", kA),
       SignedProgram("version 2", kA), Trust::kExpired, kExitOtherPublisher},
      {"signed, by a signature cut short: no whole program first", SignedProgram("version 1", kA),
       SignedProgram("version 2", kA).substr(0, SignedProgram("version 2", kA).size() - 4), Trust::kHolds,
       kExitNewFileUnusable},
      {"signed with a signature that cannot be read", whole_program::Signed(kOld, "").replace(kOld.size() + 8, 6, "garble"),
       SignedProgram("version 2", kA), Trust::kHolds, kExitOtherPublisher},
      {"signed with a signature that cannot be read, by another such",
       whole_program::Signed(kOld, "").replace(kOld.size() + 8, 6, "garble"),
       whole_program::Signed(kNew, "").replace(kNew.size() + 8, 6, "garble"), Trust::kHolds, kExitOtherPublisher},
      // The signature's entry runs past the certificate table: what lies after the table is not
      // the signature, whatever it reads as.
      {"signed with a certificate entry longer than its table",
       whole_program::SignedWithEntry(whole_program::Bytes("version 1"), kA, 100, 99), SignedProgram("version 2", kA),
       Trust::kHolds, kExitOtherPublisher},
      // Signatures take a few KiB; one of 1 MiB is the most that is read.
      {"signed with an entry of 1 MiB, by one of 1 MiB", whole_program::SignedWithEntry(kOld, kA, 1u << 20),
       whole_program::SignedWithEntry(kNew, kA, 1u << 20), Trust::kHolds, kExitUpdated},
      {"signed with an entry a byte over 1 MiB", whole_program::SignedWithEntry(kOld, kA, (1u << 20) + 1),
       SignedProgram("version 2", kA), Trust::kHolds, kExitOtherPublisher},
      {"signed with a certificate entry of another kind", otherType, SignedProgram("version 2", kA), Trust::kHolds,
       kExitOtherPublisher},
  };
  // A volume that answers no final path (some virtual disks) gives the same verdicts: the new
  // file is read through its handle, and goes by the path it was given.
  for (const Case& c : cases) {
    for (const bool elsewhere : {false, true}) {
     for (const bool finalPaths : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (elsewhere ? ", staged elsewhere" : ", staged beside") +
                   (finalPaths ? "" : ", no final paths"));
      FakePlatform fake;
      const std::string staged = ArrangeUpdateStaged(fake, elsewhere);
      fake.files["app.exe"].content = c.program;
      fake.files[staged].content = c.staged;
      fake.files[staged].trust = c.trust;
      fake.files["app.exe"].busyAttempts = 1;
      fake.noFinalPaths = !finalPaths;

      EXPECT_EQ(RunUpdateSequence(), c.expected);

      if (c.expected == kExitUpdated) {
        EXPECT_EQ(fake.Content("app.exe"), c.staged);
        EXPECT_EQ(fake.started.size(), 1u);
      } else {
        EXPECT_EQ(fake.Content("app.exe"), c.program);
        EXPECT_EQ(fake.Content(staged), c.staged);
        EXPECT_EQ(fake.files.size(), 2u) << "nothing left beside the program";
        EXPECT_EQ(fake.CallCount(Operation::kRename), 0);
        ASSERT_EQ(fake.started.size(), 1u) << "the old version is started again";
        EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(c.expected));
      }
     }
    }
  }
}

// The program counts as unsigned only when it was read whole and carries no signature. A program
// that cannot be opened or read (held by another process with no sharing, locked, cut) counts as
// signed by someone no file can match, once a short retry has given a scanner's hold the time to
// pass: a signed program is never replaced by an unsigned file because it could not be read.
TEST(PublisherTest, FailsClosedWhenTheProgramCannotBeReadWhole) {
  const std::string kA = "CN=Example Publisher";
  const auto holdFor = [](int opens) {
    return [opens](const std::string& path, platform::OpenFor purpose) mutable -> uint32_t {
      return path == "app.exe" && purpose == platform::OpenFor::kReading && opens-- > 0 ? platform::kErrorSharingViolation
                                                                                         : 0;
    };
  };
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    ExitCode expected;
  } cases[] = {
      {"held by another process with no sharing", [&](FakePlatform& f) { f.openRefusal = holdFor(1 << 30); },
       kExitOtherPublisher},
      // Reads: the new file's head, the program's head, the program's certificate entry.
      {"its head locked", [](FakePlatform& f) { f.FailCalls(Operation::kReadFile, 2, 1 << 30, 33); },
       kExitOtherPublisher},
      {"its head read short", [](FakePlatform& f) { f.files["app.exe"].shortReads = true; }, kExitOtherPublisher},
      {"its certificate table unreadable", [](FakePlatform& f) { f.FailCalls(Operation::kReadFile, 3, 1 << 30); },
       kExitOtherPublisher},
      // Describes: the program checked, the new file, then the program at every look the retry
      // makes, and not at the look before the old version's start.
      {"its size unknown",
       [](FakePlatform& f) { f.FailCalls(Operation::kDescribeFile, 3, kProgramReadLimitMs / kRetryPauseMs + 1); },
       kExitOtherPublisher},
      {"held for a moment only", [&](FakePlatform& f) { f.openRefusal = holdFor(3); }, kExitUpdated},
  };
  for (const Case& c : cases) {
    for (const bool stagedSigned : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stagedSigned ? ", staged by the same publisher" : ", staged unsigned"));
      FakePlatform fake;
      ArrangeUpdateStaged(fake, /*elsewhere=*/false);
      fake.files["app.exe"].content = SignedProgram("version 1", kA);
      const std::string staged = stagedSigned ? SignedProgram("version 2", kA) : kNew;
      fake.files["new.exe"].content = staged;
      c.arrange(fake);

      const ExitCode expected = stagedSigned ? c.expected : kExitOtherPublisher;
      EXPECT_EQ(RunUpdateSequence(), expected);

      if (expected == kExitUpdated) {
        EXPECT_EQ(fake.Content("app.exe"), staged);
      } else {
        EXPECT_EQ(fake.Content("app.exe"), SignedProgram("version 1", kA)) << "touched";
        EXPECT_EQ(fake.Content("new.exe"), staged);
        EXPECT_EQ(fake.CallCount(Operation::kRename), 0);
        EXPECT_LE(fake.now, kProgramReadLimitMs + kRetryPauseMs) << "retried within its bound";
        ASSERT_EQ(fake.started.size(), 1u) << "the old version is started again";
        EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitOtherPublisher));
      }
    }
  }
}

// The copy's name: never the program's own, never longer, a double-byte character replaced
// whole, the program's folder never touched.
TEST(NameBesideTest, TheCopyReplacesTheLastCharacter) {
  struct Case {
    std::string program;
    std::string copy;  // empty: none
  } cases[] = {
      {R"(C:\App\app.exe)", R"(C:\App\app.ex~)"},
      {R"(C:\App\app~)", R"(C:\App\app+)"},
      {R"(C:\App.dir\abc)", R"(C:\App.dir\ab~)"},
      {"C:\\App\\\x82\xA0", "C:\\App\\~"},
      {"C:\\App\\\x82\xA0\x82\xA0", "C:\\App\\\x82\xA0~"},
      {"a", "~"},
      {R"(C:\App\)", ""},
  };
  FakePlatform fake;
  fake.UseDoubleByteCodePage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ParameterText name;
    CopyNameBeside(c.program.c_str(), name);
    EXPECT_EQ(std::string(name.CString()), c.copy);
    EXPECT_EQ(name.Length(), static_cast<int32_t>(c.copy.size()));
  }
}

// In UTF-8 a character of two, three or four bytes is replaced whole, so that the name stays
// UTF-8 that converts to Unicode exactly.
TEST(NameBesideTest, TheCopyReplacesAUtf8CharacterWhole) {
  struct Case {
    std::string program;
    std::string copy;
  } cases[] = {
      {"C:\\\xCE\x95\\\xE7\xA8\x8B", "C:\\\xCE\x95\\~"},                // Ε\程
      {"C:\\App\\a\xCE\xB1", "C:\\App\\a~"},                                // aα
      {"C:\\App\\app\xF0\x9F\x98\x80", "C:\\App\\app~"},                     // app😀
      {"C:\\\xE6\x97\xA5\\app.exe", "C:\\\xE6\x97\xA5\\app.ex~"},          // 日\app.exe
  };
  FakePlatform fake;
  fake.UseUtf8CodePage();
  for (const Case& c : cases) {
    ParameterText name;
    CopyNameBeside(c.program.c_str(), name);
    EXPECT_EQ(std::string(name.CString()), c.copy);
  }
}

// The kept name carries eight hexadecimal digits drawn from the file's whole identity (32-bit
// FNV-1a of its twelve bytes): each part of the identity changes them. An identity that is not
// known proves nothing, and gives no name.
TEST(NameBesideTest, TheKeptNameCarriesTheFilesIdentity) {
  struct Case {
    const char* program;
    platform::FileIdentity identity;
    std::string kept;  // empty: none
  } cases[] = {
      {"app.exe", {0x1234, 0, 1}, "app.exe.~uf8be0a36a"},
      {"app.exe", {0x1234, 0, 2}, "app.exe.~uf3bb46459"},
      {"app.exe", {1, 2, 3}, "app.exe.~uf794671b5"},
      {"app.exe", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, "app.exe.~ufef9d49c9"},
      {"a", {0x1234, 0, 1}, "a.~uf8be0a36a"},
      {"\x82\xA0.exe", {0x1234, 0, 1}, "\x82\xA0.exe.~uf8be0a36a"},
      {"app.exe", {0, 0, 0}, ""},
  };
  FakePlatform fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    ParameterText name;
    KeptName(c.program, c.identity, name);
    EXPECT_EQ(std::string(name.CString()), c.kept);
    EXPECT_EQ(name.Length(), static_cast<int32_t>(c.kept.size()));
  }
}

// A folder link in the program's path pointed at another folder while the old version ends: the
// update lands in the folder that was checked, and the program the path names now is neither
// touched nor started, after the swap or after a refusal.
TEST(FolderLinkTest, TheUpdateLandsInTheFolderCheckedAndNothingElseStarts) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "after a refusal" : "after the swap");
    FakePlatform fake;
    fake.SetModulePath(kFinisher);
    fake.SetCommandLine(R"("C:\App\update-finisher.exe" "C:\Download\new.exe" "C:\Link\app.exe")");
    fake.AddFile(R"(C:\Download\new.exe)", {refused ? kNew.substr(0, 100) : kNew});
    fake.AddFile(R"(C:\Real\app.exe)", {kOld});
    fake.AddFile(R"(C:\Other\app.exe)", {WholeProgram("another program")});
    fake.files[R"(C:\Real\app.exe)"].busyAttempts = 1;  // the old version ends after a look
    fake.folderLinks[R"(C:\Link\)"] = R"(C:\Real\)";
    fake.afterEveryCall = [&fake] {
      const std::string& call = fake.calls.back();
      if (call.rfind("Rename(", 0) == 0 || call.rfind("Processes(", 0) == 0) fake.folderLinks[R"(C:\Link\)"] = R"(C:\Other\)";
    };

    EXPECT_EQ(RunUpdateSequence(), refused ? kExitNewFileUnusable : kExitLaunchFailed);

    EXPECT_EQ(fake.Content(R"(C:\Real\app.exe)"), refused ? kOld : kNew);
    EXPECT_EQ(fake.Content(R"(C:\Other\app.exe)"), WholeProgram("another program"));
    EXPECT_EQ(fake.started.size(), 0u) << "another folder's program was started";
  }
}

// The wait for the old version uses no processor time where its end can be waited for: the
// finisher sleeps until the process that heard "ready", and every process that runs the program,
// has ended, and tries at once. What holds the file without running it gets attempts at a pace
// that sees its release within a few milliseconds.
TEST(WaitTest, PutsTheNewVersionInPlaceAsTheOldOneLetsGoWithoutTryingMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    uint64_t released;  // when nothing holds the program's file any more
    int mostLooks;      // for the processes that run it
  } cases[] = {
      {"by hand, the old version ends at 5 s", [](FakePlatform& f) { f.files["app.exe"].runningUntil = {5000}; }, 5000, 2},
      {"by hand, two instances end at 2 s and 4 s",
       [](FakePlatform& f) { f.files["app.exe"].runningUntil = {4000, 2000}; }, 4000, 2},
      {"handed over, the caller ends at 5 s",
       [](FakePlatform& f) {
         f.callerListens = true;
         f.callerEndsAfterMs = 5000;
         f.files["app.exe"].runningUntil = {5000};
       },
       5000, 0},
      {"handed over, another instance outlives the caller by 2 s",
       [](FakePlatform& f) {
         f.callerListens = true;
         f.callerEndsAfterMs = 2000;
         f.files["app.exe"].runningUntil = {2000, 4000};
       },
       4000, 2},
      {"a scanner holds it 300 ms past the old version's end",
       [](FakePlatform& f) {
         f.files["app.exe"].runningUntil = {2000};
         f.files["app.exe"].heldUntil = 2300;
       },
       2300, 2},
      {"the processes cannot be looked at (another user's), released at 3 s",
       [](FakePlatform& f) {
         f.FailCalls(Operation::kProgramsRunning, 1, 1000);
         f.files["app.exe"].heldUntil = 3000;
       },
       3000, 1 + 3000 / kLookAgainMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    c.arrange(fake);
    const std::vector<uint64_t> running = fake.files["app.exe"].runningUntil;
    const uint64_t lastEnd = running.empty() ? 0 : *std::max_element(running.begin(), running.end());
    int attemptsWhileRunning = 0;
    uint64_t renamedAt = 0;
    fake.afterRename = [&](const std::string& path, bool renamed) {
      if (path != R"(C:\Work\app.exe)") return;
      if (renamed) renamedAt = fake.now;
      attemptsWhileRunning += fake.now < lastEnd;
      fake.now += 1;  // an attempt takes its time
    };

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    EXPECT_GE(renamedAt, c.released);
    EXPECT_LE(renamedAt, c.released + kPaceMs) << "slept past the release";
    // By hand, the first attempt shows that the program still runs; through a hand-over, not even that.
    EXPECT_LE(attemptsWhileRunning, fake.callerListens ? 0 : 1) << "tried while a process ran the program";
    EXPECT_LE(fake.CallCount(Operation::kProgramsRunning), c.mostLooks + 1) << "looked for the processes too often";
    EXPECT_EQ(fake.Content("app.exe"), kNew);
  }
}

// A program that never ends, through a hand-over: past the bound since "ready" the update ends with
// its own code, nothing put in place and nothing started beside the running program; what was made
// is gone but the old version's second name, which the next hand-over removes.
TEST(WaitTest, AProgramThatNeverEndsGetsNoUpdateAndNoSecondInstanceWithinTheBound) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "staged elsewhere" : "staged beside");
    FakePlatform fake;
    ArrangeUpdateStaged(fake, elsewhere);
    fake.callerListens = true;
    fake.callerEndsAfterMs = UINT64_MAX;
    fake.files["app.exe"].runningUntil = {UINT64_MAX};
    uint64_t readyAt = UINT64_MAX;
    fake.afterEveryCall = [&] {
      if (fake.calls.back() == "TellCaller(0)") readyAt = fake.now;
    };

    EXPECT_EQ(RunUpdateSequence(), kExitWaitGivenUp);

    EXPECT_EQ(fake.toldCaller, std::vector<uint32_t>{0});
    EXPECT_EQ(fake.now, readyAt + kWaitLimitMs);
    EXPECT_EQ(fake.CallCount(Operation::kRename), elsewhere ? 1 : 0) << "only the copy's naming";
    EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
    EXPECT_EQ(fake.Content("app.exe"), kOld);
    for (const auto& [path, file] : fake.files) {
      EXPECT_TRUE(path == "app.exe" || path == kKept || file.content == kNew) << path << " left";
    }
  }
}

// Refused while the old version is still ending, the finisher waits for its process to end,
// using no processor time and handling its messages meanwhile, without touching its file, and
// starts it once it has ended: never beside a running one, nor when nothing can be told.
TEST(StartAgainTest, StartsTheOldVersionOnceItHasEndedAndOnlyThen) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    bool started;
  } cases[] = {
      {"ended at 2 s", [](FakePlatform& f) { f.files["app.exe"].runningUntil = {2000}; }, true},
      {"running past the bound", [](FakePlatform& f) { f.files["app.exe"].runningUntil = {UINT64_MAX}; }, false},
      {"the processes cannot be looked at: nothing can be told",
       [](FakePlatform& f) { f.FailCalls(Operation::kProgramsRunning, 1); }, false},
      // Windows opens no read-only file for writing, so its file cannot tell; its processes can.
      {"a read-only program, ended at 2 s",
       [](FakePlatform& f) {
         f.files["app.exe"].readOnly = true;
         f.files["app.exe"].runningUntil = {2000};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.files["new.exe"].content = kNew.substr(0, 100);  // a download cut short
    c.arrange(fake);
    int messages = 2;  // posted while it waits
    fake.afterEveryCall = [&fake, &messages] {
      if (fake.calls.back().rfind("WaitForProcesses", 0) == 0 && messages-- > 0) fake.QueueMessage(kUserMessage);
    };

    EXPECT_EQ(RunUpdateSequence(), kExitNewFileUnusable);

    EXPECT_EQ(fake.Content("app.exe"), kOld);
    EXPECT_EQ(fake.Content("new.exe"), kNew.substr(0, 100));
    if (c.started) {
      const auto from = std::find(fake.calls.rbegin(), fake.calls.rend(), "Close(new.exe)").base() - 1;
      const std::string told = std::to_string(fake.started.empty() ? 0 : fake.started[0].outcome);
      EXPECT_TRUE(SameCalls(Calls(from, fake.calls.end()),
                            Calls{
                                "Close(new.exe)",  // let go before anything else
                                "Peek",  // its queue made at once, and handled throughout
                                "Processes(app.exe)", "WaitForProcesses(1, 60000)",
                                "Peek", "Translate(1024)", "Dispatch(1024)", "Peek",
                                "WaitForProcesses(1, 60000)",
                                "Peek", "Translate(1024)", "Dispatch(1024)", "Peek",
                                "WaitForProcesses(1, 60000)",
                                "Peek",
                                "Processes(app.exe)",  // none since: it is started
                                "Open(app.exe, look)", "Close(app.exe)",  // still the file that was checked
                                "StartProgram(app.exe | \"app.exe\" | " + told + ")",
                                "LetGo(lock)", "HideFlag", R"(Close(C:\Work\))",
                            }));
      EXPECT_EQ(fake.now, 2000u) << "started at the old version's end, and not before";
    } else {
      EXPECT_EQ(fake.started.size(), 0u);
      EXPECT_LE(fake.now, kWaitLimitMs) << "waited past the bound";
    }
    EXPECT_EQ(fake.CallCount(Operation::kRename), 0);
  }
}

// A first finisher still at work holds the lock it took. Routes to the file open to it and meet
// through its final path; spellings that open nothing (a case the fake's file system takes as
// another name) meet through the full path. Not started by a version that finisher watches,
// the second ends at once.
TEST_F(UpdateSequenceTest, ASecondFinisherForTheSameTargetTouchesNothingWhateverTheRoute) {
  fake.files["app.exe"].busyAttempts = 1;
  ASSERT_EQ(RunUpdateSequence(), kExitUpdated);
  EXPECT_TRUE(fake.locks.empty()) << "the lock let go of at the end";
  fake.locks.insert(TakenLock());  // the first finisher, still at work

  fake.fullPaths[R"(.\app.exe)"] = R"(C:\Work\app.exe)";
  fake.longPaths[R"(C:\Work\APP~1.EXE)"] = R"(C:\Work\app.exe)";
  fake.finalPaths[R"(S:\)"] = R"(\\?\C:\Work)";
  fake.finalPaths[R"(C:\Link\)"] = R"(\\?\C:\Work)";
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
    fake.calls.clear();
    fake.SetCommandLine("f.exe new.exe \"" + target + "\"");
    EXPECT_EQ(RunUpdateSequence(), kExitNothingToHandOver);
    EXPECT_TRUE(fake.locks.empty()) << "the lock let go of at the end";
    return TakenLock();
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

// Routes to one file meet through its folder's final path and the file's long name, whether the
// file exists or not; and so do the forms a final path comes in.
TEST_F(LockNameTest, OneFileGivesOneLockWhateverRouteNamesItAndWhetherItExists) {
  const std::string kFile = R"(C:\App\application.exe)";
  fake.AddFile(kFile, {kOld});
  fake.finalPaths[kFile] = R"(\\?\C:\App\Application.exe)";  // the letter case stored on the disk
  fake.finalPaths[R"(C:\App\)"] = R"(\\?\C:\App)";
  fake.finalPaths[R"(C:\Junction\)"] = R"(\\?\C:\App)";
  fake.finalPaths[R"(S:\)"] = R"(\\?\C:\App)";
  fake.AddAlias(kFile, R"(C:\App\APPLIC~1.EXE)");
  fake.longPaths[R"(C:\App\APPLIC~1.EXE)"] = kFile;
  fake.AddAlias(kFile, R"(C:\Junction\application.exe)");
  fake.AddAlias(kFile, R"(S:\application.exe)");
  const std::string lock = LockName(kFile);
  for (const char* route : {R"(C:\App\APPLIC~1.EXE)", R"(C:\Junction\application.exe)", R"(S:\application.exe)",
                            R"(c:\app\APPLICATION.EXE)"}) {
    EXPECT_EQ(LockName(route), lock) << route;
  }
  // Its folder's final path in the plain form, as some systems answer: the same name.
  fake.finalPaths[R"(C:\App\)"] = R"(C:\App)";
  EXPECT_EQ(LockName(kFile), lock);
  // Missing, the file is named as it will be: the same name, by any route to its folder.
  fake.files.erase(kFile);
  EXPECT_EQ(LockName(kFile), lock);
  EXPECT_EQ(LockName(R"(S:\application.exe)"), lock);
  // A folder whose final path cannot be had is named by its full path: another name only where
  // that path is another route.
  fake.FailCalls(Operation::kFinalPathName, fake.CallCount(Operation::kFinalPathName) + 1, 100, kErrorInvalidFunction);
  EXPECT_EQ(LockName(kFile), lock);
  EXPECT_NE(LockName(R"(S:\application.exe)"), lock);
}

// A share's and a drive root's final paths, as the system answers them, name the folder their full
// paths name: \\?\UNC\server\share is \\server\share, and a root keeps its one backslash.
TEST_F(LockNameTest, AShareAndADrivesRootAreNamedAsTheirFullPaths) {
  const std::string lock = LockName(R"(C:\App\application.exe)");
  // On a share, \\?\UNC\server\share and \\server\share are one folder.
  const std::string kShared = R"(\\server\share\app.exe)";
  fake.finalPaths[R"(\\server\share\)"] = R"(\\?\UNC\server\share)";
  const std::string sharedLock = LockName(kShared);
  fake.missingFolders.insert(R"(\\server\share\)");
  EXPECT_EQ(LockName(kShared), sharedLock);
  EXPECT_NE(sharedLock, lock);
  // At a drive's root, the final path keeps its backslash.
  fake.finalPaths[R"(D:\)"] = R"(\\?\D:\)";
  const std::string rootLock = LockName(R"(D:\app.exe)");
  fake.missingFolders.insert(R"(D:\)");
  EXPECT_EQ(LockName(R"(D:\app.exe)"), rootLock);
  // And a final path that is neither: another folder's name, not a full path's.
  fake.missingFolders.clear();
  fake.finalPaths[R"(\\server\share\)"] = R"(\\?\UNC\server\other)";
  EXPECT_NE(LockName(kShared), sharedLock);
  fake.finalPaths[R"(D:\)"] = R"(\\?\E:\)";
  EXPECT_NE(LockName(R"(D:\app.exe)"), rootLock);
}

// Of the forms a folder's final path comes in, only \\?\ and \\?\UNC\ are prefixes; a root
// that is one backslash keeps no second one before the file's name.
TEST_F(LockNameTest, TakesOnlyTheSystemsPrefixesOffAFinalPath) {
  fake.finalPaths[R"(C:\A\)"] = R"(C:\App)";
  fake.finalPaths[R"(C:\B\)"] = R"(\\?XC:\App)";  // begins like the prefix, and is none
  EXPECT_NE(LockName(R"(C:\B\x.exe)"), LockName(R"(C:\A\x.exe)"));
  fake.finalPaths[R"(C:\C\)"] = R"(\\?\\)";  // the prefix, then a root of one backslash
  fake.missingFolders.insert(R"(\)");  // named by its full path, \x.exe
  EXPECT_EQ(LockName(R"(C:\C\x.exe)"), LockName(R"(\x.exe)"));
}

TEST_F(UpdateSequenceTest, GivesUpOnATargetHeldPastTheBoundAtTheBoundRemovingTheCopy) {
  StageElsewhere(fake);
  fake.files["app.exe"].busyAttempts = -1;
  fake.afterRename = [this](const std::string& path, bool) {
    if (path != R"(C:\Work\app.exe)") return;  // the copy's naming is no attempt
    fake.now += 1;
    // A scanner taking its turn changes the reason once; it is looked into once more.
    fake.files["app.exe"].busyError =
        fake.now < 30000 ? platform::kErrorAccessDenied : platform::kErrorSharingViolation;
  };

  EXPECT_EQ(RunUpdateSequence(), kExitWaitGivenUp);

  EXPECT_EQ(fake.now, 60000u) << "neither early nor late";
  EXPECT_EQ(Count("Attributes(app.exe)"), 3) << "before the copy, and once for each new reason";
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kOld}, {kElsewhere, kNew}})) << "the copy is gone again";
  // A reader held it, and no process runs the program: the old version comes back, told why.
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitWaitGivenUp));
}

// A program made read-only while the old version ends can never be replaced (Windows replaces no
// read-only file): the wait ends at once, every file as it was, and the old version is started
// again once it has ended, told why.
TEST_F(UpdateSequenceTest, AProgramMadeReadOnlyDuringTheWaitIsStartedAgainToldWhy) {
  fake.files["app.exe"].busyAttempts = 1;
  fake.afterRename = [this](const std::string&, bool) { fake.files["app.exe"].readOnly = true; };

  EXPECT_EQ(RunUpdateSequence(), kExitProgramReadOnly);

  EXPECT_EQ(Count(kRenameIntoPlace), 1);
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kOld}, {"new.exe", kNew}})) << "the kept name is gone again";
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitProgramReadOnly));
}

// Four threads posting without pause once kept the wait in its drain for minutes.
TEST_F(UpdateSequenceTest, AFloodOfMessagesNeitherEndsTheWaitEarlyNorKeepsItPastTheBound) {
  for (const bool oldVersionGone : {false, true}) {
    SCOPED_TRACE(oldVersionGone ? "the old version has gone" : "the old version stays");
    fake.now = 0;
    fake.locks.clear();
    fake.logCalls = false;
    fake.files["app.exe"].busyAttempts = oldVersionGone ? 0 : -1;
    fake.flood = true;  // a millisecond a message

    const ExitCode exitCode = RunUpdateSequence();

    fake.flood = false;
    EXPECT_GE(fake.now, kWaitLimitMs) << "a flood ended the wait early";
    // Then one more drain: before the watch of the new version's first start (which the flood
    // keeps to its bound), or before the last look at whether the old version still runs.
    const uint64_t watched = oldVersionGone ? kWatchLimitMs : 0;
    EXPECT_LE(fake.now, kWaitLimitMs + watched + 2 * kMessagesBetweenClockReads) << "the drain overran the bound";
    EXPECT_EQ(exitCode, oldVersionGone ? kExitUpdated : kExitWaitGivenUp);
    EXPECT_EQ(fake.Content("app.exe"), oldVersionGone ? kNew : kOld);
  }
}

TEST_F(UpdateSequenceTest, KeepsAnybodyFromRemovingOrWritingTheNewFileWhileWaiting) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "staged elsewhere" : "staged beside the program");
    const std::string staged = ArrangeUpdateStaged(fake, elsewhere);
    fake.files["app.exe"].busyAttempts = 3;
    bool removed = false;
    bool opened = false;
    fake.afterRename = [&](const std::string&, bool renamed) {
      if (renamed) return;
      removed = removed || fake.DeleteAsAnotherProcess(staged);
      if (const platform::FileHandle handle = platform::OpenFileAt(staged.c_str(), platform::OpenFor::kDeletion)) {
        opened = true;
        platform::CloseFile(handle);
      }
    };

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    EXPECT_FALSE(removed);
    EXPECT_FALSE(opened) << "opened for deletion while held";
    EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
  }
}

TEST_F(UpdateSequenceTest, RetriesACopyThatFailsForAMomentRemovingWhatItLeft) {
  StageElsewhere(fake);
  fake.copyFailuresLeavePartialFiles = true;
  fake.FailCalls(Operation::kCopyData, 1, 2, platform::kErrorDiskFull);
  const std::string staged = kElsewhere;
  const std::string copy = kCopy;
  // Each attempt's copy a file of its own, named by its identity.
  const auto attempt = [&](uint32_t index) {
    const std::string named = NamedByIdentity(index);
    return Calls{"Open(" + copy + ", leftover)", "Create(" + copy + ")", "Rename(" + copy + " -> " + named + ", not over a file)",
                 "DeleteOnClose(" + named + ")", "CopyData(" + staged + " -> " + named + ")"};
  };
  const auto failed = [](uint32_t index) {
    const std::string named = NamedByIdentity(index);
    return Calls{"DeleteOnClose(" + named + ")", "Close(" + named + ")", "Pause(100)"};
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  const Calls calls = CallsFrom("Open(" + copy + ", leftover)");
  ASSERT_GE(calls.size(), 22u);
  EXPECT_TRUE(SameCalls(Calls(calls.begin(), calls.begin() + 22),
                        Joined(Joined(Joined(Joined(attempt(4), failed(4)), attempt(5)), failed(5)),
                               Joined(attempt(6), {"Flush(" + NamedByIdentity(6) + ")"}))));
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
}

// A full disk, say, that stays full: the old program never stopped being the program.
TEST_F(UpdateSequenceTest, ACopyThatNeverWorksLeavesEverythingAsItWasAndStartsNothing) {
  StageElsewhere(fake);
  fake.files["app.exe"].runningUntil = {UINT64_MAX};  // still running: the copy comes first
  // Another program fills the disk right after the room was checked.
  uint64_t copiesGaveUpAt = 0;
  fake.afterEveryCall = [&] {
    if (fake.calls.empty()) return;
    if (fake.calls.back() == std::string("Open(") + kCopy + ", leftover)") fake.freeBytes = 100;
    if (fake.calls.back() == "Processes(app.exe)" && copiesGaveUpAt == 0) copiesGaveUpAt = fake.now;
  };

  EXPECT_EQ(RunUpdateSequence(), kExitNotReadied);

  EXPECT_EQ(copiesGaveUpAt, kCopyLimitMs);
  EXPECT_EQ(fake.CallCount(Operation::kCopyData), static_cast<int>(kCopyLimitMs / kRetryPauseMs) + 1);
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kOld}, {kElsewhere, kNew}})) << "no partial copy left";
  EXPECT_EQ(fake.freeBytes, 100u) << "what the copies took is given back";
  EXPECT_EQ(std::count_if(fake.calls.begin(), fake.calls.end(),
                          [](const std::string& call) { return call.find(R"( -> C:\Work\app.exe))") != std::string::npos; }),
            0)
      << "the wait never began";
  EXPECT_EQ(fake.now, kCopyLimitMs + kWaitLimitMs) << "the old version was waited for, within the bound";
  EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0) << "a second instance beside the running one";
}

TEST_F(UpdateSequenceTest, LeavesAWritableProgramAfterAReadOnlyNewFile) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "staged elsewhere" : "staged beside the program");
    const std::string staged = ArrangeUpdateStaged(fake, elsewhere);
    fake.files[staged].readOnly = true;

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}})) << "a read-only file opens for no rename: it is copied";
    EXPECT_FALSE(fake.files["app.exe"].readOnly);

    // And the next update of the program goes through.
    fake.locks.clear();
    fake.AddFile(staged, {WholeProgram("version 3")});
    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);
    EXPECT_EQ(FileContents(), (Contents{{"app.exe", WholeProgram("version 3")}}));
  }
}

// A scanner's hold on the fresh file, and the internal error Wine's process creation gives now and
// then, go in a moment: the start is tried again.
TEST_F(UpdateSequenceTest, RetriesAStartRefusedForAMoment) {
  fake.FailCalls(Operation::kStartProgram, 1, 2, platform::kErrorSharingViolation);
  fake.FailCalls(Operation::kStartProgram, 3, 1, platform::kErrorAccessDenied);
  fake.FailCalls(Operation::kStartProgram, 4, 1, platform::kErrorInternal);

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  const Calls kAttempt = kStart;
  const Calls kFailed = Joined(kAttempt, {"Pause(100)"});
  EXPECT_TRUE(SameCalls(CallsFrom(kRenameIntoPlace),
                        Joined(Joined(Joined(Calls{kRenameIntoPlace, "Close(app.exe)"}, kHold),
                                      Joined(Joined(kFailed, kFailed), Joined(kFailed, kFailed))),
                               Joined(kAttempt, kWatched))));
  EXPECT_EQ(fake.started.size(), 1u);
}

// A new version that cannot be started at all (after the retries a scanner's hold gets) is
// undone where the old version could be kept: it comes back and is started, told so. Where
// there is no undo (no hard link could be made, the kept file cannot be kept, or it will not go
// back over the program within its bound), the new version stays, nothing is left beside it, and
// the run says it could not be started.
TEST(StartFailureTest, UndoesOnlyANewVersionThatCannotRunHereOrReportsIt) {
  struct Case {
    uint32_t error;
    int attempts;
    uint64_t milliseconds;
    bool cannotRunHere;  // the system says the file cannot run here: undone where it can be
  } cases[] = {
      {kErrorBadExeFormat, 1, 0, true},  // no wait changes these
      {216, 1, 0, true},                 // ERROR_EXE_MACHINE_TYPE_MISMATCH
      {14001, 1, 0, true},               // ERROR_SXS_CANT_GEN_ACTCTX: its manifest is broken
      // Not the new version's fault: it stays, reported as not started.
      {platform::kErrorSharingViolation, kStartLimitMs / kRetryPauseMs + 1, kStartLimitMs, false},  // held for good
      {platform::kErrorAccessDenied, kStartLimitMs / kRetryPauseMs + 1, kStartLimitMs, false},
      {platform::kErrorInternal, kStartLimitMs / kRetryPauseMs + 1, kStartLimitMs, false},
      {platform::kErrorFilenameTooLong, 1, 0, false},  // a command line too long
      {8, 1, 0, false},                                // ERROR_NOT_ENOUGH_MEMORY
      {platform::kErrorFileNotFound, 1, 0, false},
  };
  struct NoUndo {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    uint64_t milliseconds;  // spent on the undo that fails
  } noUndos[] = {
      {"", nullptr, 0},  // the undo works
      {"no hard links", [](FakePlatform& f) { f.hardLinks = false; }, 0},
      {"the kept file cannot be kept", [](FakePlatform& f) { f.FailCalls(Operation::kKeepOnClose, 1, 100); }, 0},
      {"the rename back refused for its whole bound",
       [](FakePlatform& f) { f.FailCalls(Operation::kRename, 2, 1000, platform::kErrorAccessDenied); }, kUndoLimitMs},
  };
  for (const Case& c : cases) {
    for (const NoUndo& noUndo : noUndos) {
      SCOPED_TRACE(std::to_string(c.error) + ", " + noUndo.name);
      FakePlatform fake;
      ArrangeUsualUpdate(fake);
      if (noUndo.arrange) noUndo.arrange(fake);
      fake.FailCalls(Operation::kStartProgram, 1, c.attempts, c.error);
      const bool undone = c.cannotRunHere && noUndo.arrange == nullptr;

      EXPECT_EQ(RunUpdateSequence(), undone ? kExitUndone : kExitLaunchFailed);

      EXPECT_EQ(fake.now, c.milliseconds + (c.cannotRunHere ? noUndo.milliseconds : 0));
      EXPECT_FALSE(fake.Exists("new.exe"));
      EXPECT_FALSE(fake.Exists(kKept)) << "the kept name left";
      EXPECT_EQ(fake.files.size(), 1u) << "something left beside the program";
      if (undone) {
        EXPECT_EQ(fake.Content("app.exe"), kOld);
        ASSERT_EQ(fake.started.size(), 1u) << "the old version is started";
        EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitUndone));
      } else {
        EXPECT_EQ(fake.Content("app.exe"), kNew);
        EXPECT_EQ(fake.CallCount(Operation::kStartProgram), c.attempts);
      }
    }
  }
  // Undone, and the old version's start refused too: the exit code says that nothing runs.
  FakePlatform fake;
  ArrangeUsualUpdate(fake);
  fake.FailCalls(Operation::kStartProgram, 1, 1, kErrorBadExeFormat);
  fake.FailCalls(Operation::kStartProgram, 2, 1, 8);
  EXPECT_EQ(RunUpdateSequence(), kExitUndoneNotStarted);
  EXPECT_EQ(fake.Content("app.exe"), kOld);
  EXPECT_TRUE(fake.started.empty());
}

TEST_F(UpdateSequenceTest, ANewFileThatCannotBeRemovedStaysAndTheUpdateStands) {
  StageElsewhere(fake);
  fake.FailCalls(Operation::kDeleteOnClose, 3);  // after the copy's and the kept old version's

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}, {kElsewhere, kNew}}));
  EXPECT_EQ(fake.started.size(), 1u);
}

// Whatever stands where the copy goes and is not a copy of this very update (the user's own file
// of that name, a hard link to a file of someone's choosing) is never deleted, renamed or written
// through: the update is refused, and the program comes back as it was. So is a name put there
// between the look at the name and the copy's creation, which refuses to write through it.
TEST(CopysNameTest, LeavesWhatIsNotTheFinishersOwnAloneAndRefuses) {
  const std::string kOther = R"(C:\Windows\System32\important.dll)";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
  } cases[] = {
      {"a user's file", [](FakePlatform& f) { f.AddFile(kCopy, {"the user's own notes"}); }},
      {"a copy of another update", [](FakePlatform& f) { f.AddFile(kCopy, {WholeProgram("version 3")}); }},
      {"a longer file that begins like the update",
       [](FakePlatform& f) { f.AddFile(kCopy, {kNew + "and more"}); }},
      {"a hard link to another file", [&](FakePlatform& f) { f.AddHardLink(kOther, kCopy); }},
      // It does not open while the finisher holds the new file; no wait makes it.
      {"a hard link to the new file itself", [](FakePlatform& f) { f.AddHardLink(kElsewhere, kCopy); }},
      {"a hard link put there after the look",
       [&](FakePlatform& f) {
         f.afterEveryCall = [&f, &kOther, planted = false]() mutable {
           if (planted || f.calls.empty() || f.calls.back() != std::string("Open(") + kCopy + ", leftover)") return;
           planted = true;
           f.AddHardLink(kOther, kCopy);
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUpdateStaged(fake, /*elsewhere=*/true);
    fake.AddFile(kOther, {"the bytes of another file"});
    c.arrange(fake);
    const std::string before = fake.Content(kCopy);

    EXPECT_EQ(RunUpdateSequence(), kExitNotReadied);

    EXPECT_EQ(fake.Content(kCopy), before == "<missing>" ? "the bytes of another file" : before);
    EXPECT_EQ(fake.Content(kOther), "the bytes of another file");
    EXPECT_EQ(fake.Content("app.exe"), kOld);
    EXPECT_EQ(fake.Content(kElsewhere), kNew);
    EXPECT_EQ(fake.CallCount(Operation::kDeleteOnClose), 0) << "nothing deleted";
    EXPECT_EQ(fake.CallCount(Operation::kCopyData), 0) << "nothing written";
    EXPECT_EQ(fake.now, 0u) << "refused at once";
    ASSERT_EQ(fake.started.size(), 1u) << "the old version is started again";
    EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitNotReadied));
  }
}

// Someone with rights in the program's folder puts a link to another file at the program's
// name while the old version ends: the rename replaces the name, and the other file keeps its bytes.
TEST_F(UpdateSequenceTest, ReplacesANamePutAtTheProgramsPathWithoutWritingThroughIt) {
  const std::string kOther = R"(C:\Users\someone\other.exe)";
  fake.AddFile(kOther, {WholeProgram("another program")});
  fake.files["app.exe"].busyAttempts = 1;
  fake.afterRename = [&](const std::string& path, bool renamed) {
    if (renamed) return;
    const std::string key = fake.Resolve(path);
    fake.files.erase(key);
    fake.AddHardLink(kOther, key);
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}, {kOther, WholeProgram("another program")}}));
}

// The new file named through a folder link (a junction) that is pointed elsewhere while the
// old version ends: what was checked is what is copied and what goes; the other file is left alone.
TEST_F(UpdateSequenceTest, CopiesAndRemovesTheFileThatWasCheckedWhateverItsPathNamesLater) {
  const std::string kThroughLink = R"(C:\Link\new.exe)";
  const std::string kChecked = R"(C:\Real\new.exe)";
  const std::string kOther = R"(C:\Other\new.exe)";
  fake.files.erase("new.exe");
  fake.AddFile(kChecked, {kNew});
  fake.AddFile(kOther, {"<html>Not Found</html>"});
  fake.AddAlias(kChecked, kThroughLink);
  fake.SetCommandLine(R"("C:\App\update-finisher.exe" ")" + kThroughLink + R"(" "app.exe")");
  fake.files["app.exe"].busyAttempts = 1;
  fake.afterRename = [&](const std::string&, bool) { fake.aliases[kThroughLink] = kOther; };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}, {kOther, "<html>Not Found</html>"}}));
}

// A program started by its short name hands that name over. Renamed onto that spelling, the new
// file would bear the short name as its only name, and the name the user's shortcuts point at
// would be gone.
TEST_F(UpdateSequenceTest, NamesATargetGivenByItsShortNameByItsLongName) {
  const std::string kLong = R"(C:\Program Files\Example App\application.exe)";
  const std::string kLongCopy = R"(C:\Program Files\Example App\application.ex~)";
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
    EXPECT_EQ(Count("Create(" + kLongCopy + ")"), 1);
    const std::string named = NamedCopyOf(kLongCopy);
    EXPECT_EQ(named.rfind(kLong + ".~uf", 0), 0u) << named;
    EXPECT_EQ(Count("Rename(" + named + " -> " + kLong + ")"), 1);
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].application, kLong);
    EXPECT_EQ(fake.started[0].commandLine, "\"" + kLong + "\"");
  }
}

// Windows refuses to replace a file that another process holds open, even sharing deletion (a
// scanner, an indexer, a backup): the wait goes on until it lets go, within the same bound. A
// replacement that succeeded could never be undone by that process letting go.
TEST_F(UpdateSequenceTest, WaitsForAnotherProcessToLetGoOfTheProgram) {
  fake.files["app.exe"].heldByAnother = true;
  fake.afterRename = [&](const std::string& path, bool) {
    if (Count(kRenameIntoPlace) == 2) fake.LetGo(path);
  };

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  EXPECT_EQ(Count(kRenameIntoPlace), 3);
  EXPECT_EQ(FileContents(), (Contents{{"app.exe", kNew}}));
}

// A reader that never lets go of the program (sharing reading only) outlasts the wait: the files
// are as they were, and the old version, which has ended, is started again, told why; were it
// still running at the bound, nothing would be started beside it.
TEST(HolderPastTheBoundTest, LeavesEverythingAsItWasAndStartsTheOldVersionOnlyWhenItHasEnded) {
  for (const bool oldVersionRuns : {false, true}) {
    SCOPED_TRACE(oldVersionRuns ? "the old version still runs" : "the old version has ended");
    FakePlatform fake;
    ArrangeUpdateStaged(fake, /*elsewhere=*/true);
    fake.files["app.exe"].heldByAnother = true;
    if (oldVersionRuns) fake.files["app.exe"].runningUntil = {UINT64_MAX};
    fake.logCalls = false;
    fake.tickPerRead = 1;

    EXPECT_EQ(RunUpdateSequence(), kExitWaitGivenUp);

    EXPECT_GE(fake.now, kWaitLimitMs);
    EXPECT_LE(fake.now, kWaitLimitMs + 10) << "no second wait after the bound";
    if (oldVersionRuns) {
      EXPECT_EQ(fake.started.size(), 0u);
    } else {
      ASSERT_EQ(fake.started.size(), 1u);
      EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitWaitGivenUp));
    }
    fake.LetGo("app.exe");
    EXPECT_EQ(fake.files.size(), 2u) << "no copy left beside the program";
    EXPECT_EQ(fake.Content("app.exe"), kOld);
    EXPECT_EQ(fake.Content(kElsewhere), kNew);
  }
}

// Without a flush the new version may not survive a power cut: a copied new file stays as the
// other whole copy.
TEST(NoFlushTest, StartsTheNewVersionAndKeepsACopiedNewFileWhenNoFlushCanBeHad) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "staged elsewhere" : "staged beside the program");
    FakePlatform fake;
    ArrangeUpdateStaged(fake, elsewhere);
    fake.FailCalls(Operation::kFlushFile, 1);

    EXPECT_EQ(RunUpdateSequence(), kExitNotFlushed);

    EXPECT_EQ(fake.Content("app.exe"), kNew);
    EXPECT_EQ(fake.Exists(kElsewhere), elsewhere) << "a copied new file is kept";
    ASSERT_EQ(fake.started.size(), 1u) << "the program still starts";
    EXPECT_EQ(fake.started[0].outcome, static_cast<uint32_t>(kExitNotFlushed)) << "told so";
  }
}

// The program is started by its path as given; the rename goes by its full long path's folder
// and name, and so do the names kept beside it: a trailing dot, which the system drops, names
// app.exe, and its copy's name is app.ex~, not app.exe~ (an editor's backup).
TEST_F(UpdateSequenceTest, HandsPathsToThePlatformAsWritten) {
  struct Case {
    const char* line;
    const char* newFile;
    const char* target;       // the key the fake file system holds it under
    const char* given;        // the target as the command line gives it
    const char* renamed;      // what is renamed onto the target: the new file, or its copy
    const char* into;         // the name it is renamed to, in the folder held
    const char* freeBytesOf;  // the folder whose room for a copy is looked at; none when nothing is copied
  } cases[] = {
      {R"(f.exe "C:\Temp\new file.exe" "C:\Program Files\App\app.exe")", R"(C:\Temp\new file.exe)",
       R"(C:\Program Files\App\app.exe)", R"(C:\Program Files\App\app.exe)", R"(C:\Program Files\App\app.ex~)",
       R"(C:\Program Files\App\app.exe)", R"(C:\Program Files\App\)"},
      {R"(f.exe ..\staging\new.exe bin\app.exe)", R"(..\staging\new.exe)", R"(bin\app.exe)", R"(bin\app.exe)",
       R"(C:\Work\bin\app.ex~)", R"(C:\Work\bin\app.exe)", R"(C:\Work\bin\)"},
      {R"(f.exe .\new.exe "app.exe")", R"(.\new.exe)", "app.exe", "app.exe", R"(.\new.exe)", R"(C:\Work\app.exe)",
       nullptr},
      {R"(f.exe C:\Download\new.exe app.exe.)", R"(C:\Download\new.exe)", "app.exe", "app.exe.",
       R"(C:\Work\app.ex~)", R"(C:\Work\app.exe)", R"(C:\Work\)"},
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
    fake.fullPaths[R"(.\new.exe)"] = R"(C:\Work\new.exe)";
    fake.fullPaths["app.exe."] = R"(C:\Work\app.exe)";  // as the system drops a trailing dot
    fake.AddFile(R"(C:\Work\app.exe~)", {"an editor's backup"});

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

    const std::string named = NamedCopyOf(c.renamed);
    EXPECT_EQ(Count("Rename(" + (named.empty() ? std::string(c.renamed) : named) + " -> " + c.into + ")"), 1);
    EXPECT_EQ(std::count_if(fake.calls.begin(), fake.calls.end(),
                            [](const std::string& call) { return call.rfind("FreeBytes(", 0) == 0; }),
              c.freeBytesOf ? 1 : 0);
    if (c.freeBytesOf) {
      EXPECT_EQ(Count(std::string("FreeBytes(") + c.freeBytesOf + ")"), 1);
    }
    EXPECT_EQ(fake.Content(c.target), kNew);
    EXPECT_EQ(fake.Content(R"(C:\Work\app.exe~)"), "an editor's backup");
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].application, c.given) << "named exactly, so nothing is searched for";
    EXPECT_EQ(fake.started[0].commandLine, std::string("\"") + c.given + "\"")
        << "the path in quotes, so it arrives as one argument";
  }
}

// The new version's first start is watched: one that ends within the bound with a status that
// means it could not live through its start (the loader gave up, a fault, a fail-fast stop) is
// undone, the old version renamed back over it and started, told so; any other exit (a person's
// Ctrl+C, an NTSTATUS error named nowhere, a code of its own), or one still running at the bound,
// stays. Only while the program's file is the one put there, only where the old version could be
// kept, and never through a file that is not the finisher's own.
// The new version's own hand-over of the next update: a finisher beside the program, started by it,
// which raises the watch's flag at `readyAt` (never, for one refused before it was ready).
constexpr char kBesideFinisher[] = R"(C:\Work\update-finisher.exe)";
void HandsOverTheNextUpdate(FakePlatform& f, uint64_t readyAt) {
  f.AddFile(kBesideFinisher, {WholeProgram("finisher")});
  f.flagRaisedAt = readyAt;
  f.startedAFinisher = {{FakePlatform::kFirstStartedProcessId, *f.files.at(kBesideFinisher).identity}};
}

TEST(UndoTest, UndoesOnlyANewVersionThatFailsAtItsFirstStart) {
  constexpr uint64_t kAtOnce = 200;
  const std::string kUsersProgram = WholeProgram("the user's own");
  struct Case {
    const char* name;
    uint64_t endsAfterMs;
    uint32_t exitCode;
    std::function<void(FakePlatform&)> arrange;
    ExitCode expected;
    const char* usersFile = nullptr;  // a file of the user's that must survive as it was
  } cases[] = {
      {"an access violation", kAtOnce, 0xC0000005, nullptr, kExitUndone},
      {"a missing DLL", 0, 0xC0000135, nullptr, kExitUndone},
      {"a stack buffer overrun", kAtOnce, 0xC0000409, nullptr, kExitUndone},
      {"an access violation just before the bound", kWatchLimitMs, 0xC0000005, nullptr, kExitUndone},
      {"an access violation after the bound", kWatchLimitMs + 1, 0xC0000005, nullptr, kExitUpdated},
      {"Ctrl+C, or its console closed (0xC000013A)", kAtOnce, 0xC000013A, nullptr, kExitUpdated},
      {"an NTSTATUS error named nowhere (0xC0000001)", kAtOnce, 0xC0000001, nullptr, kExitUpdated},
      {"exit code 1 at once (work passed to a running instance)", 0, 1, nullptr, kExitUpdated},
      {"abort() (exit code 3)", kAtOnce, 3, nullptr, kExitUpdated},
      {"a warning status (0x80000005), which is no failure", kAtOnce, 0x80000005, nullptr, kExitUpdated},
      {"still running at the bound", UINT64_MAX, 0, nullptr, kExitUpdated},
      {"no hard links on the volume", kAtOnce, 0xC0000005, [](FakePlatform& f) { f.hardLinks = false; }, kExitUpdated},
      // The second name could not go again, were the update refused: none is made.
      {"a reader that does not share deletion holding the program", kAtOnce, 0xC0000005,
       [](FakePlatform& f) {
         f.openRefusal = [](const std::string& path, platform::OpenFor purpose) -> uint32_t {
           return path == R"(C:\Work\app.exe)" && purpose == platform::OpenFor::kDeletion ? platform::kErrorSharingViolation : 0;
         };
       },
       kExitUpdated},
      // A name of the finisher's making: a file there that does not prove itself is the user's.
      {"a user's program at the kept name", kAtOnce, 0xC0000005,
       [&kUsersProgram](FakePlatform& f) { f.AddFile(kKept, {kUsersProgram}); }, kExitUpdated, kKept.c_str()},
      {"a user's program put at the kept name during the wait", kAtOnce, 0xC0000005,
       [&kUsersProgram](FakePlatform& f) {
         f.afterEveryCall = [&f, &kUsersProgram] {
           if (f.calls.back() != "Peek" || f.Content(kKept) == kUsersProgram) return;
           f.files.erase(kKept);
           f.AddFile(kKept, {kUsersProgram});
         };
       },
       kExitUpdated, kKept.c_str()},
      // The name the kept version went by before, now anybody's.
      {"a user's program at app.~uf", kAtOnce, 0xC0000005,
       [&kUsersProgram](FakePlatform& f) { f.AddFile(R"(C:\Work\app.~uf)", {kUsersProgram}); }, kExitUndone,
       R"(C:\Work\app.~uf)"},
      // A version that handed the next update over has lived through its start, whatever comes
      // after: the watch ends when its hand-over, ready, raises the flag, and a fault at its exit
      // undoes nothing. A flag raised by anybody else ends no watch, nor does a hand-over that
      // never got so far (refused: it raises no flag), nor one by a process that runs no finisher.
      {"a hand-over of the next update, then a fault", kAtOnce, 0xC0000005,
       [](FakePlatform& f) { HandsOverTheNextUpdate(f, kAtOnce / 2); }, kExitUpdated},
      {"a hand-over and a fault at once, told together", kAtOnce, 0xC0000005,
       [](FakePlatform& f) { HandsOverTheNextUpdate(f, kAtOnce); }, kExitUpdated},
      {"a hand-over by this finisher's own file, then a fault", kAtOnce, 0xC0000005,
       [](FakePlatform& f) {
         f.AddFile(kFinisher, {WholeProgram("finisher")});
         f.flagRaisedAt = kAtOnce / 2;
         f.startedAFinisher = {{FakePlatform::kFirstStartedProcessId, *f.files.at(kFinisher).identity}};
       },
       kExitUpdated},
      {"a flag raised by another process, then a fault", kAtOnce, 0xC0000005,
       [](FakePlatform& f) { f.flagRaisedAt = kAtOnce / 2; }, kExitUndone},
      {"a hand-over refused before it was ready, then a fault", kAtOnce, 0xC0000005,
       [](FakePlatform& f) { HandsOverTheNextUpdate(f, UINT64_MAX); }, kExitUndone},
      {"a flag raised by a child that runs another program, then a fault", kAtOnce, 0xC0000005,
       [](FakePlatform& f) {
         HandsOverTheNextUpdate(f, kAtOnce / 2);
         f.startedAFinisher[FakePlatform::kFirstStartedProcessId] = {0x1234, 0, 999};
       },
       kExitUndone},
      // A flood of messages hides no end: the watch looks at the process between batches.
      {"a fault at 1.5 s under a flood of messages", 1500, 0xC0000005,
       [](FakePlatform& f) {
         f.afterEveryCall = [&f] { f.flood = f.flood || f.calls.back().rfind("ShowFlag(", 0) == 0; };
       },
       kExitUndone},
      // The bound's instant counts, however the watch comes to it: a fault at it is undone when a
      // flood carries the last wake past it, as when nothing does; one later than that wake stays.
      {"a fault at the bound, the last wake carried past it by a flood", kWatchLimitMs, 0xC0000005,
       [](FakePlatform& f) {
         f.afterEveryCall = [&f] { f.flood = f.flood || f.calls.back().rfind("ShowFlag(", 0) == 0; };
       },
       kExitUndone},
      {"a fault past the last wake, under a flood", kWatchLimitMs + 1000, 0xC0000005,
       [](FakePlatform& f) {
         f.afterEveryCall = [&f] { f.flood = f.flood || f.calls.back().rfind("ShowFlag(", 0) == 0; };
       },
       kExitUpdated},
      // A volume that answers no final path: the kept name is reached through the folder's path.
      {"no final paths on the volume", kAtOnce, 0xC0000005, [](FakePlatform& f) { f.noFinalPaths = true; }, kExitUndone},
      // The program's name replaced between the look at it and the second name: that name names
      // a file that could never prove itself, and goes at once; there is no undo.
      {"the program replaced between the look and the link", kAtOnce, 0xC0000005,
       [](FakePlatform& f) {
         f.afterEveryCall = [&f] {
           if (f.calls.back() != R"(Open(C:\Work\app.exe, delete))" || f.Content("app.exe") != kOld) return;
           f.files.erase("app.exe");
           f.AddFile("app.exe", {WholeProgram("version 3")});
         };
       },
       kExitUpdated},
      {"the program replaced meanwhile", kAtOnce, 0xC0000005,
       [](FakePlatform& f) {
         f.afterEveryCall = [&f] {
           if (f.calls.back().rfind("ShowFlag(", 0) != 0) return;
           f.files.erase("app.exe");
           f.AddFile("app.exe", {WholeProgram("version 3")});
         };
       },
       kExitUpdated},
  };
  for (const Case& c : cases) {
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (elsewhere ? ", staged elsewhere" : ", staged beside"));
      FakePlatform fake;
      const std::string staged = ArrangeUpdateStaged(fake, elsewhere);
      fake.onStart = [&c, &fake](StartedProgram& program) {
        if (fake.Content("app.exe") != kNew) return;
        program.endsAfterMs = c.endsAfterMs;
        program.exitCode = c.exitCode;
      };
      if (c.arrange) c.arrange(fake);

      EXPECT_EQ(RunUpdateSequence(), c.expected);

      EXPECT_FALSE(fake.Exists(staged)) << "the staged file is still there";
      EXPECT_FALSE(fake.Exists(kCopy)) << "a copy left beside the program";
      const size_t finishers = fake.files.count(kBesideFinisher) + fake.files.count(kFinisher);
      EXPECT_EQ(fake.files.size() - finishers, c.usersFile == nullptr ? 1u : 2u) << "something left beside the program";
      if (c.usersFile != nullptr) {
        EXPECT_TRUE(fake.Content(c.usersFile) == kUsersProgram) << "the user's file";
      }
      ASSERT_GE(fake.started.size(), 1u);
      EXPECT_EQ(fake.started[0].outcome, 0u) << "the new version first";
      if (fake.flood) {
        // Messages are taken a batch at a time between looks at the process.
        size_t batch = 0, largest = 0;
        for (const std::string& call : fake.calls) {
          batch = call.rfind("WaitForProcess", 0) == 0 ? 0 : batch + (call.rfind("Dispatch", 0) == 0);
          largest = std::max(largest, batch);
        }
        EXPECT_EQ(largest, kMessagesBetweenClockReads);
      }
      if (c.expected == kExitUndone) {
        EXPECT_TRUE(fake.Content("app.exe") == kOld) << "the old version is not back";
        ASSERT_EQ(fake.started.size(), 2u) << "the old version is not started once";
        EXPECT_EQ(fake.started[1].outcome, static_cast<uint32_t>(kExitUndone));
        // A batch of messages past its end, under a flood.
        EXPECT_LE(fake.now, std::min<uint64_t>(c.endsAfterMs, kWatchLimitMs) + (fake.flood ? 2 * kMessagesBetweenClockReads : 0))
            << "watched past its end";
      } else {
        EXPECT_TRUE(fake.Content("app.exe") != kOld) << "a later version, or one that started, was undone";
        EXPECT_EQ(fake.started.size(), 1u);
      }
    }
  }
}

// Kept, but not held after the swap (another process holds the kept name without sharing its
// deletion, or the mark does not take): there is no undo then, and nothing is watched for one; a
// kept name that can go goes at once, one that cannot stays for the next hand-over.
TEST(UndoTest, NoUndoWhereTheKeptVersionCannotBeHeld) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    bool keptLeft;
  } cases[] = {
      {"held by another process", [](FakePlatform& f) {
         f.openRefusal = [](const std::string& path, platform::OpenFor purpose) -> uint32_t {
           return path == kKept && purpose == platform::OpenFor::kLeftover ? platform::kErrorSharingViolation : 0;
         };
       }, true},
      {"not marked to go", [](FakePlatform& f) { f.FailCalls(Operation::kDeleteOnClose, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.onStart = [](StartedProgram& program) {
      program.endsAfterMs = 100;
      program.exitCode = 0xC0000005;
    };
    c.arrange(fake);

    EXPECT_EQ(RunUpdateSequence(), kExitUpdated) << "no undo";

    EXPECT_EQ(fake.Content("app.exe"), kNew);
    EXPECT_EQ(fake.Exists(kKept), c.keptLeft);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "WaitForProcess(15000)"), 0) << "watched for an undo";
    EXPECT_EQ(fake.now, 0u);
  }
}

// Where nothing could be kept (a volume without hard links), nothing is watched: the finisher
// ends as soon as the new version has started, the lock with it, and holds nothing for an undo it
// could not make.
TEST(UndoTest, WatchesNothingWhereNothingIsKept) {
  FakePlatform fake;
  ArrangeUsualUpdate(fake);
  fake.hardLinks = false;

  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);

  for (const std::string& call : fake.calls) {
    EXPECT_EQ(call.rfind("WaitForProcess", 0), std::string::npos) << "watched";
    EXPECT_EQ(call.rfind("ShowFlag", 0), std::string::npos) << "a hand-over admitted";
  }
  EXPECT_EQ(fake.now, 0u);
}

// The statuses of a first start that undo it, and the refusals of a start that do, each pinned by
// the value the README documents: an entry changed in a list fails here. A person's act is never
// taken for a failed start: the two lists share no value (a compile-time check, shown here to
// tell overlapping lists apart), and a value in both is never undone.
TEST(FirstStartTest, TheListsAreTheOnesDocumented) {
  struct Status {
    uint32_t status;
    bool undone;
  } statuses[] = {
      {0xC0000135, true},  {0xC0000139, true},  {0xC0000142, true},  {0xC000007B, true},  {0xC0000005, true},
      {0xC000001D, true},  {0xC0000094, true},  {0xC0000096, true},  {0xC00000FD, true},  {0xC0000374, true},
      {0xC0000409, true},  {0xC0000417, true},  {0xC000013A, false}, {0xC0000001, false}, {0x80000005, false},
      {0, false},          {1, false},          {3, false},          {0xC0000134, false}, {0xC0000095, false},
  };
  for (const Status& s : statuses) EXPECT_EQ(CouldNotLiveThroughItsStart(s.status), s.undone) << std::hex << s.status;
  EXPECT_EQ(sizeof kCouldNotStart / sizeof kCouldNotStart[0], 12u) << "a status undone that the README does not name";
  EXPECT_EQ(sizeof kPersonsActs / sizeof kPersonsActs[0], 1u);
  struct Refusal {
    uint32_t error;
    bool cannotRunHere;
  } refusals[] = {
      {11, true},    {191, true}, {192, true}, {193, true}, {216, true}, {225, true}, {1260, true}, {4551, true},
      {14001, true}, {2, false},  {3, false},  {5, false},  {8, false},  {32, false}, {206, false}, {1455, false},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(CannotRunHere(r.error), r.cannotRunHere) << r.error;
  EXPECT_EQ(sizeof kCannotRunHere / sizeof kCannotRunHere[0], 9u) << "a refusal undone that the README does not name";
  constexpr uint32_t kOverlapping[] = {0xC000013A, 0xC0000005};
  static_assert(!Disjoint(kCouldNotStart, kOverlapping), "overlapping lists are told apart");
  EXPECT_TRUE(Disjoint(kCouldNotStart, kPersonsActs));
}

// What stopped runs left at kept names goes at the next hand-over when it proves itself the
// finisher's own: a second name of the program's file (stopped before the swap), or an old
// version at the name its own identity gives (stopped in the instant between the swap and the
// hold). A file of anybody else's is never touched, whole program or not, and whatever its name;
// one held by another process is left for the next hand-over, and waited for by none.
TEST(UndoTest, ClearsOnlyWhatProvesItselfItsOwn) {
  const std::string kOlder = WholeProgram("version 0");
  const platform::FileIdentity kOlderIdentity = {0x1234, 0, 77};
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    std::vector<std::string> left;  // beside the program, as they were
  } cases[] = {
      {"a second name of the program, made before a stop", [](FakePlatform& f) { f.AddHardLink("app.exe", kKept); }, {}},
      {"a second name of the program that cannot go (another instance runs from it)",
       [](FakePlatform& f) {
         f.AddHardLink("app.exe", kKept);
         f.FailCalls(Operation::kDeleteOnClose, 1);
       },
       {}},
      {"the older version, kept by a run stopped before the hold",
       [&](FakePlatform& f) {
         ParameterText name;
         KeptName("app.exe", kOlderIdentity, name);
         f.AddFile(std::string(R"(C:\Work\)") + name.CString(), {kOlder, kOlderIdentity});
       },
       {}},
      {"files of the user's at names like the kept ones",
       [&](FakePlatform& f) {
         for (const char* name : {"app.exe.~uf12345678", "app.exe.~uf3bb4645", "app.exe.~uf3bb46459x", "app.~uf",
                                  "app.exe.~UF3bb46459"}) {
           f.AddFile(std::string(R"(C:\Work\)") + name, {kOlder});
         }
       },
       {"app.exe.~uf12345678", "app.exe.~uf3bb4645", "app.exe.~uf3bb46459x", "app.~uf", "app.exe.~UF3bb46459"}},
      // Found whatever its letter case: a run that named the program App.exe left App.exe.~uf...
      {"a second name of the program in another letter case",
       [](FakePlatform& f) { f.AddHardLink("app.exe", R"(C:\Work\App.EXE.~UF3bb46459)"); }, {}},
      // An identity that cannot be told (FAT, some shares) proves nothing: a user's file at the
      // name its digits (of twelve zero bytes) would give stays.
      {"a user's file with no identity at a name its digits would give",
       [&](FakePlatform& f) { f.AddFile(R"(C:\Work\app.exe.~ufe23c62b5)", {kOlder, platform::FileIdentity{0, 0, 0}}); },
       {"app.exe.~ufe23c62b5"}},
      {"the older version, held by another process",
       [&](FakePlatform& f) {
         ParameterText name;
         KeptName("app.exe", kOlderIdentity, name);
         const std::string path = std::string(R"(C:\Work\)") + name.CString();
         f.AddFile(path, {kOlder, kOlderIdentity});
         f.openRefusal = [path](const std::string& opened, platform::OpenFor) -> uint32_t {
           return opened == path ? platform::kErrorSharingViolation : 0;
         };
       },
       {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.onStart = [&fake](StartedProgram& program) {
      program.endsAfterMs = 100;
      program.exitCode = fake.Content("app.exe") == kNew ? 0xC0000005 : 0;
    };
    c.arrange(fake);
    std::map<std::string, FakeFile> before = fake.files;

    EXPECT_EQ(RunUpdateSequence(), kExitUndone) << "an undo all the same";

    EXPECT_EQ(fake.Content("app.exe"), kOld);
    EXPECT_LE(fake.now, 200u) << "nothing waited for";
    std::vector<std::string> left;
    for (const auto& [path, file] : fake.files) {
      if (path == "app.exe") continue;
      left.push_back(path.substr(std::strlen(R"(C:\Work\)")));
      EXPECT_TRUE(file.content == before[path].content) << path;
    }
    if (c.left == std::vector<std::string>{"*"}) {
      EXPECT_EQ(left.size(), 1u) << "a held leftover left for the next hand-over";
    } else {
      std::vector<std::string> expected = c.left;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected);
    }
  }
}

// While a finisher watches the new version's first start, it keeps the lock: another finisher for
// the program ends at once (16), touching nothing. Only the watched version's own hand-over of
// the next update waits for the lock, within the rest of the watch, an undo and a start: its
// parent is the very process the flag names (number and creation time) and runs the program's
// file, so a process that shows a flag of its own admits nobody. Admitted, it raises the flag
// (which ends the watch), and once it has the lock it goes on only if the version that handed
// over was not undone meanwhile.
TEST(LockDuringTheWatchTest, OnlyTheWatchedVersionsOwnHandOverWaits) {
  const std::string kLock = R"(Local\update-finisher-65e28d17730c81a4)";  // C:\Work\app.exe's
  const platform::FileIdentity kProgram = {0x1234, 0, 2};  // app.exe's, as ArrangeUsualUpdate adds it
  const platform::ProcessFacts kWatched = {0x77, 0x5000, kProgram};
  const std::string kFlag = kLock + "-watching-00000077-0000000000005000";
  struct Case {
    const char* name;
    platform::ProcessFacts parent;  // the process that started this finisher
    std::string shown;              // the flag shown, by the watching finisher or by a stranger
    uint64_t watchEndsAt;           // when the watching finisher lets go of the lock
    bool undone;                    // the watch ends in an undo: the old version is back in place
    ExitCode expected;
    uint64_t waited;
  } cases[] = {
      {"the watched version's hand-over", kWatched, kFlag, 3000, false, kExitUpdated, 3000},
      {"the watched version's hand-over, the watch ending at its bound", kWatched, kFlag, kWatchedHandOverLimitMs,
       false, kExitUpdated, kWatchedHandOverLimitMs},
      {"the watched version's hand-over, the watch never ending", kWatched, kFlag, UINT64_MAX, false,
       kExitAnotherFinisher, kWatchedHandOverLimitMs},
      {"the watched version's hand-over, that version undone meanwhile", kWatched, kFlag, 3000, true,
       kExitHandOverUndone, 3000},
      {"another process's hand-over", {0x78, 0x6000, kProgram}, kFlag, 3000, false, kExitAnotherFinisher, 0},
      {"a later process under the watched version's number", {0x77, 0x9000, kProgram}, kFlag, 3000, false,
       kExitAnotherFinisher, 0},
      {"a process that shows a flag of its own, but runs no version of the program", {0x78, 0x6000, {0x1234, 0, 99}},
       kLock + "-watching-00000078-0000000000006000", 3000, false, kExitAnotherFinisher, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.locks.insert(kLock);
    fake.flags.insert(c.shown);
    fake.parent = c.parent;
    fake.othersLetGoAt = c.watchEndsAt;
    if (c.undone) {
      fake.afterEveryCall = [&fake] {
        if (fake.calls.back().rfind("LockWithin", 0) == 0) fake.files["app.exe"].identity = platform::FileIdentity{0x1234, 0, 50};
      };
    }

    EXPECT_EQ(RunUpdateSequence(), c.expected);

    const bool admitted = c.parent.id == 0x77 && c.parent.created == 0x5000;
    EXPECT_EQ(fake.raisedFlags, admitted ? std::vector<std::string>{kFlag} : std::vector<std::string>{})
        << "the watched version's hand-over, and only it, raises the flag";
    EXPECT_EQ(fake.CallCount(Operation::kTakeLock), 2) << "once, then once more: waiting, or at once";
    if (c.expected != kExitUpdated) {
      EXPECT_EQ(fake.Content("new.exe"), kNew);
      EXPECT_TRUE(fake.started.empty());
      EXPECT_EQ(fake.now, c.waited);
    } else {
      EXPECT_EQ(fake.Content("app.exe"), kNew);
      EXPECT_GE(fake.now, c.waited);
    }
  }
  // The watched version's hand-over refused before it is ready (its download no program): the
  // watch goes on, and an undo of that version with it, should it fail: no flag is raised, and the
  // lock is never waited for.
  {
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.locks.insert(kLock);
    fake.flags.insert(kFlag);
    fake.parent = kWatched;
    fake.callerListens = true;
    fake.files["new.exe"].content = "<html>Not Found</html>";
    EXPECT_EQ(RunUpdateSequence(), kExitNewFileUnusable);
    EXPECT_TRUE(fake.raisedFlags.empty()) << "the watch ended by a hand-over that was refused";
    EXPECT_EQ(fake.toldCaller, std::vector<uint32_t>{193});
    EXPECT_EQ(fake.CallCount(Operation::kTakeLock), 1);
  }
  // Undone meanwhile: the hand-over is told so, and what it readied goes.
  {
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    StageElsewhere(fake);
    fake.locks.insert(kLock);
    fake.flags.insert(kFlag);
    fake.parent = kWatched;
    fake.callerListens = true;
    fake.othersLetGoAt = 3000;
    fake.afterEveryCall = [&fake] {
      if (fake.calls.back().rfind("LockWithin", 0) == 0) fake.files["app.exe"].identity = platform::FileIdentity{0x1234, 0, 50};
    };
    EXPECT_EQ(RunUpdateSequence(), kExitHandOverUndone);
    EXPECT_EQ(fake.toldCaller, std::vector<uint32_t>{1235});
    EXPECT_EQ(fake.files.size(), 2u) << "the copy and the second name made before the lock are gone";
  }
  // The parent cannot be told (it has ended): nobody is admitted.
  {
    FakePlatform fake;
    ArrangeUsualUpdate(fake);
    fake.locks.insert(kLock);
    fake.flags.insert(kFlag);
    fake.parentKnown = false;
    EXPECT_EQ(RunUpdateSequence(), kExitAnotherFinisher);
    EXPECT_TRUE(fake.raisedFlags.empty());
  }
  // A watch that ends, its lock let go, between the first try and the look at the flag.
  FakePlatform fake;
  ArrangeUsualUpdate(fake);
  fake.FailCalls(Operation::kTakeLock, 1, 1, platform::kErrorAccessDenied);
  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);
}

// Every start carries the hand-over's restart arguments after the program's quoted path, a blank
// between: the new version's after an update, the old version's after a refusal and after an
// undo. It runs in the folder the hand-over's caller was in, or in the program's own when that
// one is gone. Arguments the code page cannot spell exactly refuse the run before anything is
// touched or started.
TEST(RestartTest, EveryStartCarriesTheArgumentsInTheCallersFolder) {
  const std::string kArguments = R"(--open "C:\My Documents\a.txt" "" 50%^ --restore)";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    ExitCode expected;
    size_t starts;
  } cases[] = {
      {"an update", nullptr, kExitUpdated, 1},
      {"a refusal", [](FakePlatform& f) { f.files["new.exe"].content = "MZ"; }, kExitNewFileUnusable, 1},
      {"an undo",
       [](FakePlatform& f) {
         f.onStart = [&f](StartedProgram& program) {
           program.endsAfterMs = 100;
           program.exitCode = f.Content("app.exe") == kNew ? 0xC0000005 : 0;
         };
       },
       kExitUndone, 2},
  };
  for (const Case& c : cases) {
    for (const bool gone : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (gone ? ", the caller's folder gone" : ""));
      FakePlatform fake;
      ArrangeUsualUpdate(fake);
      fake.restartArguments = kArguments;
      fake.currentFolderGone = gone;
      if (c.arrange) c.arrange(fake);

      EXPECT_EQ(RunUpdateSequence(), c.expected);

      ASSERT_EQ(fake.started.size(), c.starts);
      for (const StartedProgram& started : fake.started) {
        EXPECT_EQ(started.commandLine, "\"app.exe\" " + kArguments);
        EXPECT_EQ(started.folder, gone ? R"(C:\Work\)" : "");
      }
    }
  }
  // Arguments that cannot be carried exactly are refused, never dropped: spelled only by
  // look-alikes, not converting at all (half a surrogate pair), or longer, with the program's
  // quoted path, than the 32,767 UTF-16 units of a command line; by hand as through the header.
  struct Uncarried {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
  } uncarried[] = {
      {"look-alikes", [](FakePlatform& f) {
         f.restartArguments = "--open ?.txt";
         f.restartArgumentsApproximated = true;
       }},
      {"half a surrogate pair", [](FakePlatform& f) { f.restartArgumentsUnconvertible = true; }},
      // "app.exe" in quotes, a blank, the arguments and the NUL: 32,768 units.
      {"a unit too long", [](FakePlatform& f) { f.restartArguments = std::string(32767 - 11 + 1, 'x'); }},
      {"a unit too long in UTF-8, four bytes to two units",
       [](FakePlatform& f) {
         f.UseUtf8CodePage();
         for (int i = 0; i < (32767 - 11) / 2 + 1; ++i) f.restartArguments += "\xF0\x9F\x98\x80";
       }},
  };
  for (const Uncarried& c : uncarried) {
    for (const bool listens : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (listens ? ", through the header" : ", by hand"));
      FakePlatform fake;
      ArrangeUsualUpdate(fake);
      c.arrange(fake);
      fake.callerListens = listens;
      EXPECT_EQ(RunUpdateSequence(), kExitCommandLineNotExact);
      EXPECT_EQ(fake.toldCaller, listens ? std::vector<uint32_t>{160} : std::vector<uint32_t>{});
      EXPECT_TRUE(fake.started.empty());
      for (const std::string& call : fake.calls) EXPECT_EQ(call, "TellCaller(160)") << "something touched";
    }
  }
  // The longest that fits is carried.
  FakePlatform fake;
  ArrangeUsualUpdate(fake);
  fake.restartArguments = std::string(32767 - 11, 'x');
  EXPECT_EQ(RunUpdateSequence(), kExitUpdated);
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(fake.started[0].commandLine, "\"app.exe\" " + fake.restartArguments);
}

// Every path the finisher asks the system for comes through one query: asked for the size,
// then for the bytes, and taken only when the answer holds text that fits what was asked for.
TEST(QueryPathTest, TakesOnlyAnAnswerThatHoldsTextWithinTheSizeAskedFor) {
  struct Case {
    const char* name;
    uint32_t size;        // the answer to the size query, NUL counted
    std::string written;  // the text the second query stores
    uint32_t stored;      // and the count it returns
    const char* expected; // null: refused
    bool writes = true;   // whether the second query writes anything at all
  } cases[] = {
      {"as the system answers", 6, R"(C:\ab)", 5, R"(C:\ab)"},
      {"as Wine answers a final path, counting the NUL", 6, R"(C:\ab)", 6, R"(C:\ab)"},
      {"a count as large as the room given", 6, R"(C:\ab)", 7, R"(C:\ab)"},
      {"a count past the room given", 6, R"(C:\ab)", 8, nullptr},
      {"no size", 0, R"(C:\ab)", 5, nullptr},
      {"a size for the NUL alone, then text after all", 1, "a", 1, nullptr},
      {"a size for one character", 2, "a", 1, "a"},
      {"nothing stored", 6, R"(C:\ab)", 0, nullptr},
      {"a count, but no text", 6, "", 5, nullptr},
      {"a shorter answer the second time", 6, "C:", 2, "C:"},
      {"a count, but nothing written at all", 6, "", 5, nullptr, false},
      // Past what a text's length can count: refused before any memory is asked for.
      {"a size of INT32_MAX", INT32_MAX, "", 5, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ParameterText text;
    uint32_t roomGiven = 0;
    const bool ok = QueryPath(text, [&](char* buffer, uint32_t size) -> uint32_t {
      if (buffer == nullptr) return c.size;
      roomGiven = size;
      if (c.writes && c.written.size() < size) std::memcpy(buffer, c.written.c_str(), c.written.size() + 1);
      return c.stored;
    });
    EXPECT_EQ(ok, c.expected != nullptr);
    if (c.size >= INT32_MAX) {
      EXPECT_EQ(fake.CallCount(Operation::kResizeMemory), 0) << "memory asked for";
    }
    if (ok && c.expected != nullptr) {
      EXPECT_EQ(std::string(text.CString()), c.expected);
      EXPECT_EQ(text.Length(), static_cast<int32_t>(std::strlen(c.expected)));
    }
    if (c.size >= 2 && c.size < INT32_MAX) {
      EXPECT_EQ(roomGiven, c.size + 1) << "a byte of room more than the size asked for";
    }
  }
}

// The numbers are what integrators and their scripts read: each keeps its meaning.
TEST(ExitCodeTest, NumbersStayAsPublished) {
  const std::pair<ExitCode, int> kPublished[] = {
      {kExitUpdated, 0},          {kExitWrongParameterCount, 10}, {kExitNewFileUnusable, 11},
      {kExitSameFile, 12},        {kExitWaitGivenUp, 13},         {kExitNotReadied, 14},
      {kExitLaunchFailed, 15},    {kExitAnotherFinisher, 16},     {kExitCommandLineNotExact, 17},
      {kExitNoRoom, 18},          {kExitNotFlushed, 19},          {kExitOtherPublisher, 20},
      {kExitUndone, 21},          {kExitProgramReadOnly, 22},     {kExitNothingToHandOver, 23},
  };
  for (const auto& [code, number] : kPublished) EXPECT_EQ(static_cast<int>(code), number);
}

TEST_F(UpdateSequenceTest, AMillionFailedAttemptsHoldNoMoreMemoryThanTen) {
  constexpr int kAttempts = 1000000;
  fake.logCalls = false;
  fake.files["app.exe"].busyAttempts = kAttempts;
  size_t liveAfterTen = 0;
  size_t liveAtTheEnd = 0;
  int attempts = 0;
  fake.afterRename = [&](const std::string&, bool) {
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

// ---- A program installed for all users, which this user may not replace: the route through the
// elevated part, whose consent prompt and rights only Windows has (under Wine everything runs as root,
// and the end-to-end cases cover the route's mechanics with a stand-in for the rights). ----

namespace {

constexpr char kPublisher[] = "CN=Example Publisher, O=Example Publisher";
constexpr char kBesideProgram[] = R"(C:\Work\update-finisher.exe)";
const std::string kSignedOld = SignedProgram("version 1", kPublisher);
const std::string kSignedNew = SignedProgram("version 2", kPublisher);
constexpr uint32_t kChannel = 7;
constexpr uint32_t kErrorCancelled = 1223;
constexpr uint32_t kErrorElevationRequired = 740;
constexpr uint32_t kErrorProcessAborted = 1067;

// A signed program in a folder only administrators may change, with its finisher there; its update,
// signed by its publisher, in the user's download folder. As the user part sees it (started by the
// hand-over, which asked for the rights; this user may not delete the program), or as the elevated
// part does (the channel its parent gave as its third parameter; the rights it has).
void ArrangeInstalledForAllUsers(FakePlatform& fake, bool elevatedPart) {
  fake.SetModulePath(kBesideProgram);
  fake.AddFile(kBesideProgram, {WholeProgram("update-finisher")});
  fake.AddFile("app.exe", {kSignedOld});
  fake.AddFile(kElsewhere, {kSignedNew});
  fake.SetCommandLine(std::string("\"") + kBesideProgram + "\" \"" + kElsewhere + "\" \"app.exe\"" +
                      (elevatedPart ? " " + std::to_string(kChannel) : ""));
  if (elevatedPart) {
    fake.channelFromParent = kChannel;
    fake.locks.insert(R"(Local\update-finisher-65e28d17730c81a4)");  // the program's, which the user part holds
  } else {
    fake.callerListens = true;
    fake.elevationAsked = true;
    fake.files["app.exe"].noDeleteRight = true;
  }
}

// What the elevated part tells the user part, with what it does to the files as it tells it: the
// new version put in place (the files changed as the user part hears it), then the old one back
// when asked.
struct ElevatedPartSays {
  FakePlatform& fake;
  const platform::FileIdentity putInPlace = {0x1234, 0, 99};

  void Ready() { fake.partnerSays.push_back({platform::Said::kVerdict, 0, {}}); }
  void PutInPlace() {
    fake.partnerSays.push_back({platform::Said::kPutInPlace, static_cast<uint32_t>(kExitUpdated), putInPlace});
  }
  void Back() { fake.partnerSays.push_back({platform::Said::kBack, 0, {}}); }
  // The swap and the put-back, as the messages that tell of them are heard.
  void ChangeTheFiles(const std::string& old) {
    fake.afterEveryCall = [this, old] {
      if (fake.calls.back() != "HearPartner" || fake.partnerSays.empty()) return;
      if (fake.partnerSays.front().said == platform::Said::kPutInPlace) {
        fake.files["app.exe"] = {kSignedNew, putInPlace};
      } else if (fake.partnerSays.front().said == platform::Said::kBack) {
        FakeFile back{old};
        back.identity = platform::FileIdentity{0x1234, 0, 2};  // the program's file as it was checked
        fake.files["app.exe"] = back;
      }
    };
  }
};

std::vector<platform::Said> Told(const FakePlatform& fake) {
  std::vector<platform::Said> told;
  for (const platform::PartnerMessage& message : fake.toldPartner) told.push_back(message.said);
  return told;
}

}  // namespace

// Every check is the user part's before the prompt, and the prompt is asked only where it can help
// and nobody else's file can ride it: a signed program (its publisher's signature holds the update
// to it), this process the update-finisher.exe in the program's folder, that folder and that file
// beyond this user's reach. Declined, the hand-over hears the system's code; nothing is touched.
TEST(ElevationTest, TheUserPartAsksForTheRightsOnlyWhereTheyHelpAndNobodyElsesFileRidesThePrompt) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    bool prompted;
    uint32_t told;
  } cases[] = {
      {"the prompt declined", [](FakePlatform& f) { f.FailCalls(Operation::kStartElevatedPart, 1, 1, kErrorCancelled); }, true,
       kErrorCancelled},
      {"the prompt could not be shown", [](FakePlatform& f) { f.FailCalls(Operation::kStartElevatedPart, 1); }, true,
       kErrorElevationRequired},
      {"the rights not asked for", [](FakePlatform& f) { f.elevationAsked = false; }, false, kErrorElevationRequired},
      {"an unsigned program",
       [](FakePlatform& f) {
         f.files["app.exe"].content = kOld;
         f.files[kElsewhere].content = kNew;
       },
       false, kErrorElevationRequired},
      {"another publisher's update", [](FakePlatform& f) { f.files[kElsewhere].content = SignedProgram("version 2", "CN=Other"); },
       false, 577},
      {"a folder this user may change, where anybody's update-finisher.exe could stand",
       [](FakePlatform& f) { f.changeableByUser.insert(R"(C:\Work\)"); }, false, kErrorElevationRequired},
      {"an update-finisher.exe this user may change", [](FakePlatform& f) { f.changeableByUser.insert(kBesideProgram); },
       false, kErrorElevationRequired},
      {"a finisher run from another folder than the program's",
       [](FakePlatform& f) {
         f.SetModulePath(kFinisher);
         f.AddFile(kFinisher, {WholeProgram("update-finisher")});
       },
       false, kErrorElevationRequired},
      {"the elevated part ended without a word", [](FakePlatform&) {}, true, kErrorProcessAborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeInstalledForAllUsers(fake, false);
    c.arrange(fake);
    const auto before = fake.files;

    EXPECT_EQ(RunUpdateSequence(), c.told == 577 ? kExitOtherPublisher : kExitWaitGivenUp);

    EXPECT_EQ(fake.CallCount(Operation::kStartElevatedPart) > 0, c.prompted);
    EXPECT_EQ(fake.toldCaller, std::vector<uint32_t>{c.told});
    EXPECT_EQ(fake.started.size(), 0u) << "the program runs on";
    EXPECT_EQ(fake.files.size(), before.size());
    for (const auto& [path, file] : before) EXPECT_EQ(fake.Content(path), file.content) << path;
  }
}

// The elevated part's verdict is the hand-over's, and the hand-over's answer goes back; once the new
// version is in place the user part starts it with this user's rights, removes the staged file (the
// user's own), and watches the first start, asking the elevated part for the undo.
TEST(ElevationTest, TheUserPartTellsTheVerdictOnAndMakesEveryStart) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&, ElevatedPartSays&)> arrange;
    ExitCode expected;
    std::vector<uint32_t> started;  // the outcomes they were told
    std::vector<platform::Said> answered;
  } cases[] = {
      {"updated",
       [](FakePlatform&, ElevatedPartSays& says) {
         says.Ready();
         says.PutInPlace();
       },
       kExitUpdated, {kExitUpdated}, {platform::Said::kGo, platform::Said::kKeep}},
      {"the new version fails at its first start: undone by the elevated part",
       [](FakePlatform& f, ElevatedPartSays& says) {
         says.Ready();
         says.PutInPlace();
         says.Back();
         f.onStart = [](StartedProgram& started) {
           if (started.outcome == kExitUpdated) started.endsAfterMs = 10, started.exitCode = 0xC0000005;
         };
       },
       kExitUndone, {kExitUpdated, kExitUndone}, {platform::Said::kGo, platform::Said::kUndo}},
      {"refused by the elevated part's own checks",
       [](FakePlatform& f, ElevatedPartSays&) {
         f.partnerSays.push_back({platform::Said::kVerdict, 82, {}});
         f.elevatedExitCode = kExitNotReadied;
       },
       kExitNotReadied, {}, {platform::Said::kAbandon}},
      {"the hand-over gave up first",
       [](FakePlatform& f, ElevatedPartSays& says) {
         f.callerGaveUp = true;
         says.Ready();
       },
       kExitHandOverGaveUp, {}, {platform::Said::kAbandon}},
      {"the elevated part gave up waiting: the old version, ended, comes back",
       [](FakePlatform& f, ElevatedPartSays& says) {
         says.Ready();
         f.partnerSays.push_back({platform::Said::kGaveUp, static_cast<uint32_t>(Wait::kBoundPassed), {}});
       },
       kExitWaitGivenUp, {kExitWaitGivenUp}, {platform::Said::kGo}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeInstalledForAllUsers(fake, false);
    ElevatedPartSays says{fake};
    says.ChangeTheFiles(kSignedOld);
    c.arrange(fake, says);

    EXPECT_EQ(RunUpdateSequence(), c.expected);

    std::vector<uint32_t> started;
    for (const StartedProgram& program : fake.started) started.push_back(program.outcome);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(Told(fake), c.answered);
    const bool updated = c.expected == kExitUpdated;
    const bool putInPlace = updated || c.expected == kExitUndone;
    EXPECT_EQ(fake.files.count(kElsewhere), putInPlace ? 0u : 1u) << "the staged file goes once its copy is in place";
    EXPECT_EQ(fake.Content("app.exe"), updated ? kSignedNew : kSignedOld);
    EXPECT_EQ(fake.toldCaller.size(), c.expected == kExitHandOverGaveUp ? 0u : 1u);
  }
}

// The elevated part makes the checks again itself, the copy, the second name and the swap, and starts
// nothing: it tells the user part, and puts the old version back when asked. Asked to act on a program
// in another folder than its own, or on an unsigned one, it refuses; and the staged file it checked
// is the one it copies, held from the check on.
TEST(ElevationTest, TheElevatedPartSwapsAndUndoesAndStartsNothing) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    ExitCode expected;
    std::string program;  // what the program's name holds at the end
    std::vector<platform::Said> told;
  } cases[] = {
      {"kept", [](FakePlatform& f) { f.partnerSays.push_back({platform::Said::kKeep, 0, {}}); }, kExitUpdated, kSignedNew,
       {platform::Said::kPutInPlace}},
      {"undone, asked by the user part", [](FakePlatform& f) { f.partnerSays.push_back({platform::Said::kUndo, 0, {}}); },
       kExitUndone, kSignedOld, {platform::Said::kPutInPlace, platform::Said::kBack}},
      {"the user part gone", [](FakePlatform&) {}, kExitUpdated, kSignedNew, {platform::Said::kPutInPlace}},
      {"the hand-over gave up first", [](FakePlatform& f) { f.callerGaveUp = true; }, kExitHandOverGaveUp, kSignedOld, {}},
      {"the program never ends",
       [](FakePlatform& f) { f.files["app.exe"].runningUntil = {UINT64_MAX}; }, kExitWaitGivenUp, kSignedOld,
       {platform::Said::kGaveUp}},
      {"asked to act on a program in another folder than its own",
       [](FakePlatform& f) {
         f.SetModulePath(kFinisher);
         f.AddFile(kFinisher, {WholeProgram("update-finisher")});
       },
       kExitWaitGivenUp, kSignedOld, {}},
      {"an unsigned program",
       [](FakePlatform& f) {
         f.files["app.exe"].content = kOld;
         f.files[kElsewhere].content = kNew;
       },
       kExitWaitGivenUp, kOld, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    ArrangeInstalledForAllUsers(fake, true);
    c.arrange(fake);
    const std::string staged = fake.Content(kElsewhere);
    bool swapped = false;
    bool linked = false;
    fake.afterEveryCall = [&] {
      if (fake.calls.back().rfind("CopyData(", 0) != 0 || linked) return;
      // Another process of the user's at the staged file, between the check and the copy.
      swapped = fake.DeleteAsAnotherProcess(kElsewhere);
      fake.AddFile(R"(C:\Other\new.exe)", {SignedProgram("version 2", "CN=Other")});
      fake.folderLinks[R"(C:\Download\)"] = R"(C:\Other\)";
      linked = true;
    };

    EXPECT_EQ(RunUpdateSequence(), c.expected);

    EXPECT_EQ(fake.Content("app.exe"), c.program);
    EXPECT_EQ(Told(fake), c.told);
    EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0) << "the elevated part started something";
    EXPECT_FALSE(swapped) << "the staged file went while held";
    fake.folderLinks.clear();
    EXPECT_EQ(fake.Content(kElsewhere), staged) << "the staged file is the user part's to remove";
    if (c.told.empty() && c.expected != kExitHandOverGaveUp) {
      EXPECT_EQ(fake.toldCaller, std::vector<uint32_t>{kErrorElevationRequired});
    }
    for (const auto& [path, file] : fake.files) {
      EXPECT_TRUE(path == "app.exe" || path == kElsewhere || path == kBesideProgram || path == kFinisher ||
                  path == R"(C:\Other\new.exe)")
          << path << " left";
    }
  }
}

// Three parameters are the elevated part's alone, and only with the channel its parent made.
TEST(ElevationTest, AThirdParameterWithoutTheParentsChannelIsRefused) {
  for (const char* third : {"7", "8", "x"}) {
    SCOPED_TRACE(third);
    FakePlatform fake;
    ArrangeInstalledForAllUsers(fake, true);
    fake.SetCommandLine(std::string("\"") + kBesideProgram + "\" \"" + kElsewhere + "\" \"app.exe\" " + third);
    if (std::string(third) == "7") fake.channelFromParent = 0;  // a parent that made none

    EXPECT_EQ(RunUpdateSequence(), kExitWrongParameterCount);

    EXPECT_EQ(fake.Content("app.exe"), kSignedOld);
    EXPECT_TRUE(fake.toldCaller.empty());
    EXPECT_EQ(fake.CallCount(Operation::kStartProgram), 0);
  }
}
