// The hand-over header with the system calls it makes standing in for a finisher that answers as a test says, for a
// user without rights, a file of another owner, and a program started by its short name; everything else is the
// real system (under Wine).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Each call the header makes goes to the stand-in of the same name, which does what the test
// says or else what the system does.
#define UPDATE_FINISHER_CALL(function) Stand##function
// A finisher that never answers is ended this soon, not after the finisher's own bounds.
#define UPDATE_FINISHER_VERDICT_WAIT_MS 300
namespace {
std::function<HANDLE(const WCHAR* path, DWORD access, DWORD disposition)> refuseOpen;  // a refusal, or null
std::function<DWORD(WCHAR* buffer, DWORD size)> moduleFileName;                       // or the real one
std::wstring shortReadsOf;  // every read of this file gives a byte less than it could (a byte-range lock)
HANDLE shortReadHandle = INVALID_HANDLE_VALUE;
std::function<bool(HANDLE file, ULONGLONG offset)> failRead;  // a read that fails, or null
bool noShortNames = false;  // a volume that makes no 8.3 names
bool failWrites = false;  // every write fails, as on a full disk
// A file that a rename may not replace now (a program running from it), by its full path, or null.
std::function<bool(const std::wstring& replaced)> refuseRename;
// The owner the system reports for a file at that path, or null for the real one: a SID in its
// string form (S-1-5-32-544 for the Administrators).
std::function<const wchar_t*(const std::wstring& path)> ownerOf;
DWORD finisherVersion = 0x00010004;  // its version record's major and minor; 0: none
// A file's version record: its version (major and minor) and product name; no product: no record.
struct VersionRecord {
  DWORD version;
  const wchar_t* product;
};
std::function<VersionRecord(const std::wstring& path)> recordOf;
int versionReadFailures = 0;  // reads of a version record refused so first, as while a scanner holds it
bool emptyEnvironment = false;  // this process's environment holds no variable at all
long jobLimits = -1;  // this process is in a job with these limits; -1: as the system says
// What the finisher started answers: 0, ready; another code, a refusal; kNoVerdict, it ends
// without one; kNever, it never answers (and is ended).
constexpr DWORD kNoVerdict = 0xFFFF0001;
constexpr DWORD kNever = 0xFFFF0002;
DWORD answer = 0;
int failStartsWith1359 = 0;  // starts refused so first, as Wine's process creation does now and then
bool refuseBreakaway = false;  // a job around this one lets no process leave it
HANDLE sharedRecord = nullptr;  // the record's handle the last start was given
bool inheritableWhileWaiting = false;  // that handle, while the verdict is waited for
bool failWait = false;  // the wait for the verdict fails
// A finisher that answers after the hand-over gave up: its record's view, kept to answer in then.
void* lateVerdict = nullptr;
struct Started {
  std::wstring commandLine;
  DWORD flags = 0;         // its creation flags
  std::vector<std::wstring> order;  // the environment's entries, as the block holds them
  bool endsInTwoNuls = false;
  bool recordInheritable = false;  // the record's handle, while it is started
  unsigned int asked = 0xFFFFFFFFu;  // what the record asks of it
  std::wstring arguments;  // the restart's arguments in its environment; "-" for none
  bool inherits = false;   // it inherits handles (those of a list)
  bool record = false;     // a verdict's record in its environment
  std::set<std::wstring> environment;  // the whole block
};
Started started;
int starts = 0;
bool terminated = false;
HANDLE finisherProcess = nullptr;  // what stands for the started finisher: set when it has ended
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
std::wstring PathOf(HANDLE file) {
  WCHAR path[MAX_PATH * 2] = {};
  const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH * 2, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const std::wstring final(path, length);
  return final.rfind(L"\\\\?\\", 0) == 0 ? final.substr(4) : final;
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
// The finisher, as the test says it answers (below, once the header has said what its record is).
static BOOL WINAPI StandCreateProcessW(const WCHAR*, WCHAR* commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                                       BOOL inherits, DWORD flags, void* environment, const WCHAR*, STARTUPINFOW*,
                                       PROCESS_INFORMATION* process);
static BOOL WINAPI StandTerminateProcess(HANDLE process, UINT) {
  terminated = true;
  return SetEvent(process);
}
// The wait for the verdict: the record's handle looked at while it lasts; or a wait that fails.
static DWORD WINAPI StandWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD milliseconds) {
  DWORD inheritance = 0;
  inheritableWhileWaiting = sharedRecord != nullptr && GetHandleInformation(sharedRecord, &inheritance) &&
                            (inheritance & HANDLE_FLAG_INHERIT) != 0;
  if (failWait) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitForMultipleObjects(count, handles, all, milliseconds);
}
#define StandWaitForSingleObject WaitForSingleObject
#define StandCreateFileMappingW CreateFileMappingW
#define StandGetFileSizeEx GetFileSizeEx
static DWORD WINAPI StandGetShortPathNameW(const WCHAR* path, WCHAR* shortPath, DWORD size) {
  return noShortNames ? 0 : GetShortPathNameW(path, shortPath, size);
}
#define StandGetFileInformationByHandle GetFileInformationByHandle
static BOOL WINAPI StandReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  if (failRead && failRead(file, overlapped == nullptr ? 0 : (static_cast<ULONGLONG>(overlapped->OffsetHigh) << 32) | overlapped->Offset)) {
    *read = 0;
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  const BOOL done = ReadFile(file, buffer, size, read, overlapped);
  if (done && file == shortReadHandle && *read > 0) --*read;
  return done;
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
// Renames go to ntdll's NtSetInformationFile, found by name: the rename a test refuses is refused
// there, by the path it would replace (the folder's, and the name in it).
using SetInformation = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, int);
static SetInformation systemsSetInformation = nullptr;
static LONG NTAPI StandNtSetInformationFile(HANDLE file, void* io, void* information, ULONG size, int kind) {
  struct Rename {
    DWORD replaceIfExists;
    HANDLE rootDirectory;
    DWORD nameBytes;
    WCHAR name[1];
  };
  const Rename* rename = static_cast<const Rename*>(information);
  if (kind == 10 && refuseRename) {
    std::wstring folder = PathOf(rename->rootDirectory);
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    if (refuseRename(folder + std::wstring(rename->name, rename->nameBytes / sizeof(WCHAR)))) {
      return static_cast<LONG>(0xC0000022);  // STATUS_ACCESS_DENIED
    }
  }
  return systemsSetInformation(file, io, information, size, kind);
}
#define StandDeleteFileW DeleteFileW
#define StandFreeEnvironmentStringsW FreeEnvironmentStringsW
static WCHAR* WINAPI StandGetEnvironmentStringsW() {
  if (!emptyEnvironment) return GetEnvironmentStringsW();
  static WCHAR none[2] = {L'\0', L'\0'};
  return none;
}
static BOOL WINAPI StandIsProcessInJob(HANDLE process, HANDLE job, BOOL* in) {
  if (jobLimits < 0) return IsProcessInJob(process, job, in);
  *in = TRUE;
  return TRUE;
}
// Wine reports no job's limits (all zero, measured): the test says them.
static BOOL WINAPI StandQueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS kind, void* information, DWORD size, DWORD* written) {
  if (jobLimits < 0) return QueryInformationJobObject(job, kind, information, size, written);
  ZeroMemory(information, size);
  static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(information)->BasicLimitInformation.LimitFlags = static_cast<DWORD>(jobLimits);
  return TRUE;
}
static FARPROC WINAPI StandGetProcAddress(HMODULE module, const char* name) {
  if (lstrcmpA(name, "NtSetInformationFile") == 0) {
    systemsSetInformation = reinterpret_cast<SetInformation>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(StandNtSetInformationFile));
  }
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
// The version record: this test's own file has none, so the one the test names stands in, an
// update-finisher's of `finisherVersion` unless `recordOf` says otherwise for a file.
static std::wstring WithoutPrefix(const std::wstring& path) { return path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path; }
static VersionRecord RecordOf(const WCHAR* path) {
  if (recordOf) return recordOf(WithoutPrefix(path));
  return {finisherVersion, finisherVersion == 0 ? nullptr : L"update-finisher"};  // before 1.3: none
}
static DWORD WINAPI StandGetFileVersionInfoSizeW(const WCHAR* path, DWORD* handle) {
  *handle = 0;
  if (versionReadFailures > 0) {
    --versionReadFailures;
    SetLastError(ERROR_SHARING_VIOLATION);
    return 0;
  }
  if (RecordOf(path).product == nullptr) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(VS_FIXEDFILEINFO) + sizeof(const wchar_t*);
}
static BOOL WINAPI StandGetFileVersionInfoW(const WCHAR* path, DWORD, DWORD size, void* record) {
  ZeroMemory(record, size);
  const VersionRecord found = RecordOf(path);
  VS_FIXEDFILEINFO* fixed = static_cast<VS_FIXEDFILEINFO*>(record);
  fixed->dwSignature = 0xFEEF04BD;
  fixed->dwFileVersionMS = found.version;
  std::memcpy(fixed + 1, &found.product, sizeof found.product);
  return TRUE;
}
static BOOL WINAPI StandVerQueryValueW(const void* record, const WCHAR* block, void** found, UINT* size) {
  const VS_FIXEDFILEINFO* fixed = static_cast<const VS_FIXEDFILEINFO*>(record);
  if (std::wstring(block) == L"\\") {
    *found = const_cast<VS_FIXEDFILEINFO*>(fixed);
    *size = sizeof *fixed;
    return TRUE;
  }
  EXPECT_EQ(std::wstring(block), L"\\StringFileInfo\\040904B0\\ProductName");
  const wchar_t* product = nullptr;
  std::memcpy(&product, fixed + 1, sizeof product);
  *found = const_cast<wchar_t*>(product);
  *size = static_cast<UINT>(std::wcslen(product) + 1);
  return TRUE;
}
static DWORD WINAPI StandGetSecurityInfo(HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                         PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  const DWORD error = GetSecurityInfo(file, type, what, owner, group, dacl, sacl, descriptor);
  static PSID given = nullptr;
  if (error == ERROR_SUCCESS && ownerOf) {
    if (const wchar_t* sid = ownerOf(PathOf(file))) {
      if (given != nullptr) LocalFree(given);
      ConvertStringSidToSidW(sid, &given);
      *owner = given;
    }
  }
  return error;
}
}

