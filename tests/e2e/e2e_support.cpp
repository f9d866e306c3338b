// Files, processes and start records for the end-to-end suite, on the real Win32 API.
#include "e2e_support.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

// Reads the whole of an opened file (none: false) and closes it.
bool ReadAllAndClose(FILE* file, std::string& bytes) {
  bytes.clear();
  if (file == nullptr) return false;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return true;
}

}  // namespace

bool TryReadBytes(const std::string& path, std::string& bytes) { return ReadAllAndClose(std::fopen(path.c_str(), "rb"), bytes); }

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  if (!TryReadBytes(path, bytes)) ADD_FAILURE() << "cannot read " << path;
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << "cannot write " << path;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void MakeDirectories(const std::string& path) {
  // Whole characters, as a second byte of a double-byte character may be a backslash's value.
  for (const char* c = path.c_str(); *c != '\0'; c = CharNextA(c)) {
    if (*c == '\\' && c - path.c_str() > 2) CreateDirectoryA(std::string(path.c_str(), c).c_str(), nullptr);
  }
  CreateDirectoryA(path.c_str(), nullptr);
}

std::string FileIndex(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION information = {};
  const BOOL described = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  return described ? std::to_string(information.nFileIndexHigh) + ":" + std::to_string(information.nFileIndexLow) : "";
}

// Wine makes no Windows links, but takes a Unix symbolic link for a folder link, as Windows
// takes a junction. ln, a Unix program, makes it: Wine starts such a program as it is, and gives
// no handle to wait on, so the link is looked at until it names its target.
namespace {

// The Unix path of a Windows one, under Wine; empty elsewhere.
std::string UnixPath(const std::string& path) {
  using UnixFileName = char*(CDECL*)(const WCHAR*);
  const auto unixFileName =
      reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  char* unixPath = unixFileName == nullptr ? nullptr : unixFileName(Widen(path).c_str());
  const std::string found = unixPath == nullptr ? "" : unixPath;
  if (unixPath != nullptr) HeapFree(GetProcessHeap(), 0, unixPath);
  return found;
}

}  // namespace

void RemoveFolderAsAnotherSystemWould(const std::string& path) {
  const std::string unixPath = UnixPath(path);
  ASSERT_FALSE(unixPath.empty()) << "a folder is removed this way under Wine only";
  Process rmdir = Start("/bin/rmdir " + unixPath, OwnDirectory());
  if (rmdir.handle != nullptr) CloseHandle(rmdir.handle);
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  while (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    ASSERT_LT(GetTickCount64(), deadline) << path << " never went";
    Sleep(10);
  }
}

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

DWORD WindowsBuild() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  const auto getVersion =
      reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
  return getVersion != nullptr && getVersion(&version) == 0 ? version.dwBuildNumber : 0;
}

void PointFolderLink(const std::string& link, const std::string& target) {
  if (UnderWine()) {
    const std::string unixTarget = UnixPath(target);
    const std::string unixLink = UnixPath(link);
    ASSERT_TRUE(!unixTarget.empty() && !unixLink.empty());
    Process ln = Start("/bin/ln -sfn " + unixTarget + " " + unixLink, OwnDirectory());
    if (ln.handle != nullptr) CloseHandle(ln.handle);
  } else {
    // A junction goes without its target; a new one needs no rights beyond the folder's.
    RemoveDirectoryA(link.c_str());
    Process mklink = Start("cmd.exe /c mklink /J " + Quoted(link) + " " + Quoted(target), OwnDirectory());
    if (mklink.handle != nullptr) WaitForExit(mklink, kPatienceMs);
  }
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  while (FileIndex(link) != FileIndex(target)) {
    ASSERT_LT(GetTickCount64(), deadline) << link << " never came to name " << target;
    Sleep(10);
  }
}

std::wstring Widen(const std::string& ansi) {
  const int length = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
  if (length > 1) MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &wide[0], length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(length > 0 ? length - 1 : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], length, nullptr, nullptr);
  return utf8;
}

void WriteBytesW(const std::wstring& path, const std::string& bytes) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(file, nullptr) << "cannot write " << Utf8(path);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

