// A stand-in for a program that updates itself: holds its file busy on request, or records how it was started.
//
//   e2e-app.exe --hold <ms>              keeps running for <ms> milliseconds (the benchmarks' old version)
//   e2e-app.exe --hold-until <event>     keeps running (so its file cannot be deleted) until the named
//                                        event is set, or two minutes have passed
//   e2e-app.exe --hand-over <staged> [<linger ms>]
//                                        hands its update over through update_finisher.h (with the
//                                        restart arguments restart-arguments.txt beside it holds,
//                                        UTF-8, if there is one; asking for administrator rights if
//                                        needed when elevate-if-needed.txt is beside it), writes
//                                        handover-<pid>.txt next to itself (how long the call took;
//                                        once handed over, the names beside it then
//                                        and how long the finisher it started took to answer a post
//                                        to its queue, which it makes in its wait), lingers, and ends
//   e2e-app.exe                          (as update-finisher starts it) first, by its version tag: "crash..."
//                                        dies of an access violation at once; then writes
//                                        record-<pid>.txt next to itself,
//                                        with the outcome UpdateFinisherOutcome() reads; then, as a naive
//                                        program would at every start, copies the file that
//                                        naive-download.txt beside it names (if there is one) to the
//                                        staged path, and hands over the file that naive-staged.txt
//                                        beside it names, if there is one ("handcrash..." dies of an
//                                        access violation once it has, handed over or refused); by its
//                                        version tag again,
//                                        "exit1..." ends with exit code 1 after its record, and
//                                        "linger..." after its record waits for the event that
//                                        linger-event.txt beside it names (two minutes at most),
//                                        "lingercrash..." waits so too and then dies of an access
//                                        violation, and "ctrlc..." ends as Ctrl+C ends a console
//                                        program (0xC000013A); before its record, it puts the
//                                        update-finisher.exe that finisher-update.txt beside it names
//                                        in place through the header, and records how that went; the
//                                        record names the process that started it
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ansi_path.h"

// The hand-over's system calls as they are, but for what Wine cannot report: the limits of the job
// this process runs in (Wine keeps them, and reports none), which the suite gives in E2E_JOB_LIMITS.
#define UPDATE_FINISHER_CALL(function) E2e##function
#define E2eCloseHandle CloseHandle
#define E2eCreateFileMappingW CreateFileMappingW
#define E2eCreateFileW CreateFileW
#define E2eCreateProcessW CreateProcessW
#define E2eFlushFileBuffers FlushFileBuffers
#define E2eFreeEnvironmentStringsW FreeEnvironmentStringsW
#define E2eGetEnvironmentStringsW GetEnvironmentStringsW
#define E2eGetFileAttributesW GetFileAttributesW
#define E2eGetFileInformationByHandle GetFileInformationByHandle
#define E2eGetFileSizeEx GetFileSizeEx
#define E2eGetFileVersionInfoSizeW GetFileVersionInfoSizeW
#define E2eGetFileVersionInfoW GetFileVersionInfoW
#define E2eGetLongPathNameW GetLongPathNameW
#define E2eGetModuleFileNameW GetModuleFileNameW
#define E2eGetNativeSystemInfo GetNativeSystemInfo
#define E2eGetProcAddress GetProcAddress
#define E2eGetSecurityInfo GetSecurityInfo
#define E2eGetShortPathNameW GetShortPathNameW
#define E2eIsProcessInJob IsProcessInJob
#define E2eReadFile ReadFile
#define E2eSetFileInformationByHandle SetFileInformationByHandle
#define E2eTerminateProcess TerminateProcess
#define E2eVerQueryValueW VerQueryValueW
#define E2eWaitForMultipleObjects WaitForMultipleObjects
#define E2eWaitForSingleObject WaitForSingleObject
#define E2eWriteFile WriteFile
static BOOL WINAPI E2eQueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS kind, void* information, DWORD size,
                                                DWORD* written) {
  const BOOL queried = QueryInformationJobObject(job, kind, information, size, written);
  char limits[16] = {};
  if (queried && kind == JobObjectExtendedLimitInformation &&
      GetEnvironmentVariableA("E2E_JOB_LIMITS", limits, sizeof limits) > 0) {
    static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(information)->BasicLimitInformation.LimitFlags =
        std::strtoul(limits, nullptr, 16);
  }
  return queried;
}

#include "update_finisher.h"
#include "version_tag.h"
#include "win32_helpers.h"

namespace {

std::string Utf8(const WCHAR* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(length > 0 ? static_cast<size_t>(length - 1) : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], length, nullptr, nullptr);
  return utf8;
}