#include "update_finisher.h"

// The finisher, as the test says it answers: through the record whose handle its environment names.
extern "C" BOOL WINAPI StandCreateProcessW(const WCHAR*, WCHAR* commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                                       BOOL inherits, DWORD flags, void* environment, const WCHAR*, STARTUPINFOW*,
                                       PROCESS_INFORMATION* process) {
  if (failStartsWith1359 > 0) {
    --failStartsWith1359;
    SetLastError(ERROR_INTERNAL_ERROR);
    return FALSE;
  }
  if (refuseBreakaway && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ++starts;
  started = Started();
  started.commandLine = commandLine;
  started.inherits = inherits != FALSE;
  started.flags = flags;
  started.arguments = L"-";
  UpdateFinisherVerdict* verdict = nullptr;
  const WCHAR* entry = static_cast<const WCHAR*>(environment);
  for (; *entry != L'\0'; entry += lstrlenW(entry) + 1) {
    const std::wstring variable = entry;
    started.environment.insert(variable);
    started.order.push_back(variable);
    if (variable.rfind(L"UPDATE_FINISHER_ARGUMENTS=", 0) == 0) started.arguments = variable.substr(26);
    if (variable.rfind(L"UPDATE_FINISHER_HAND_OVER=", 0) == 0) {
      started.record = true;
      const HANDLE memory = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::stoull(variable.substr(26))));
      verdict = static_cast<UpdateFinisherVerdict*>(MapViewOfFile(memory, FILE_MAP_WRITE, 0, 0, sizeof *verdict));
      DWORD inheritance = 0;
      started.recordInheritable = GetHandleInformation(memory, &inheritance) && (inheritance & HANDLE_FLAG_INHERIT) != 0;
      sharedRecord = memory;
    }
  }
  // An empty block is two NULs; any other ends in a second NUL after its last entry.
  started.endsInTwoNuls = entry[0] == L'\0' && (entry != environment || entry[1] == L'\0');
  finisherProcess = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (verdict != nullptr) {
    EXPECT_EQ(verdict->mark, UPDATE_FINISHER_VERDICT_MARK);
    EXPECT_EQ(verdict->caller, GetCurrentProcessId());
    EXPECT_EQ(verdict->error, UPDATE_FINISHER_VERDICT_PENDING);
    started.asked = verdict->asked;
    if (answer != kNever && answer != kNoVerdict) {
      verdict->error = answer;
      SetEvent(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(verdict->told)));
    }
    if (answer != 0 && answer != kNever) SetEvent(finisherProcess);  // refused, it ends
    if (answer == kNever) {
      lateVerdict = verdict;
    } else {
      UnmapViewOfFile(verdict);
    }
  }
  // The header closes what it is given: the test keeps its own handle to look at.
  DuplicateHandle(GetCurrentProcess(), finisherProcess, GetCurrentProcess(), &process->hProcess, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  process->hThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return TRUE;
}

