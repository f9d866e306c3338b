// The hand-over header with the system calls it makes standing in for a user without rights, and
// for a program started by its short name; everything else is the real system (under Wine).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

// Each call the header makes goes to the stand-in of the same name, which does what the test
// says or else what the system does.
#define UPDATE_FINISHER_CALL(function) Stand##function
namespace {
std::function<HANDLE(const WCHAR* path, DWORD access, DWORD disposition)> refuseOpen;  // a refusal, or null
std::function<DWORD(WCHAR* buffer, DWORD size)> moduleFileName;                       // or the real one
std::function<BOOL(ULARGE_INTEGER* free)> freeBytes;                                 // or the real ones
std::wstring shortReadsOf;  // every read of this file gives a byte less than it could (a byte-range lock)
HANDLE shortReadHandle = INVALID_HANDLE_VALUE;
bool noShortNames = false;  // a volume that makes no 8.3 names
bool failWrites = false;  // every write fails, as on a full disk
// A file that a rename may not replace now (a program running from it), or null.
std::function<bool(const std::wstring& replaced)> refuseMove;
std::wstring startedCommandLine;
std::wstring startedArguments;  // the restart's arguments in the finisher's environment; "-" for none
int starts = 0;
DWORD reportedBuild = 0;  // the build RtlGetVersion reports; 0: the system's own answer
WORD nativeMachine = 0xFFFF;  // what GetNativeSystemInfo reports; 0xFFFF: the system's own answer
int machineAttributes = -1;   // what GetMachineTypeAttributes reports for x64; -1: it is missing
HRESULT WINAPI ReportedAttributes(USHORT, int* attributes) {
  *attributes = machineAttributes;
  return S_OK;
}
LONG WINAPI ReportedVersion(OSVERSIONINFOW* version) {
  version->dwMajorVersion = reportedBuild >= 10240 ? 10 : 6;
  version->dwMinorVersion = reportedBuild >= 10240 ? 0 : 1;
  version->dwBuildNumber = reportedBuild;
  return 0;
}
}  // namespace

extern "C" {
static HANDLE WINAPI StandCreateFileW(const WCHAR* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                                      DWORD disposition, DWORD flags, HANDLE model) {
  if (refuseOpen) {
    if (const HANDLE refused = refuseOpen(path, access, disposition)) return refused;
  }
  const HANDLE file = CreateFileW(path, access, share, security, disposition, flags, model);
  // Only the handle opened last for that file: handle values are used again once closed.
  if (path == shortReadsOf) shortReadHandle = file;
  else if (file == shortReadHandle) shortReadHandle = INVALID_HANDLE_VALUE;
  return file;
}
static DWORD WINAPI StandGetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD size) {
  return moduleFileName ? moduleFileName(buffer, size) : GetModuleFileNameW(module, buffer, size);
}
static BOOL WINAPI StandCreateProcessW(const WCHAR*, WCHAR* commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL,
                                       DWORD, void*, const WCHAR*, STARTUPINFOW*, PROCESS_INFORMATION* process) {
  // Started for the test's eyes only: handles that close without harm.
  ++starts;
  startedCommandLine = commandLine;
  static WCHAR arguments[32767];
  startedArguments = GetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", arguments, 32767) > 0 ? arguments : L"-";
  process->hProcess = GetCurrentProcess();
  process->hThread = GetCurrentThread();
  return TRUE;
}
static BOOL WINAPI StandGetDiskFreeSpaceExW(const WCHAR* folder, ULARGE_INTEGER* free, ULARGE_INTEGER* total,
                                            ULARGE_INTEGER* totalFree) {
  return freeBytes ? freeBytes(free) : GetDiskFreeSpaceExW(folder, free, total, totalFree);
}
#define StandGetFileSizeEx GetFileSizeEx
static DWORD WINAPI StandGetShortPathNameW(const WCHAR* path, WCHAR* shortPath, DWORD size) {
  return noShortNames ? 0 : GetShortPathNameW(path, shortPath, size);
}
#define StandGetFileInformationByHandle GetFileInformationByHandle
static BOOL WINAPI StandReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  const BOOL done = ReadFile(file, buffer, size, read, overlapped);
  if (done && file == shortReadHandle && *read > 0) --*read;
  return done;
}
static BOOL WINAPI StandMoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags) {
  if (refuseMove && refuseMove(to)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return MoveFileExW(from, to, flags);
}
#define StandCloseHandle CloseHandle
#define StandGetLongPathNameW GetLongPathNameW
#define StandGetFileAttributesW GetFileAttributesW
static BOOL WINAPI StandWriteFile(HANDLE file, const void* bytes, DWORD size, DWORD* written, OVERLAPPED* overlapped) {
  if (failWrites) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return WriteFile(file, bytes, size, written, overlapped);
}
#define StandFlushFileBuffers FlushFileBuffers
#define StandSetFileInformationByHandle SetFileInformationByHandle
#define StandDeleteFileW DeleteFileW
#define StandSetEnvironmentVariableW SetEnvironmentVariableW
static FARPROC WINAPI StandGetProcAddress(HMODULE module, const char* name) {
  if (reportedBuild != 0 && lstrcmpA(name, "RtlGetVersion") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(ReportedVersion));
  }
  if (nativeMachine != 0xFFFF && lstrcmpA(name, "GetMachineTypeAttributes") == 0) {
    return machineAttributes < 0 ? nullptr : reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(ReportedAttributes));
  }
  return GetProcAddress(module, name);
}
static void WINAPI StandGetNativeSystemInfo(SYSTEM_INFO* system) {
  GetNativeSystemInfo(system);
  if (nativeMachine != 0xFFFF) system->wProcessorArchitecture = nativeMachine;
}
}