// Written under a temporary name and renamed, so a reader never sees half a record; beside the
// program by its Unicode path, which may hold what the ANSI code page cannot spell.
void WriteRecord(const char* kind, const std::string& record) {
  WCHAR module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring base = module;
  base.erase(base.rfind(L'\\') + 1);
  base += std::wstring(kind, kind + std::strlen(kind)) + L"-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring temporary = base + L".tmp";
  if (FILE* file = _wfopen(temporary.c_str(), L"wb")) {
    std::fwrite(record.data(), 1, record.size(), file);
    std::fclose(file);
    MoveFileW(temporary.c_str(), (base + L".txt").c_str());
  }
}

// The text restart-arguments.txt beside the program holds (UTF-8), in Unicode; empty when there
// is none.
std::wstring RestartArgumentsBeside() {
  WCHAR module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path = module;
  path.erase(path.rfind(L'\\') + 1);
  std::string utf8;
  if (FILE* file = _wfopen((path + L"restart-arguments.txt").c_str(), L"rb")) {
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof buffer, file)) > 0;) utf8.append(buffer, read);
    std::fclose(file);
  }
  std::wstring text(utf8.size(), L'\0');
  text.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0],
                                                      static_cast<int>(text.size()))));
  return text;
}

// The path a note beside the program names; empty when there is no such note.
std::string NoteBeside(const char* name) {
  std::string text;
  if (FILE* file = std::fopen((DirectoryOf(ModulePath()) + "\\" + name).c_str(), "rb")) {
    char buffer[MAX_PATH] = {};
    text.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, file));
    std::fclose(file);
  }
  return text;
}

// The names in this program's folder, in the order listed, each followed by ";".
std::string NamesBeside() {
  WCHAR module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring pattern = module;
  pattern.erase(pattern.rfind(L'\\') + 1);
  pattern += L"*";
  std::string names;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (entry.cFileName[0] != L'.') names += Utf8(entry.cFileName) + ";";
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

// Milliseconds until a post to the queue of the finisher this process started lands (the finisher
// makes its queue in its wait), looked for within ten seconds; -1 when none does.
long FinisherAnswersAfter() {
  const ULONGLONG start = GetTickCount64();
  do {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD | TH32CS_SNAPPROCESS, 0);
    DWORD finisher = 0;
    PROCESSENTRY32W process;
    process.dwSize = sizeof process;
    for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process)) {
      if (process.th32ParentProcessID == GetCurrentProcessId()) finisher = process.th32ProcessID;
    }
    THREADENTRY32 thread;
    thread.dwSize = sizeof thread;
    bool landed = false;
    for (BOOL more = Thread32First(snapshot, &thread); more && finisher != 0 && !landed; more = Thread32Next(snapshot, &thread)) {
      landed = thread.th32OwnerProcessID == finisher && PostThreadMessageW(thread.th32ThreadID, WM_NULL, 0, 0);
    }
    CloseHandle(snapshot);
    if (landed) return static_cast<long>(GetTickCount64() - start);
    Sleep(1);
  } while (GetTickCount64() - start < 10000);
  return -1;
}

// Hands `staged` over, with the restart arguments beside the program if there are any, and
// writes what came of it.
bool HandOver(const WCHAR* staged) {
  const std::wstring arguments = RestartArgumentsBeside();
  const DWORD flags = NoteBeside("elevate-if-needed.txt").empty() ? 0 : UPDATE_FINISHER_ELEVATE_IF_NEEDED;
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  const BOOL handedOver = UpdateFinisherHandOverWithArgumentsEx(staged, arguments.empty() ? nullptr : arguments.c_str(), flags);
  const DWORD error = GetLastError();
  QueryPerformanceCounter(&after);
  const std::string call =
      "call_us=" + std::to_string((after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart) + "\n";
  // What is beside it once it may end, when look-after-hand-over.txt beside it asks (a look takes a
  // while, which a measure of its exit would count).
  const bool look = handedOver && !NoteBeside("look-after-hand-over.txt").empty();
  WriteRecord("handover", call + (!handedOver ? "result=failed\nerror=" + std::to_string(error) + "\n"
                                 : look ? "result=ok\nbeside=" + NamesBeside() + "\nfinisher_answers_after=" +
                                              std::to_string(FinisherAnswersAfter()) + "\n"
                                        : "result=ok\n"));
  return handedOver != FALSE;
}

// The staged path comes from the Unicode command line: it may hold what the ANSI one cannot spell.
int HandOverFromCommandLine() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool handedOver = (count == 3 || count == 4) && HandOver(arguments[2]);
  if (count == 4) Sleep(static_cast<DWORD>(std::wcstoul(arguments[3], nullptr, 10)));
  LocalFree(arguments);
  return handedOver ? 0 : 1;
}