namespace {

// The system's codes the header gives that some toolchains' winerror.h lack.
constexpr DWORD kErrorOperationInProgress = 329;  // ERROR_OPERATION_IN_PROGRESS
constexpr DWORD kErrorInvalidImageHash = 577;     // ERROR_INVALID_IMAGE_HASH
constexpr DWORD kErrorProcessInJob = 760;         // ERROR_PROCESS_IN_JOB
constexpr DWORD kErrorRequestRefused = 4320;      // ERROR_REQUEST_REFUSED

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

void Write(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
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

constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kStranger[] = L"S-1-5-21-1-2-3-1001";  // a user's who is not this one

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
    refuseRename = nullptr;
    ownerOf = nullptr;
    failRead = nullptr;
    failWrites = false;
    noShortNames = false;
    shortReadsOf.clear();
    shortReadHandle = INVALID_HANDLE_VALUE;
    finisherVersion = 0x00010004;
    answer = 0;
    failStartsWith1359 = 0;
    starts = 0;
    started = Started();
    terminated = false;
    reportedBuild = 0;
    nativeMachine = 0xFFFF;
    machineAttributes = -1;
    recordOf = nullptr;
    versionReadFailures = 0;
    emptyEnvironment = false;
    jobLimits = -1;
    refuseBreakaway = false;
    failWait = false;
    sharedRecord = nullptr;
  }

  void TearDown() override {
    SetFileAttributesW(program_.c_str(), FILE_ATTRIBUTE_NORMAL);
    moduleFileName = nullptr;
    refuseOpen = nullptr;
    refuseRename = nullptr;
    ownerOf = nullptr;
    failRead = nullptr;
    SetEnvironmentVariableW(UPDATE_FINISHER_OUTCOME_VARIABLE, nullptr);
    SetEnvironmentVariableW(UPDATE_FINISHER_ARGUMENTS_VARIABLE, nullptr);
    for (const std::wstring& file : {program_, finisher_, finisher_ + L".new", staged_}) DeleteFileW(file.c_str());
    RemoveDirectoryW(folder_.c_str());
    RemoveDirectoryW(root_.c_str());
  }

  std::wstring ThreePaths(const std::wstring& staged) const {
    return L"\"" + finisher_ + L"\" \"" + staged + L"\" \"" + program_ + L"\"";
  }

  std::wstring root_, folder_, program_, staged_;
  std::wstring finisher_ = L"";
};