#include "update_finisher.h"

namespace {

std::wstring OwnPath() {
  WCHAR path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Utf8Of(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void Copy(const std::wstring& from, const std::wstring& to) { ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)); }

// A copy of `from` with `tag` after its last byte: a whole program still, but another version.
void CopyTagged(const std::wstring& from, const std::wstring& to, const char* tag) {
  Copy(from, to);
  const HANDLE file = CreateFileW(to.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, tag, static_cast<DWORD>(std::strlen(tag)), &written, nullptr);
  CloseHandle(file);
}

// The names in `folder`, in order, each followed by ";".
std::wstring FilesIn(const std::wstring& folder) {
  std::set<std::wstring> found;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (entry.cFileName[0] != L'.') found.insert(entry.cFileName);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  std::wstring names;
  for (const std::wstring& name : found) names += name + L";";
  return names;
}

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// A program installed in a folder of long names, with update-finisher.exe beside it, and a new
// version staged elsewhere. This test's own file serves as both: it is a whole program.
class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WCHAR temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"uf-hand-over-" + std::to_wstring(GetCurrentProcessId());
    folder_ = root_ + L"\\Long Program Folder";
    program_ = folder_ + L"\\long program name.exe";
    staged_ = root_ + L"\\staged.exe";
    CreateDirectoryW(root_.c_str(), nullptr);
    CreateDirectoryW(folder_.c_str(), nullptr);
    Copy(OwnPath(), program_);
    finisher_ = folder_ + L"\\update-finisher.exe";
    Copy(OwnPath(), finisher_);
    CopyTagged(OwnPath(), staged_, "version 2");
    moduleFileName = [this](WCHAR* buffer, DWORD size) {
      lstrcpynW(buffer, program_.c_str(), static_cast<int>(size));
      return static_cast<DWORD>(program_.size());
    };
    refuseOpen = nullptr;
    refuseMove = nullptr;
    failWrites = false;
    freeBytes = nullptr;
    noShortNames = false;
    shortReadsOf.clear();
    shortReadHandle = INVALID_HANDLE_VALUE;
    starts = 0;
    startedCommandLine.clear();
    startedArguments.clear();
    reportedBuild = 0;
    nativeMachine = 0xFFFF;
    machineAttributes = -1;
  }

  void TearDown() override {
    SetFileAttributesW(program_.c_str(), FILE_ATTRIBUTE_NORMAL);
    moduleFileName = nullptr;
    refuseOpen = nullptr;
    freeBytes = nullptr;
    SetEnvironmentVariableW(UPDATE_FINISHER_OUTCOME_VARIABLE, nullptr);
    for (const std::wstring& file : {program_, finisher_, finisher_ + L".new", staged_}) DeleteFileW(file.c_str());
    RemoveDirectoryW(folder_.c_str());
    RemoveDirectoryW(root_.c_str());
  }

  std::wstring root_, folder_, program_, staged_;
  std::wstring finisher_ = L"";
};