// As a program that hands its update over at every start, whatever came of the last one, and
// stages its download afresh each time.
void HandOverNaively(const std::string& version) {
  const std::string staged = NoteBeside("naive-staged.txt");
  if (staged.empty()) return;
  const std::string download = NoteBeside("naive-download.txt");
  if (!download.empty()) CopyFileA(download.c_str(), staged.c_str(), FALSE);
  WCHAR wide[MAX_PATH] = {};
  MultiByteToWideChar(CP_ACP, 0, staged.c_str(), -1, wide, MAX_PATH);
  const bool handedOver = HandOver(wide);
  // A version that hands the next update over, then dies as it ends, whatever came of it.
  if (version.rfind("handcrash", 0) == 0) *static_cast<volatile int*>(nullptr) = 1;
  if (handedOver) ExitProcess(0);
}

// As a new version that ships a new update-finisher.exe: "ok", "failed <error>", or empty when
// there is none to put in place.
std::string ReplaceFinisherAsShipped() {
  const std::string staged = NoteBeside("finisher-update.txt");
  if (staged.empty()) return "";
  WCHAR wide[MAX_PATH] = {};
  MultiByteToWideChar(CP_ACP, 0, staged.c_str(), -1, wide, MAX_PATH);
  return UpdateFinisherReplaceFinisher(wide) ? "ok" : "failed " + std::to_string(GetLastError());
}

// The number of the process that started this one.
DWORD ParentId() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

void WriteStartRecord(const std::string& version) {
  const std::string module = ModulePath();
  char currentDirectory[MAX_PATH + 1] = {};
  GetCurrentDirectoryA(MAX_PATH, currentDirectory);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);

  std::string record;
  record += "version=" + version + "\n";
  record += "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  record += "module=" + module + "\n";
  record += std::string("command_line=") + GetCommandLineA() + "\n";
  record += "argc=" + std::to_string(__argc) + "\n";
  for (int i = 0; i < __argc; ++i) record += "argv" + std::to_string(i) + "=" + __argv[i] + "\n";
  record += "show_window=" + std::to_string(startup.wShowWindow) + "\n";
  record += "outcome=" + std::to_string(UpdateFinisherOutcome()) + "\n";
  record += "flags=" + std::to_string(startup.dwFlags) + "\n";
  record += std::string("current_directory=") + currentDirectory + "\n";
  // In Unicode, as UTF-8: what the ANSI code page cannot spell.
  record += "command_line_w=" + Utf8(GetCommandLineW()) + "\n";
  WCHAR wideModule[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, wideModule, MAX_PATH);
  record += "module_w=" + Utf8(wideModule) + "\n";
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  record += "wargc=" + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) record += "wargv" + std::to_string(i) + "=" + Utf8(arguments[i]) + "\n";
  LocalFree(arguments);
  WCHAR wideDirectory[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH + 1, wideDirectory);
  record += "current_directory_w=" + Utf8(wideDirectory) + "\n";
  record += "finisher=" + ReplaceFinisherAsShipped() + "\n";
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  record += "created=" + std::to_string(Ticks(created)) + "\n";
  record += "parent=" + std::to_string(ParentId()) + "\n";

  WriteRecord("record", record);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (__argc == 3 && std::strcmp(__argv[1], "--hold") == 0) {
    Sleep(static_cast<DWORD>(std::atoi(__argv[2])));
    return 0;
  }
  if (__argc == 3 && std::strcmp(__argv[1], "--hold-until") == 0) {
    // The bound only keeps a run that was cut short from leaving this process behind.
    const HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, __argv[2]);
    if (release == nullptr) return 2;
    WaitForSingleObject(release, 120000);
    return 0;
  }
  if ((__argc == 3 || __argc == 4) && std::strcmp(__argv[1], "--hand-over") == 0) return HandOverFromCommandLine();
  // A new version that cannot live through its first start, or one that behaves in its own way.
  WCHAR module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::string version = VersionTagOf(_wfopen(module, L"rb"));
  if (version.rfind("crash", 0) == 0) *static_cast<volatile int*>(nullptr) = 1;
  WriteStartRecord(version);
  if (version.rfind("exit1", 0) == 0) return 1;
  if (version.rfind("ctrlc", 0) == 0) ExitProcess(0xC000013A);
  if (version.rfind("linger", 0) == 0) {
    const HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, NoteBeside("linger-event.txt").c_str());
    if (release != nullptr) WaitForSingleObject(release, 120000);
    if (version.rfind("lingercrash", 0) == 0) *static_cast<volatile int*>(nullptr) = 1;
    return 0;
  }
  HandOverNaively(version);
  return 0;
}