// The finisher beside the program is started with the three paths in quotes, and the call returns
// what it says of the update before this process ends: TRUE once it is ready and waits; FALSE
// with its reason once it has refused and ended (nothing is left of it then). Any other end of the
// wait is the hand-over's to decide, and it ends the finisher: ERROR_TIMEOUT when no verdict came
// within its bounds, ERROR_PROCESS_ABORTED when it ended without one, and the wait's own error when
// the wait failed. Its record goes with it alone: inheritable only while it is started.
TEST_F(HandOverTest, ReturnsTheFinishersVerdict) {
  struct Case {
    const char* name;
    DWORD answer;
    DWORD error;  // 0: handed over
    bool waitFails;
  } cases[] = {
      {"ready", 0, 0, false},
      {"another finisher at work", kErrorOperationInProgress, kErrorOperationInProgress, false},
      {"another publisher's file", kErrorInvalidImageHash, kErrorInvalidImageHash, false},
      {"no verdict ever", kNever, ERROR_TIMEOUT, false},
      {"ended without a verdict", kNoVerdict, ERROR_PROCESS_ABORTED, false},
      {"the wait failed", kNever, ERROR_INVALID_HANDLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    failWait = c.waitFails;
    terminated = false;
    starts = 0;
    lateVerdict = nullptr;

    EXPECT_EQ(UpdateFinisherHandOver(staged_.c_str()), c.error == 0);

    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(WaitForSingleObject(finisherProcess, 0), WAIT_OBJECT_0) << "returned while the finisher runs";
    }
    EXPECT_EQ(terminated, c.answer == kNever || c.answer == kNoVerdict) << "ended whenever it gave no verdict";
    if (lateVerdict != nullptr) {
      // The finisher's verdict, as the hand-over gives up: the decision was taken, and it is lost.
      UpdateFinisherVerdict* const record = static_cast<UpdateFinisherVerdict*>(lateVerdict);
      EXPECT_NE(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&record->error), 0,
                                           static_cast<LONG>(UPDATE_FINISHER_VERDICT_PENDING)),
                static_cast<LONG>(UPDATE_FINISHER_VERDICT_PENDING))
          << "a verdict still taken after the hand-over gave up";
      EXPECT_EQ(record->error, c.error);
      UnmapViewOfFile(lateVerdict);
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(started.commandLine, ThreePaths(staged_));
    EXPECT_TRUE(started.record && started.inherits) << "its record and nothing else goes with it";
    EXPECT_TRUE(started.recordInheritable) << "the record not inheritable by the finisher";
    EXPECT_FALSE(inheritableWhileWaiting) << "the record inheritable by whatever else this process starts";
    EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  }
}

// The finisher is told whether it may ask for administrator rights, and only when the call asks;
// the flag changes nothing else the call does.
TEST_F(HandOverTest, TellsTheFinisherWhetherItMayAskForTheRights) {
  for (const DWORD flags : {DWORD{0}, DWORD{UPDATE_FINISHER_ELEVATE_IF_NEEDED},
                            DWORD{UPDATE_FINISHER_ELEVATE_IF_NEEDED | UPDATE_FINISHER_CAUSE_FIXED}}) {
    SCOPED_TRACE(flags);
    answer = 0;
    starts = 0;

    EXPECT_TRUE(UpdateFinisherHandOverEx(staged_.c_str(), flags));

    EXPECT_EQ(starts, 1);
    EXPECT_EQ(started.asked, flags & UPDATE_FINISHER_ELEVATE_IF_NEEDED);
    EXPECT_EQ(started.commandLine, ThreePaths(staged_));
  }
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

  EXPECT_EQ(started.commandLine, ThreePaths(staged_));
}

// Wine's process creation fails now and then with an internal error, which a second try does not:
// the start is tried again, a few times.
TEST_F(HandOverTest, StartsTheFinisherAgainAfterAnInternalError) {
  failStartsWith1359 = 2;
  EXPECT_TRUE(UpdateFinisherHandOver(staged_.c_str()));
  EXPECT_EQ(starts, 1);

  failStartsWith1359 = 5;
  starts = 0;
  EXPECT_FALSE(UpdateFinisherHandOver(staged_.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNAL_ERROR));
  EXPECT_EQ(starts, 0);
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
      EXPECT_EQ(GetLastError(), kErrorRequestRefused);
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

// The finisher's environment is this process's, which stays as it was: a variable of the
// finisher's own this process inherited is not passed on, the restart's arguments and the
// verdict's record are added. Its command line stays three paths.
TEST_F(HandOverTest, GivesTheFinisherItsVariablesAndLeavesThisProcesssEnvironmentAsItWas) {
  const std::wstring arguments = L"--open \"C:\\My Documents\\a b.txt\" \"\" 50%^ \"C:\\x\\\\\"";
  SetEnvironmentVariableW(L"UF_TEST_MINE", L"kept");
  SetEnvironmentVariableW(UPDATE_FINISHER_ARGUMENTS_VARIABLE, L"stale");

  ASSERT_TRUE(UpdateFinisherHandOverWithArguments(staged_.c_str(), arguments.c_str()));

  EXPECT_EQ(started.arguments, arguments);
  EXPECT_EQ(started.commandLine, ThreePaths(staged_));
  EXPECT_EQ(started.environment.count(L"UF_TEST_MINE=kept"), 1u);
  WCHAR value[16] = {};
  EXPECT_EQ(GetEnvironmentVariableW(UPDATE_FINISHER_ARGUMENTS_VARIABLE, value, 16), 5u);
  EXPECT_EQ(std::wstring(value), L"stale") << "this process's own variable changed";
  EXPECT_EQ(GetEnvironmentVariableW(UPDATE_FINISHER_HAND_OVER_VARIABLE, nullptr, 0), 0u);

  for (const WCHAR* none : {static_cast<const WCHAR*>(nullptr), L""}) {
    ASSERT_TRUE(UpdateFinisherHandOverWithArguments(staged_.c_str(), none));
    EXPECT_EQ(started.arguments, L"-") << "a variable this process inherited taken for arguments";
  }
  SetEnvironmentVariableW(L"UF_TEST_MINE", nullptr);
}

// The block is sorted by name, as Windows asks (ASCII letters compared in capitals), the variables
// added in their places, and ends in two NULs, an empty one too.
TEST_F(HandOverTest, GivesTheFinisherASortedBlockEndingInTwoNuls) {
  const auto name = [](const std::wstring& entry) {
    std::wstring upper = entry.substr(0, entry.find(L'=', 1));
    for (wchar_t& c : upper) c = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c;
    return upper;
  };
  SetEnvironmentVariableW(L"zz_uf_test_last", L"1");
  SetEnvironmentVariableW(L"UPDATE_FINISHER_Z", L"1");
  for (const DWORD version : {0x00010004ul, 0x00010003ul}) {
    finisherVersion = version;
    ASSERT_TRUE(UpdateFinisherHandOverWithArguments(staged_.c_str(), L"--restore"));
    for (size_t i = 1; i < started.order.size(); ++i) {
      EXPECT_LT(name(started.order[i - 1]), name(started.order[i])) << "out of order";
    }
    EXPECT_TRUE(started.endsInTwoNuls);
  }
  SetEnvironmentVariableW(L"zz_uf_test_last", nullptr);
  SetEnvironmentVariableW(L"UPDATE_FINISHER_Z", nullptr);
  // Nothing at all: a finisher before 1.3 gets no variable of the hand-over's.
  emptyEnvironment = true;
  finisherVersion = 0;
  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));
  EXPECT_TRUE(started.order.empty());
  EXPECT_TRUE(started.endsInTwoNuls);
}