HANDLE Refused(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

TEST_F(HandOverTest, HandsOverTheThreePathsInQuotes) {
  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_EQ(starts, 1);
  EXPECT_EQ(startedCommandLine,
            L"\"" + folder_ + L"\\update-finisher.exe\" \"" + staged_ + L"\" \"" + program_ + L"\"");
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;") << "the trial file is gone";
}

// Started by its short name, the program hands over its long one: the name its shortcuts know.
TEST_F(HandOverTest, HandsOverTheProgramByItsLongName) {
  WCHAR shortName[MAX_PATH];
  ASSERT_GT(GetShortPathNameW(program_.c_str(), shortName, MAX_PATH), 0u);
  if (std::wstring(shortName) == program_) GTEST_SKIP() << "no short name made here";
  moduleFileName = [&shortName](WCHAR* buffer, DWORD size) {
    lstrcpynW(buffer, shortName, static_cast<int>(size));
    return static_cast<DWORD>(lstrlenW(shortName));
  };

  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_EQ(startedCommandLine,
            L"\"" + folder_ + L"\\update-finisher.exe\" \"" + staged_ + L"\" \"" + program_ + L"\"");
}

// Wine runs as root here, so rights are never refused: the refusals stand in for Windows's.
TEST_F(HandOverTest, RefusesWhenThisUserCannotReplaceTheProgram) {
  struct Case {
    const char* name;
    std::function<HANDLE(const WCHAR*, DWORD, DWORD)> refusal;
  } cases[] = {
      {"the program's file does not open for deletion",
       [this](const WCHAR* path, DWORD access, DWORD) {
         return path == program_ && access == DELETE ? Refused(ERROR_ACCESS_DENIED) : nullptr;
       }},
      {"no file can be made in its folder",
       [](const WCHAR*, DWORD, DWORD disposition) {
         return disposition == CREATE_NEW ? Refused(ERROR_ACCESS_DENIED) : nullptr;
       }},
      {"every name tried is taken",
       [](const WCHAR*, DWORD, DWORD disposition) {
         return disposition == CREATE_NEW ? Refused(ERROR_FILE_EXISTS) : nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refuseOpen = c.refusal;

    EXPECT_FALSE(UpdateFinisherHandOver(staged_.c_str()));

    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ELEVATION_REQUIRED));
    EXPECT_EQ(starts, 0) << "started although the update would fail";
    EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
    EXPECT_TRUE(Exists(staged_));
  }
}

// What the finisher would refuse, the header refuses first, each with its own reason.
TEST_F(HandOverTest, RefusesWhatTheFinisherWouldRefuse) {
  struct Case {
    const char* name;
    std::function<std::wstring()> arrange;  // the staged path
    DWORD reason;
  } cases[] = {
      {"the program's own file", [this] { return program_; }, static_cast<DWORD>(ERROR_CIRCULAR_DEPENDENCY)},
      {"the program's own file by its short name",
       [this] {
         WCHAR shortName[MAX_PATH];
         GetShortPathNameW(program_.c_str(), shortName, MAX_PATH);
         return std::wstring(shortName);
       },
       static_cast<DWORD>(ERROR_CIRCULAR_DEPENDENCY)},
      {"update-finisher.exe", [this] { return folder_ + L"\\update-finisher.exe"; }, static_cast<DWORD>(ERROR_BUSY)},
      // This version again, downloaded afresh: the same size, and the same bytes.
      {"the program's own bytes elsewhere",
       [this] {
         Copy(program_, staged_);
         return staged_;
       },
       static_cast<DWORD>(ERROR_FILE_EXISTS)},
      {"a read-only program",
       [this] {
         SetFileAttributesW(program_.c_str(), FILE_ATTRIBUTE_READONLY);
         return staged_;
       },
       static_cast<DWORD>(ERROR_FILE_READ_ONLY)},
      // The program's signer cannot be read whole: it counts as signed by someone no file can match.
      {"the program held by another process with no sharing",
       [this] {
         refuseOpen = [this](const WCHAR* path, DWORD access, DWORD) {
           return path == program_ && access == GENERIC_READ ? Refused(ERROR_SHARING_VIOLATION) : nullptr;
         };
         return staged_;
       },
       static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH)},
      {"the program's head read short",
       [this] {
         shortReadsOf = program_;
         return staged_;
       },
       static_cast<DWORD>(ERROR_INVALID_IMAGE_HASH)},
      {"a file elsewhere, with no room for it beside the program",
       [this] {
         freeBytes = [](ULARGE_INTEGER* free) {
           free->QuadPart = 4096;
           return TRUE;
         };
         return staged_;
       },
       static_cast<DWORD>(ERROR_DISK_FULL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring staged = c.arrange();

    EXPECT_FALSE(UpdateFinisherHandOver(staged.c_str()));

    EXPECT_EQ(GetLastError(), c.reason);
    EXPECT_EQ(starts, 0);
    freeBytes = nullptr;
    refuseOpen = nullptr;
    shortReadsOf.clear();
    shortReadHandle = INVALID_HANDLE_VALUE;
    SetFileAttributesW(program_.c_str(), FILE_ATTRIBUTE_NORMAL);
    CopyTagged(OwnPath(), staged_, "version 2");
  }
}

// Beside the program the new file is renamed, not copied: it needs no room of its own.
TEST_F(HandOverTest, NeedsNoRoomForAFileStagedBesideTheProgram) {
  const std::wstring beside = folder_ + L"\\long program name.new.exe";
  CopyTagged(OwnPath(), beside, "version 2");
  freeBytes = [](ULARGE_INTEGER* free) {
    free->QuadPart = 0;
    return TRUE;
  };

  EXPECT_TRUE(UpdateFinisherHandOver(beside.c_str()));

  DeleteFileW(beside.c_str());
  EXPECT_EQ(starts, 1);
}

// Started again after a refusal (an undone update among them), a program that hands over at every
// start would close and come back for ever: it is refused until it says the cause is fixed. Told
// that there was nothing to hand over (the update may have landed), it is not.
TEST_F(HandOverTest, RefusesInAProgramStartedAgainAfterARefusalUntilTheCauseIsFixed) {
  struct Case {
    const wchar_t* outcome;  // in the environment; null: none
    int read;
    bool refused;
  } cases[] = {
      {nullptr, -1, false}, {L"0", 0, false},   {L"19", 19, false}, {L"11", 11, true},
      {L"20", 20, true},    {L"21", 21, true},  {L"23", 23, false}, {L"1x", -1, false},
      {L"", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome == nullptr ? "none" : Utf8Of(c.outcome));
    SetEnvironmentVariableW(UPDATE_FINISHER_OUTCOME_VARIABLE, c.outcome);
    starts = 0;

    EXPECT_EQ(UpdateFinisherOutcome(), c.read);
    EXPECT_EQ(UpdateFinisherHandOver(staged_.c_str()), !c.refused);
    if (c.refused) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REQUEST_REFUSED));
      EXPECT_EQ(starts, 0);
      EXPECT_TRUE(UpdateFinisherHandOverEx(staged_.c_str(), UPDATE_FINISHER_CAUSE_FIXED));
    }
    EXPECT_EQ(starts, 1);
  }
}