namespace {

// In Unicode, so that names the ANSI code page cannot spell are seen as they are.
template <typename Visit>
void ForEachEntry(const std::wstring& directory, Visit visit) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") visit(name, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

std::string ReadBytesW(const std::wstring& path) {
  std::string bytes;
  if (!ReadAllAndClose(_wfopen(path.c_str(), L"rb"), bytes)) ADD_FAILURE() << "cannot read " << Utf8(path);
  return bytes;
}

void Snapshot(const std::wstring& root, const std::wstring& relative, std::map<std::string, std::string>& out) {
  ForEachEntry(root + relative, [&](const std::wstring& name, bool directory) {
    const std::wstring path = relative + L"\\" + name;
    if (directory) {
      out[Utf8(path)] = "<dir>";
      Snapshot(root, path, out);
    } else {
      out[Utf8(path)] = ReadBytesW(root + path);
    }
  });
}

void RemoveTreeW(const std::wstring& path) {
  ForEachEntry(path, [&](const std::wstring& name, bool directory) {
    const std::wstring child = path + L"\\" + name;
    if (directory) {
      RemoveTreeW(child);
    } else {
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(child.c_str());
    }
  });
  RemoveDirectoryW(path.c_str());
}

Process Started(const PROCESS_INFORMATION& information) {
  CloseHandle(information.hThread);
  Process process;
  process.handle = information.hProcess;
  process.id = information.dwProcessId;
  process.threadId = information.dwThreadId;
  return process;
}

}  // namespace

void RemoveTree(const std::string& path) { RemoveTreeW(Widen(path)); }

// Every file below `root`, by its path relative to `root` in UTF-8, with its bytes.
std::map<std::string, std::string> SnapshotTree(const std::string& root) {
  std::map<std::string, std::string> out;
  Snapshot(Widen(root), L"", out);
  return out;
}

std::string OwnDirectory() { return DirectoryOf(ModulePath()); }

// Wine's process creation now and then fails with ERROR_INTERNAL_ERROR, the new process gone
// before it ran a line of its own: seen twice in the suite's runs here, once starting the test
// app and once the finisher, each in a burst of starts (1,380 starts in bursts by a stress program
// showed none). Such a start of the suite's own is made again; a start the program under test
// makes is never retried for it.
template <typename CreateProcessOnce>
bool CreateProcessSurvivingWineHiccups(CreateProcessOnce create) {
  for (int attempt = 1;; ++attempt) {
    if (create()) return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return false;
  }
}

Process Start(const std::string& commandLine, const std::string& currentDirectory) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information = {};
  std::string writable = commandLine;
  if (!CreateProcessSurvivingWineHiccups([&] {
        return CreateProcessA(nullptr, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, currentDirectory.c_str(),
                              &startup, &information) != 0;
      })) {
    ADD_FAILURE() << "cannot start " << commandLine << ": error " << GetLastError();
    return Process();
  }
  return Started(information);
}

Process StartW(const std::wstring& commandLine, const std::wstring& currentDirectory) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information = {};
  std::wstring writable = commandLine;
  if (!CreateProcessSurvivingWineHiccups([&] {
        return CreateProcessW(nullptr, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, currentDirectory.c_str(),
                              &startup, &information) != 0;
      })) {
    ADD_FAILURE() << "cannot start " << Utf8(commandLine) << ": error " << GetLastError();
    return Process();
  }
  return Started(information);
}

DWORD WaitForExit(Process& process, DWORD milliseconds) {
  if (process.handle == nullptr) return 0xFFFFFFFF;
  if (WaitForSingleObject(process.handle, milliseconds) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "process " << process.id << " still running after " << milliseconds << " ms";
    TerminateProcess(process.handle, 0xDEAD);
    WaitForSingleObject(process.handle, 5000);
  }
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.handle, &code);
  return code;
}

bool StillRunning(const Process& process) {
  return process.handle != nullptr && WaitForSingleObject(process.handle, 0) == WAIT_TIMEOUT;
}

void EndAndClose(Process& process) {
  if (process.handle == nullptr) return;
  if (StillRunning(process)) {
    TerminateProcess(process.handle, 0xDEAD);
    WaitForSingleObject(process.handle, 5000);
  }
  CloseHandle(process.handle);
  process.handle = nullptr;
}

bool PostToThread(const Process& process, UINT message) {
  return PostThreadMessageA(process.threadId, message, 0, 0) != 0;
}

namespace {

// A file of Linux's /proc, read whole (its size is told as 0); empty when it cannot be.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, read);
    std::fclose(file);
  }
  return text;
}

}  // namespace