// A scanner's hold or low memory while the finisher's version record is read is no "no record":
// it is read again within a short bound, and past it the hand-over fails with the reason rather
// than take a route the finisher may not speak.
TEST_F(HandOverTest, ReadsTheFinishersVersionRecordAgainOrFails) {
  versionReadFailures = 3;
  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));
  EXPECT_TRUE(started.record) << "the verdict's route";
  versionReadFailures = 1000;
  starts = 0;
  EXPECT_FALSE(UpdateFinisherHandOver(staged_.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(starts, 0);
}

// In a job that ends its processes with its last handle (a launcher's, a runner's), a finisher
// started inside it would end with this process, the update never done: it leaves the job where
// the job lets it, and is not started where it does not (nor where a job around that one does
// not). In any other job it stays, as the program it restarts does. Wine reports no job's limits:
// the test says them.
TEST_F(HandOverTest, StartsTheFinisherSoThatItOutlivesThisProcess) {
  struct Case {
    const char* name;
    long limits;  // -1: in no job
    bool outerRefuses;
    bool breaksAway;
    DWORD refused;
  } cases[] = {
      {"in no job", -1, false, false, 0},
      {"in a job that ends nothing", JOB_OBJECT_LIMIT_BREAKAWAY_OK, false, false, 0},
      {"in a job that ends its processes, and lets them leave",
       JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, false, true, 0},
      {"in a job that ends its processes, and lets them all leave silently",
       JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false, false, 0},
      {"in a job that ends its processes, and keeps them", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, false, false,
       kErrorProcessInJob},
      {"in such a job that lets them leave, inside one that does not",
       JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, true, false, kErrorProcessInJob},
  };
  for (const DWORD version : {0x00010004ul, 0x00010003ul}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == 0x00010004ul ? "" : ", a 1.3 finisher"));
      finisherVersion = version;
      jobLimits = c.limits;
      refuseBreakaway = c.outerRefuses;
      starts = 0;

      EXPECT_EQ(UpdateFinisherHandOver(staged_.c_str()), c.refused == 0);

      if (c.refused != 0) {
        EXPECT_EQ(GetLastError(), c.refused);
        EXPECT_EQ(starts, 0);
      } else {
        EXPECT_EQ((started.flags & CREATE_BREAKAWAY_FROM_JOB) != 0, c.breaksAway);
      }
    }
  }
}

// A program keeps the finisher it shipped with: each is served as it understands, by its version
// record. 1.4 on: its verdict first. 1.3: started, with the restart's arguments, and trusted to
// decide once this process has ended; it starts the program with CreateProcessA, which takes 65,535
// bytes, fewer than 32,767 characters of UTF-8 may be. Before 1.3 (no record): two paths alone, in
// the system's code page on every Windows (so the short name of a path it cannot spell, even where
// later finishers take UTF-8), and no arguments it could carry.
TEST_F(HandOverTest, ServesEveryShippedFinisherInTheWayItUnderstands) {
  const std::wstring staged = root_ + L"\\\xFF41pp \x0395\x65E5.exe";  // ａpp Ε日.exe, which code page 1252 lacks
  CopyTagged(OwnPath(), staged, "version 2");
  WCHAR shortName[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(staged.c_str(), shortName, MAX_PATH), 0u);
  if (std::wstring(shortName) == staged) GTEST_SKIP() << "no short name made here";
  const std::wstring cjk(22000, L'\x65E5');  // 22,000 characters, 66,000 bytes in UTF-8
  struct Case {
    const char* name;
    DWORD version;
    std::wstring arguments;
    DWORD refused;          // 0: handed over
    bool record;            // its verdict waited for
    std::wstring handedOver;  // the staged path as it goes over
  } cases[] = {
      {"1.4", 0x00010004, L"--restore", 0, true, staged},
      {"1.4, arguments past 65,535 bytes", 0x00010004, cjk, 0, true, staged},
      {"1.5", 0x00010005, L"", 0, true, staged},
      {"1.3", 0x00010003, L"--restore", 0, false, staged},
      {"1.3, arguments past 65,535 bytes", 0x00010003, cjk, ERROR_BAD_ARGUMENTS, false, L""},
      {"1.2", 0, L"", 0, false, shortName},
      {"1.2, with arguments", 0, L"--restore", ERROR_NOT_SUPPORTED, false, L""},
  };
  reportedBuild = 19045;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finisherVersion = c.version;
    starts = 0;
    started = Started();

    EXPECT_EQ(UpdateFinisherHandOverWithArguments(staged.c_str(), c.arguments.c_str()), c.refused == 0);

    if (c.refused != 0) {
      EXPECT_EQ(GetLastError(), c.refused);
      EXPECT_EQ(starts, 0);
      continue;
    }
    EXPECT_EQ(started.commandLine, ThreePaths(c.handedOver));
    EXPECT_EQ(started.record, c.record);
    EXPECT_EQ(started.inherits, c.record) << "handles inherited by a finisher that takes none";
    EXPECT_EQ(started.arguments, c.arguments.empty() ? L"-" : c.arguments);
  }
  DeleteFileW(staged.c_str());
}