// A path the code page cannot spell goes over by its short name; where the volume makes none, the
// hand-over is refused. Wine makes short names, so that volume exists here only this way.
TEST_F(HandOverTest, RefusesAPathTheCodePageCannotSpellWhereThereIsNoShortName) {
  const std::wstring staged = root_ + L"\\\xFF41pp.exe";
  Copy(OwnPath(), staged);
  noShortNames = true;
  reportedBuild = 7601;  // Windows 7: the finisher works in the system's code page

  EXPECT_FALSE(UpdateFinisherHandOver(staged.c_str()));

  DeleteFileW(staged.c_str());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(starts, 0);
}

TEST_F(HandOverTest, TriesAnotherTrialNameWhenOneIsTaken) {
  int taken = 2;
  refuseOpen = [&taken](const WCHAR*, DWORD, DWORD disposition) {
    return disposition == CREATE_NEW && taken-- > 0 ? Refused(ERROR_FILE_EXISTS) : nullptr;
  };

  EXPECT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_EQ(starts, 1);
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
}

// A new finisher shipped in an update takes the old one's place at once when none runs from it.
// While one does (the finisher that watches the new version's first start), it waits beside it,
// and the next hand-over puts it in place before it starts anything; a refused hand-over changes
// nothing. A waiting file that is no whole program is never put in place. The staged file stays.
TEST_F(HandOverTest, ReplacesTheFinisherAtOnceOrAtTheNextHandOver) {
  const std::wstring newFinisher = root_ + L"\\new-finisher.exe";
  CopyTagged(OwnPath(), newFinisher, "finisher 2");

  ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));

  EXPECT_TRUE(ReadAll(finisher_) == ReadAll(newFinisher)) << "not in place at once";
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  EXPECT_TRUE(Exists(newFinisher));

  CopyTagged(OwnPath(), newFinisher, "finisher 3");
  refuseMove = [this](const std::wstring& replaced) { return replaced == finisher_; };  // it runs

  ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));

  EXPECT_FALSE(ReadAll(finisher_) == ReadAll(newFinisher));
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;update-finisher.exe.new;");
  refuseMove = nullptr;  // it has ended
  EXPECT_FALSE(UpdateFinisherHandOver(program_.c_str()));
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;update-finisher.exe.new;")
      << "a refused hand-over changed a file";

  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_TRUE(ReadAll(finisher_) == ReadAll(newFinisher)) << "not put in place by the next hand-over";
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  EXPECT_EQ(starts, 1);

  const std::string serving = ReadAll(finisher_);
  HANDLE broken = CreateFileW((finisher_ + L".new").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(broken, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(broken, "MZ, and no more", 15, &written, nullptr);
  CloseHandle(broken);

  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_TRUE(ReadAll(finisher_) == serving) << "a part of a finisher put in place";
}

TEST_F(HandOverTest, ReplacesTheFinisherOnlyWithAWholeProgramOfItsPublisher) {
  const std::wstring junk = root_ + L"\\junk.exe";
  HANDLE file = CreateFileW(junk.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "<html>Not Found</html>", 22, &written, nullptr);
  CloseHandle(file);
  struct Case {
    const char* name;
    const WCHAR* staged;
    DWORD reason;
  } cases[] = {
      {"none", nullptr, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
      {"a relative path", L"new-finisher.exe", static_cast<DWORD>(ERROR_BAD_PATHNAME)},
      {"a missing file", L"C:\\no such folder\\update-finisher.exe", static_cast<DWORD>(ERROR_OPEN_FAILED)},
      {"no program", junk.c_str(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT)},
      {"this program's own file", program_.c_str(), static_cast<DWORD>(ERROR_CIRCULAR_DEPENDENCY)},
  };
  const std::string before = ReadAll(finisher_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);

    EXPECT_FALSE(UpdateFinisherReplaceFinisher(c.staged));

    EXPECT_EQ(GetLastError(), c.reason);
    EXPECT_TRUE(ReadAll(finisher_) == before);
    EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  }
  DeleteFileW(junk.c_str());

  // A copy beside the program that cannot be written whole leaves nothing there.
  const std::wstring newFinisher = root_ + L"\\new-finisher.exe";
  CopyTagged(OwnPath(), newFinisher, "finisher 2");
  failWrites = true;

  EXPECT_FALSE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));

  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_TRUE(ReadAll(finisher_) == before);
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;") << "a part of a finisher left";
  DeleteFileW(newFinisher.c_str());
}