long long UnixProcessorMs(const std::string& marker) {
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA("Z:\\proc\\*", &entry);
  if (search == INVALID_HANDLE_VALUE) return -1;
  long long milliseconds = -1;
  do {
    const std::string pid = entry.cFileName;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = ReadProcFile("Z:\\proc\\" + pid + "\\cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (commandLine.find(marker) == std::string::npos) continue;
    // utime and stime, the 14th and 15th fields, in the kernel's 100 ticks a second; the fields
    // counted from after the name, which may hold blanks and ends with the last ')'.
    const std::string stat = ReadProcFile("Z:\\proc\\" + pid + "\\stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) continue;
    unsigned long long user = 0, system = 0;
    if (std::sscanf(stat.c_str() + name + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &user, &system) == 2) {
      milliseconds = static_cast<long long>((user + system) * 10);
      break;
    }
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return milliseconds;
}

long long ProcessorMs(const Process& process, const std::string& marker) {
  if (UnderWine()) return UnixProcessorMs(marker);
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process.handle, &created, &exited, &kernel, &user)) return -1;
  return static_cast<long long>((Ticks(kernel) + Ticks(user)) / 10000);
}

std::vector<Process> ChildrenOf(const Process& parent) {
  std::vector<Process> children;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(parent.handle, &created, &exited, &kernel, &user)) return children;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != parent.id) continue;
    const HANDLE child = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID);
    FILETIME childCreated;
    if (child != nullptr && GetProcessTimes(child, &childCreated, &exited, &kernel, &user) &&
        Ticks(childCreated) >= Ticks(created)) {
      Process process;
      process.handle = child;
      process.id = entry.th32ProcessID;
      children.push_back(process);
    } else if (child != nullptr) {
      CloseHandle(child);
    }
  }
  CloseHandle(snapshot);
  return children;
}

void EndWhatItStarted(const Process& killed, DWORD milliseconds) {
  for (const Process& child : ChildrenOf(killed)) {
    if (WaitForSingleObject(child.handle, milliseconds) == WAIT_TIMEOUT) {
      TerminateProcess(child.handle, 1);
      WaitForSingleObject(child.handle, kPatienceMs);
    }
    CloseHandle(child.handle);
  }
}

Process StartInJob(const std::wstring& commandLine, const std::wstring& currentDirectory, DWORD limits) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  const HANDLE job = CreateJobObjectW(&inheritable, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits = {};
  jobLimits.BasicLimitInformation.LimitFlags = limits;
  if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &jobLimits, sizeof jobLimits)) {
    ADD_FAILURE() << "no job: error " << GetLastError();
    return Process();
  }
  char told[16];
  std::snprintf(told, sizeof told, "%lx", static_cast<unsigned long>(limits));
  SetEnvironmentVariableA("E2E_JOB_LIMITS", told);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information = {};
  std::wstring writable = commandLine;
  // It inherits the job's handle, which it holds alone once this process lets go of its own.
  const bool started = CreateProcessW(nullptr, &writable[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                      currentDirectory.c_str(), &startup, &information) != 0;
  SetEnvironmentVariableA("E2E_JOB_LIMITS", nullptr);
  if (!started || !AssignProcessToJobObject(job, information.hProcess)) {
    ADD_FAILURE() << "cannot start " << Utf8(commandLine) << " in a job: error " << GetLastError();
    CloseHandle(job);
    return Process();
  }
  CloseHandle(job);
  ResumeThread(information.hThread);
  return Started(information);
}

ULONGLONG ExitTime(const Process& process) {
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process.handle, &creation, &exit, &kernel, &user)) return 0;
  return Ticks(exit);
}

namespace {

struct WindowSearch {
  DWORD processId;
  std::vector<HWND> found;
};

BOOL CALLBACK NoteIfOwned(HWND window, LPARAM context) {
  WindowSearch& search = *reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == search.processId) search.found.push_back(window);
  return TRUE;
}

}  // namespace

std::vector<HWND> WindowsOwnedBy(DWORD processId) {
  WindowSearch search{processId, {}};
  EnumWindows(NoteIfOwned, reinterpret_cast<LPARAM>(&search));
  // Message-only windows are not top-level windows and need a search of their own.
  for (HWND window = FindWindowExA(HWND_MESSAGE, nullptr, nullptr, nullptr); window != nullptr;
       window = FindWindowExA(HWND_MESSAGE, window, nullptr, nullptr)) {
    NoteIfOwned(window, reinterpret_cast<LPARAM>(&search));
  }
  return search.found;
}

std::vector<StartRecord> ReadStartRecords(const std::string& directory, const char* kind) {
  std::vector<StartRecord> records;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((directory + "\\" + kind + "-*.txt").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return records;
  do {
    // A record that is listed but cannot be opened yet is still being renamed into place (Wine
    // holds it without read sharing for a moment); the next look will find it readable.
    std::string bytes;
    if (!TryReadBytes(directory + "\\" + entry.cFileName, bytes)) continue;
    std::istringstream lines(bytes);
    StartRecord record;
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
    }
    records.push_back(record);
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return records;
}

std::vector<StartRecord> WaitForStartRecords(const std::string& directory, size_t count, DWORD milliseconds,
                                             const char* kind) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (ReadStartRecords(directory, kind).size() < count && GetTickCount64() < deadline) Sleep(20);
  // A second start would come about as fast as the first; give it the time to show.
  Sleep(300);
  return ReadStartRecords(directory, kind);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