// A new finisher shipped in an update takes the old one's place at once when none runs from it.
// While one does (the finisher that watches the new version's first start), it waits beside it,
// and the next hand-over puts it in place before it starts anything. A waiting file that is no
// whole program is never put in place. The staged file stays. A hand-over with no finisher beside
// the program but one waiting puts that one in place and goes on.
TEST_F(HandOverTest, ReplacesTheFinisherAtOnceOrAtTheNextHandOver) {
  const std::wstring newFinisher = root_ + L"\\new-finisher.exe";
  CopyTagged(OwnPath(), newFinisher, "finisher 2");

  ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));

  EXPECT_TRUE(ReadAll(finisher_) == ReadAll(newFinisher)) << "not in place at once";
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  EXPECT_TRUE(Exists(newFinisher));

  CopyTagged(OwnPath(), newFinisher, "finisher 3");
  refuseRename = [this](const std::wstring& replaced) { return replaced == finisher_; };  // it runs

  ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));

  EXPECT_FALSE(ReadAll(finisher_) == ReadAll(newFinisher));
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;update-finisher.exe.new;");
  refuseRename = nullptr;  // it has ended

  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_TRUE(ReadAll(finisher_) == ReadAll(newFinisher)) << "not put in place by the next hand-over";
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  EXPECT_EQ(starts, 1);

  const std::string serving = ReadAll(finisher_);
  Write(finisher_ + L".new", "MZ, and no more");

  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_TRUE(ReadAll(finisher_) == serving) << "a part of a finisher put in place";
  DeleteFileW((finisher_ + L".new").c_str());

  CopyTagged(OwnPath(), finisher_ + L".new", "finisher 4");
  DeleteFileW(finisher_.c_str());

  ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

  EXPECT_NE(ReadAll(finisher_).find("finisher 4"), std::string::npos) << "the waiting finisher did not serve";
  EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
}

// A program named by another form of its path (\\?\C:\..., as a share's \\server\share\... is
// another) replaces its finisher, and a waiting one is put in place: the rename goes into the
// folder held, by name, whatever form its path takes.
TEST_F(HandOverTest, ReplacesTheFinisherOfAProgramNamedByAnyFormOfItsPath) {
  const std::wstring newFinisher = root_ + L"\\new-finisher.exe";
  for (const std::wstring& prefix : {std::wstring(), std::wstring(L"\\\\?\\")}) {
    SCOPED_TRACE(Utf8Of(prefix));
    Copy(OwnPath(), finisher_);
    CopyTagged(OwnPath(), newFinisher, "finisher 2");
    const std::wstring named = prefix + program_;
    moduleFileName = [named](WCHAR* buffer, DWORD size) {
      lstrcpynW(buffer, named.c_str(), static_cast<int>(size));
      return static_cast<DWORD>(named.size());
    };

    ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str())) << GetLastError();

    EXPECT_TRUE(ReadAll(finisher_) == ReadAll(newFinisher));
    CopyTagged(OwnPath(), finisher_ + L".new", "finisher 3");

    ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str())) << GetLastError();

    EXPECT_NE(ReadAll(finisher_).find("finisher 3"), std::string::npos) << "the waiting finisher not put in place";
    EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;");
  }
  DeleteFileW(newFinisher.c_str());
}