// Each code the header sets has words of its own, which say what the header means by it.
TEST(HandOverErrorTextTest, SaysWhatTheHeaderMeansByEachOfItsCodes) {
  const std::string system = UpdateFinisherHandOverErrorText(ERROR_NOT_ENOUGH_MEMORY);
  std::set<std::string> texts;
  for (const DWORD code : {87, 4320, 216, 161, 1113, 206, 160, 2, 110, 193, 1059, 170, 80, 577, 112, 6009, 740}) {
    SCOPED_TRACE(code);
    const std::string text = UpdateFinisherHandOverErrorText(code);
    EXPECT_NE(text, system);
    EXPECT_TRUE(texts.insert(text).second) << "said of another code too: " << text;
  }
  EXPECT_NE(std::string(UpdateFinisherHandOverErrorText(ERROR_FILE_EXISTS)).find("downloaded again"), std::string::npos);
}

// The finisher's code page decides how a path goes over: from Windows 10 version 1903 (build
// 18362) on it is UTF-8, and every path goes by its long name, with or without short names;
// before, it is the system's, and a path that one cannot spell goes by its short name, or not at
// all. This process's own code page (1252 here) does not decide.
TEST_F(HandOverTest, SpellsPathsInTheFinishersCodePage) {
  const std::wstring staged = root_ + L"\\\xFF41pp \x0395\x65E5\xD83D\xDE00.exe";  // ａpp Ε日😀.exe
  CopyTagged(OwnPath(), staged, "version 2");
  WCHAR shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(staged.c_str(), shortName, MAX_PATH), 0u);
  if (std::wstring(shortName) == staged) GTEST_SKIP() << "no short name made here";
  struct Case {
    DWORD build;
    bool shortNames;
    std::wstring handedOver;  // empty: refused
  } cases[] = {
      {18362, true, staged},     {18362, false, staged}, {22631, false, staged},
      {17763, true, shortName}, {7601, false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + (c.shortNames ? "" : ", no short names"));
    reportedBuild = c.build;
    noShortNames = !c.shortNames;
    starts = 0;

    EXPECT_EQ(UpdateFinisherHandOver(staged.c_str()), !c.handedOver.empty());

    if (c.handedOver.empty()) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
      EXPECT_EQ(starts, 0);
    } else {
      EXPECT_EQ(startedCommandLine,
                L"\"" + finisher_ + L"\" \"" + c.handedOver + L"\" \"" + program_ + L"\"");
    }
  }
  DeleteFileW(staged.c_str());
}

