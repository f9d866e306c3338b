// The demo's self-updating application: version 1 stages version 2 and hands over to update-finisher.
//
// What it says goes to the log named by DEMO_LOG, one line each, stamped with the system time, so
// that demo-runner can show it as it happens.
#include <windows.h>

#include <cstdio>
#include <string>

#include "ansi_path.h"
#include "version_tag.h"
#include "win32_helpers.h"

namespace {

unsigned long long Now() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return Ticks(now);
}

void Say(const std::string& text) {
  const HANDLE log = CreateFileA(EnvironmentVariable("DEMO_LOG").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, 0, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  const std::string line = std::to_string(Now()) + " " + text + "\n";
  DWORD written = 0;
  WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(log);
}

// What a real program does once it has found and downloaded an update.
int HandOverToVersion2(const std::string& self) {
  const std::string folder = DirectoryOf(self);
  const std::string download = DirectoryOf(folder) + "\\Server\\demo-app.exe";
  const std::string staged = self + ".new";
  Say("version 1: downloading version 2 to " + staged);
  if (!CopyFileA(download.c_str(), staged.c_str(), FALSE)) {
    Say("version 1: the download failed, error " + std::to_string(GetLastError()));
    return 1;
  }

  // Both paths in quotes: either may contain blanks.
  const std::string finisher = folder + "\\update-finisher.exe";
  std::string commandLine = "\"" + finisher + "\" \"" + staged + "\" \"" + self + "\"";
  Say("version 1: starting " + commandLine);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(finisher.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    Say("version 1: update-finisher did not start, error " + std::to_string(GetLastError()));
    return 1;
  }

  // Not part of updating: hands the finisher's handle to demo-runner, so that it can show the
  // exit code of a process that is not its own child.
  const DWORD runnerId = static_cast<DWORD>(std::stoul("0" + EnvironmentVariable("DEMO_RUNNER_PID")));
  if (HANDLE runner = OpenProcess(PROCESS_DUP_HANDLE, FALSE, runnerId)) {
    HANDLE inRunner = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), process.hProcess, runner, &inRunner, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                        FALSE, 0)) {
      Say("finisher-handle " + std::to_string(reinterpret_cast<unsigned long long>(inRunner)));
    }
    CloseHandle(runner);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  Say("version 1: exiting so that my file can be replaced");
  return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  const std::string self = ModulePath();
  const std::string version = ReadVersionTag(self.c_str());
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);
  Say("version " + version + ": started from " + self + " with command line " + GetCommandLineA() +
      " and show state " + std::to_string(startup.wShowWindow));
  if (version == "1") return HandOverToVersion2(self);
  Say("version " + version + ": up to date, nothing to do");
  return 0;
}