// A new finisher is checked as strictly as a new program: a whole program, of a trusted owner
// (Wine runs as root: the owners stand in), signed by a publisher of the program's or the old
// finisher's when either is signed (the end-to-end suite signs), held from its check to its
// copy (a download swapped in between is refused, not copied), and copied whole or not at all.
TEST_F(HandOverTest, ReplacesTheFinisherOnlyWithAWholeProgramOfATrustedOwner) {
  const std::wstring junk = root_ + L"\\junk.exe";
  Write(junk, "<html>Not Found</html>");
  const std::wstring newFinisher = root_ + L"\\new-finisher.exe";
  CopyTagged(OwnPath(), newFinisher, "finisher 2");
  struct Case {
    const char* name;
    const WCHAR* staged;
    DWORD reason;
    std::function<void()> arrange;
  } cases[] = {
      {"none", nullptr, static_cast<DWORD>(ERROR_INVALID_PARAMETER), nullptr},
      {"a relative path", L"new-finisher.exe", static_cast<DWORD>(ERROR_BAD_PATHNAME), nullptr},
      {"a missing file", L"C:\\no such folder\\update-finisher.exe", static_cast<DWORD>(ERROR_OPEN_FAILED), nullptr},
      {"no program", junk.c_str(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT), nullptr},
      // This program's own file carries no update-finisher version record either.
      {"this program's own file", program_.c_str(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND), [this] {
         recordOf = [this](const std::wstring& path) {
           return path == program_ ? VersionRecord{0x00020000, L"My Application"} : VersionRecord{0x00010004, L"update-finisher"};
         };
       }},
      // Any whole program is no finisher: put in place, it would take every later hand-over's two
      // paths and do nothing with them.
      {"a program with no version record", newFinisher.c_str(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND),
       [&newFinisher] {
         recordOf = [&newFinisher](const std::wstring& path) {
           return path == newFinisher ? VersionRecord{0, nullptr} : VersionRecord{0x00010004, L"update-finisher"};
         };
       }},
      {"another product's version record", newFinisher.c_str(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND),
       [&newFinisher] {
         recordOf = [&newFinisher](const std::wstring& path) {
           return path == newFinisher ? VersionRecord{0x00020000, L"My Application"} : VersionRecord{0x00010004, L"update-finisher"};
         };
       }},
      {"another user's file", newFinisher.c_str(), static_cast<DWORD>(ERROR_INVALID_OWNER),
       [this, &newFinisher] { ownerOf = [newFinisher](const std::wstring& path) { return path == newFinisher ? kStranger : nullptr; }; }},
      {"its head read short", newFinisher.c_str(), static_cast<DWORD>(ERROR_OPEN_FAILED),
       [&newFinisher] { shortReadsOf = newFinisher; }},
      // A read that fails part-way through the copy fails the copy: its second block's.
      {"a read that fails part-way", newFinisher.c_str(), static_cast<DWORD>(ERROR_READ_FAULT),
       [&newFinisher] {
         failRead = [&newFinisher](HANDLE file, ULONGLONG offset) { return PathOf(file) == newFinisher && offset == 4096; };
       }},
  };
  const std::string before = ReadAll(finisher_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();

    EXPECT_FALSE(UpdateFinisherReplaceFinisher(c.staged));

    EXPECT_EQ(GetLastError(), c.reason);
    EXPECT_TRUE(ReadAll(finisher_) == before);
    EXPECT_EQ(FilesIn(folder_), L"long program name.exe;update-finisher.exe;") << "a part of a finisher left";
    ownerOf = nullptr;
    recordOf = nullptr;
    failRead = nullptr;
    shortReadsOf.clear();
    shortReadHandle = INVALID_HANDLE_VALUE;
  }

  // Owned by the Administrators (an installer's), it serves.
  ownerOf = [&newFinisher](const std::wstring& path) { return path == newFinisher ? kAdministrators : nullptr; };
  ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));
  EXPECT_TRUE(ReadAll(finisher_) == ReadAll(newFinisher));

  // Swapped for another file between its check and its copy: it is held, so no swap happens.
  CopyTagged(OwnPath(), newFinisher, "finisher 3");
  const std::string checked = ReadAll(newFinisher);
  const std::wstring swapped = root_ + L"\\swapped.exe";
  CopyTagged(OwnPath(), swapped, "someone else's");
  bool swapRefused = false;
  failRead = [&](HANDLE file, ULONGLONG) {
    if (PathOf(file) == newFinisher && !swapRefused) {
      swapRefused = !MoveFileExW(swapped.c_str(), newFinisher.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    return false;
  };
  refuseRename = [this](const std::wstring& replaced) { return replaced == finisher_; };  // it runs: it waits

  ASSERT_TRUE(UpdateFinisherReplaceFinisher(newFinisher.c_str()));

  EXPECT_TRUE(swapRefused) << "the staged file was replaced while it was checked";
  EXPECT_TRUE(ReadAll(finisher_ + L".new") == checked);
  DeleteFileW(swapped.c_str());
  DeleteFileW(junk.c_str());
  DeleteFileW(newFinisher.c_str());
}

// A waiting finisher serves only when its owner is this user, the Administrators or SYSTEM: in a
// folder where users may create files, another user's would be run with this program's rights.
// Refused, it is left alone, and the finisher in place serves.
TEST_F(HandOverTest, PutsAWaitingFinisherInPlaceOnlyWhenItsOwnerIsTrusted) {
  struct Case {
    const wchar_t* owner;  // null: this process's user
    bool record;           // it carries update-finisher's version record
    bool serves;
  } cases[] = {{nullptr, true, true}, {kAdministrators, true, true}, {L"S-1-5-18", true, true},
               {kStranger, true, false}, {nullptr, false, false}};
  const std::wstring waiting = finisher_ + L".new";
  for (const Case& c : cases) {
    SCOPED_TRACE((c.owner == nullptr ? "this user" : Utf8Of(c.owner)) + (c.record ? "" : ", no version record"));
    Copy(OwnPath(), finisher_);
    CopyTagged(OwnPath(), waiting, "finisher 2");
    const std::string waitingBytes = ReadAll(waiting);
    ownerOf = [&waiting, &c](const std::wstring& path) { return path == waiting ? c.owner : nullptr; };
    recordOf = [&waiting, &c](const std::wstring& path) {
      return path == waiting && !c.record ? VersionRecord{0, nullptr} : VersionRecord{0x00010004, L"update-finisher"};
    };

    ASSERT_TRUE(UpdateFinisherHandOver(staged_.c_str()));

    EXPECT_EQ(ReadAll(finisher_) == waitingBytes, c.serves);
    EXPECT_EQ(Exists(waiting), !c.serves) << "a refused waiting finisher is left alone";
    DeleteFileW(waiting.c_str());
  }
}

// Each code the header sets has words of its own, which say what the header means by it.
TEST(HandOverErrorTextTest, SaysWhatTheHeaderMeansByEachOfItsCodes) {
  const std::string system = UpdateFinisherHandOverErrorText(ERROR_NOT_ENOUGH_MEMORY);
  std::set<std::string> texts;
  for (const DWORD code : {87, 4320, 216, 161, 1113, 206, 160, 50, 2, 760, 110, 193, 1059, 170, 80, 577, 112, 6009, 740,
                           1223, 329, 82, 582, 1235, 1307, 1813, 1460, 1067, 1359}) {
    SCOPED_TRACE(code);
    const std::string text = UpdateFinisherHandOverErrorText(code);
    EXPECT_NE(text, system);
    EXPECT_TRUE(texts.insert(text).second) << "said of another code too: " << text;
  }
  EXPECT_NE(std::string(UpdateFinisherHandOverErrorText(ERROR_FILE_EXISTS)).find("downloaded again"), std::string::npos);
  EXPECT_NE(std::string(UpdateFinisherHandOverErrorText(ERROR_INVALID_OWNER)).find("waiting"), std::string::npos);
  // A finisher that gave no verdict, or one it cannot have meant, may have made the old version's
  // second name: the words say so, and what removes it.
  for (const DWORD code : {ERROR_TIMEOUT, ERROR_PROCESS_ABORTED}) {
    const std::string text = UpdateFinisherHandOverErrorText(code);
    EXPECT_NE(text.find("second name"), std::string::npos) << text;
    EXPECT_NE(text.find("next hand-over"), std::string::npos) << text;
  }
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
      EXPECT_EQ(started.commandLine, ThreePaths(c.handedOver));
    }
  }
  DeleteFileW(staged.c_str());
}