// The restart's arguments go to the finisher in its environment, and in this process's only for
// the moment of its start: its command line stays three paths. None, or empty, leaves none there,
// whatever an earlier hand-over left.
TEST_F(HandOverTest, PassesTheRestartsArgumentsInTheFinishersEnvironmentOnly) {
  const std::wstring arguments = L"--open \"C:\\My Documents\\a b.txt\" \"\" 50%^ \"C:\\x\\\\\"";
  ASSERT_TRUE(UpdateFinisherHandOverWithArguments(staged_.c_str(), arguments.c_str()));

  EXPECT_EQ(startedArguments, arguments);
  EXPECT_EQ(startedCommandLine, L"\"" + finisher_ + L"\" \"" + staged_ + L"\" \"" + program_ + L"\"");
  EXPECT_EQ(GetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", nullptr, 0), 0u) << "left in this process";

  SetEnvironmentVariableW(L"UPDATE_FINISHER_ARGUMENTS", L"stale");
  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));
  EXPECT_EQ(startedArguments, L"-");
  ASSERT_TRUE(UpdateFinisherHandOverWithArguments(staged_.c_str(), L""));
  EXPECT_EQ(startedArguments, L"-");
}

// Arguments that cannot reach the program as given are refused before anything starts: a command
// line longer than Windows takes, with the program's quoted path and the blank before them, or
// text the finisher's code page cannot spell (a lone surrogate in UTF-8; a character the system's
// code page lacks before Windows 10 version 1903).
TEST_F(HandOverTest, RefusesArgumentsThatCannotReachTheProgram) {
  const size_t longest = 32767 - 1 - (program_.size() + 3);
  struct Case {
    const char* name;
    DWORD build;
    std::wstring arguments;
    bool refused;
  } cases[] = {
      {"as long as a command line takes", 18362, std::wstring(longest, L'x'), false},
      {"a character longer", 18362, std::wstring(longest + 1, L'x'), true},
      {"a lone surrogate", 18362, L"--open \xD800.txt", true},
      {"Cyrillic, in UTF-8", 18362, L"--open \x0444\x0430\x0439\x043B.txt", false},
      {"Cyrillic, in code page 1252", 7601, L"--open \x0444\x0430\x0439\x043B.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reportedBuild = c.build;
    starts = 0;

    EXPECT_EQ(UpdateFinisherHandOverWithArguments(staged_.c_str(), c.arguments.c_str()), !c.refused);

    if (c.refused) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
      EXPECT_EQ(starts, 0);
    } else {
      EXPECT_EQ(startedArguments, c.arguments);
    }
  }
}

// The release is one x64 finisher. A Windows that cannot run it is refused before anything starts,
// with a code of its own (CreateProcessW's would be ERROR_BAD_EXE_FORMAT, which the header gives
// a staged file that is no program): 32-bit Windows, and ARM64 Windows that emulates no x64.
TEST_F(HandOverTest, RefusesAWindowsThatCannotRunTheFinisher) {
  struct Case {
    const char* name;
    WORD machine;
    int attributes;  // of x64 on that machine; -1: no such query
    bool runs;
  } cases[] = {
      {"x64", PROCESSOR_ARCHITECTURE_AMD64, -1, true},
      {"32-bit x86", PROCESSOR_ARCHITECTURE_INTEL, -1, false},
      {"ARM64 that emulates x64 (Windows 11)", PROCESSOR_ARCHITECTURE_ARM64, 1, true},
      {"ARM64 that says x64 does not run", PROCESSOR_ARCHITECTURE_ARM64, 0, false},
      {"ARM64 with no such query (Windows 10 on ARM)", PROCESSOR_ARCHITECTURE_ARM64, -1, false},
      {"Itanium", 6, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeMachine = c.machine;
    machineAttributes = c.attributes;
    starts = 0;

    EXPECT_EQ(UpdateFinisherHandOver(staged_.c_str()), c.runs);

    EXPECT_EQ(starts, c.runs ? 1 : 0);
    if (!c.runs) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_EXE_MACHINE_TYPE_MISMATCH));
    }
    EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  }
}

}  // namespace
