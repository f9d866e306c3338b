// Files, processes and start records for the end-to-end suite, on the real Win32 API.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "ansi_path.h"
#include "win32_helpers.h"

// How long a case waits for what it waits on (a process to start, end or reach its wait, a file
// to appear): far above what a quiet machine needs, so that a loaded one (two suites side by
// side, busy loops beside them) stays within it. Only a fault runs into it.
constexpr DWORD kPatienceMs = 60000;

// --- Where the suite runs ---
// Whether it runs under Wine (here) rather than on Windows itself.
bool UnderWine();
// The build of the Windows this process sees (RtlGetVersion's, which does not lie).
DWORD WindowsBuild();

// --- Files ---
std::string ReadBytes(const std::string& path);  // fails the test when it cannot
bool TryReadBytes(const std::string& path, std::string& bytes);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
void MakeDirectories(const std::string& path);  // every missing directory along `path`
void RemoveTree(const std::string& path);
// The file's index on its volume, as text; empty when it cannot be opened. Another file under
// the same name has another index.
std::string FileIndex(const std::string& path);
// Points the folder link `link` at the folder `target`, making it or replacing what it points at:
// under Wine a Unix symbolic link (Wine makes no Windows links), on Windows a junction.
void PointFolderLink(const std::string& link, const std::string& target);
// Removes the empty folder `path` from outside Windows (Wine's own Unix), which a process's
// current folder does not hold back as it does within Windows: a folder gone on a share, say.
void RemoveFolderAsAnotherSystemWould(const std::string& path);
// Every file below `root`, by its path relative to `root` in UTF-8, with its bytes; directories
// as "<dir>". Names the ANSI code page cannot spell are seen as they are.
std::map<std::string, std::string> SnapshotTree(const std::string& root);

// --- Unicode, for names the ANSI code page cannot spell ---
std::wstring Widen(const std::string& ansi);  // from the ANSI code page
std::string Utf8(const std::wstring& wide);
void WriteBytesW(const std::wstring& path, const std::string& bytes);
std::string OwnDirectory();  // where this suite's executable, the finisher and the test app live

// --- Processes ---
struct Process {
  HANDLE handle = nullptr;
  DWORD id = 0;
  DWORD threadId = 0;
};
// Starts `commandLine` exactly as given, searching nothing but what CreateProcessA does with a null
// application name; fails the test when it cannot.
Process Start(const std::string& commandLine, const std::string& currentDirectory);
// The same with a Unicode command line, as Windows hands it to the program.
Process StartW(const std::wstring& commandLine, const std::wstring& currentDirectory);
// The exit code, or fails the test and ends the process when it does not end within `milliseconds`.
DWORD WaitForExit(Process& process, DWORD milliseconds);
bool StillRunning(const Process& process);
void EndAndClose(Process& process);
// The processes `parent` started (after its own start) that run still, opened to be waited for and
// ended.
std::vector<Process> ChildrenOf(const Process& parent);
// Starts `commandLine` in a job of its own with `limits` (JOB_OBJECT_LIMIT_...), of which the process
// holds the only handle (as a launcher may leave it), told those limits in E2E_JOB_LIMITS (hex):
// Wine keeps a job's limits but reports none.
Process StartInJob(const std::wstring& commandLine, const std::wstring& currentDirectory, DWORD limits);
// Waits up to `milliseconds` for the processes `killed` started (after its own start) to end, and
// ends those that do not. Under Wine a process whose parent is killed while it starts it hangs in
// its start for good, holding its file (and the suite's output) where Windows would run it: a
// case that kills a finisher at any instant ends what it left half started.
void EndWhatItStarted(const Process& killed, DWORD milliseconds);
// The processor time (kernel and user, in milliseconds) a running process has taken so far: its own
// account on Windows; under Wine, whose GetProcessTimes counts almost nothing of another process's
// time (20 ms for one that took 2 s, measured), the account of the Unix process whose command line
// holds `marker`, a text no other's holds. -1 when it cannot be told.
long long ProcessorMs(const Process& process, const std::string& marker);
// Under Wine: the processor time (milliseconds) of the Unix process whose command line holds `marker`
// ("wineserver": the system's server, which does the work of every call into the system); -1 when
// there is none.
long long UnixProcessorMs(const std::string& marker);
// True once the process's main thread has a message queue, which it gets with its first peek.
bool PostToThread(const Process& process, UINT message);
// Exit time of an ended process, in 100 ns units.
ULONGLONG ExitTime(const Process& process);
std::vector<HWND> WindowsOwnedBy(DWORD processId);

// --- Start records the test app writes when started bare ---
using StartRecord = std::map<std::string, std::string>;
// The records of one kind ("record": starts; "handover": hand-overs) in `directory`.
std::vector<StartRecord> ReadStartRecords(const std::string& directory, const char* kind = "record");
// Waits up to `milliseconds` for at least `count` records of the kind, then a little more for any
// extra ones.
std::vector<StartRecord> WaitForStartRecords(const std::string& directory, size_t count, DWORD milliseconds,
                                             const char* kind = "record");

std::string Quoted(const std::string& text);