// A finisher before 1.4 decides once this process has gone, so arguments that cannot reach the
// program as given are refused here before anything starts: a command line longer than Windows
// takes, with the program's quoted path and the blank before them, or text the finisher's code page
// cannot spell (a lone surrogate in UTF-8; a character the system's code page lacks before
// Windows 10 version 1903). From 1.4 the finisher makes that check itself and tells it in its
// verdict: they go over as they are.
TEST_F(HandOverTest, RefusesArgumentsThatCannotReachTheProgram) {
  const size_t longest = 32767 - 1 - (program_.size() + 3);
  struct Case {
    const char* name;
    DWORD version;
    DWORD build;
    std::wstring arguments;
    bool refused;
  } cases[] = {
      {"as long as a command line takes", 0x00010003, 18362, std::wstring(longest, L'x'), false},
      {"a character longer", 0x00010003, 18362, std::wstring(longest + 1, L'x'), true},
      {"a lone surrogate", 0x00010003, 18362, L"--open \xD800.txt", true},
      {"Cyrillic, in UTF-8", 0x00010003, 18362, L"--open \x0444\x0430\x0439\x043B.txt", false},
      {"Cyrillic, in code page 1252", 0x00010003, 7601, L"--open \x0444\x0430\x0439\x043B.txt", true},
      {"a character longer, to 1.4", 0x00010004, 18362, std::wstring(longest + 1, L'x'), false},
      {"a lone surrogate, to 1.4", 0x00010004, 18362, L"--open \xD800.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finisherVersion = c.version;
    reportedBuild = c.build;
    starts = 0;

    EXPECT_EQ(UpdateFinisherHandOverWithArguments(staged_.c_str(), c.arguments.c_str()), !c.refused);

    if (c.refused) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
      EXPECT_EQ(starts, 0);
    } else {
      EXPECT_EQ(started.arguments, c.arguments);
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

namespace {

// The README, found from this suite's own folder.
std::string ReadReadme() {
  WCHAR module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path = module;
  path.erase(path.rfind(L'\\') + 1);
  for (const char* c = README_FROM_SUITE; *c != '\0'; ++c) path += *c == '/' ? L'\\' : static_cast<WCHAR>(*c);
  std::string text;
  if (FILE* file = _wfopen(path.c_str(), L"rb")) {
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, read);
    std::fclose(file);
  }
  EXPECT_FALSE(text.empty()) << "no README at " << std::string(path.begin(), path.end());
  return text;
}

// The codes in the first column of the table under `heading`: its rows that begin with a number.
std::set<long> CodesOfTable(const std::string& readme, const std::string& heading) {
  std::set<long> codes;
  const size_t at = readme.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  if (at == std::string::npos) return codes;
  std::istringstream lines(readme.substr(at + heading.size() + 2));
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    char* end = nullptr;
    const long code = std::strtol(line.c_str() + 1, &end, 10);
    if (end != line.c_str() + 1 && std::string(end).rfind(" |", 0) == 0) {
      EXPECT_TRUE(codes.insert(code).second) << code << " twice";
    }
  }
  return codes;
}

}  // namespace

// The README's two tables hold every code the header gives words for and every exit code it names,
// and no other: a new code cannot be missing from them, nor an old one linger.
TEST(ReadmeCodesTest, TheTablesHoldEveryCodeAndNoOther) {
  const std::string readme = ReadReadme();
  const std::set<long> codes = CodesOfTable(readme, "### Every code the call can give");
  const std::set<long> exits = CodesOfTable(readme, "### Exit codes, and the outcome the restarted program reads");
  const std::string unknown = UpdateFinisherHandOverErrorText(0xFFFFFFF0u);
  for (DWORD code = 1; code < 20000; ++code) {
    EXPECT_EQ(codes.count(static_cast<long>(code)) == 1, unknown != UpdateFinisherHandOverErrorText(code)) << code;
  }
  const std::string unknownOutcome = UpdateFinisherOutcomeText(-1000);
  for (int outcome = 0; outcome < 256; ++outcome) {
    EXPECT_EQ(exits.count(outcome) == 1, unknownOutcome != UpdateFinisherOutcomeText(outcome)) << outcome;
  }
}
