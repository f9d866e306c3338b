// Runs the demo: starts version 1 of the demo application and shows what happens, step by step.
//
//   demo-runner.exe <demo folder>   the folder holds App\ (version 1 and update-finisher.exe)
//                                   and Server\ (version 2)
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "update_finisher.h"
#include "version_tag.h"
#include "win32_helpers.h"

namespace {

// The update-finisher that the process `parentId` started, opened to wait for it; null when none runs.
HANDLE OpenFinisherStartedBy(DWORD parentId) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE finisher = nullptr;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && finisher == nullptr; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parentId && lstrcmpiA(entry.szExeFile, "update-finisher.exe") == 0) {
      finisher = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return finisher;
}

// Follows the log the demo application writes, printing each new line once.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}

  void PrintNewLines() {
    std::ifstream log(path_, std::ios::binary);
    log.seekg(static_cast<std::streamoff>(read_));
    std::string line;
    while (std::getline(log, line)) {
      if (log.eof()) break;  // half a line: wait for the rest
      read_ += line.size() + 1;
      const size_t space = line.find(' ');
      const unsigned long long stamp = std::stoull(line.substr(0, space));
      const std::string text = line.substr(space + 1);
      if (start_ == 0) start_ = stamp;
      if (text.rfind("version 2: started", 0) == 0) version2Started_ = stamp;
      std::printf("  [%6.0f ms] %s\n", (stamp - start_) / 1e4, text.c_str());
      std::fflush(stdout);
    }
  }

  unsigned long long version2Started() const { return version2Started_; }
  // Milliseconds from version 1's first line to `stamp` (100 ns units, as the log's).
  double Since(unsigned long long stamp) const { return (static_cast<double>(stamp) - static_cast<double>(start_)) / 1e4; }

 private:
  std::string path_;
  size_t read_ = 0;
  unsigned long long start_ = 0;
  unsigned long long version2Started_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo-runner <demo folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string app = folder + "\\App\\demo-app.exe";
  const std::string log = folder + "\\demo.log";
  SetEnvironmentVariableA("DEMO_LOG", log.c_str());

  std::printf("Installed: %s, version %s\n", app.c_str(), ReadVersionTag(app.c_str()).c_str());
  std::printf("On the update server: version %s\n\n", ReadVersionTag((folder + "\\Server\\demo-app.exe").c_str()).c_str());
  std::printf("Starting version 1. What the programs do, as they do it:\n");
  std::fflush(stdout);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION version1;
  std::string commandLine = "\"" + app + "\"";
  if (!CreateProcessA(app.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &version1)) {
    std::printf("could not start version 1: error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(version1.hThread);

  LogFollower follower(log);
  // update-finisher is not this program's child: found by its parent, version 1, while that runs.
  HANDLE finisher = nullptr;
  while (WaitForSingleObject(version1.hProcess, 20) == WAIT_TIMEOUT) {
    follower.PrintNewLines();
    if (finisher == nullptr) finisher = OpenFinisherStartedBy(version1.dwProcessId);
  }
  FILETIME created, exited, kernel, user;
  GetProcessTimes(version1.hProcess, &created, &exited, &kernel, &user);
  CloseHandle(version1.hProcess);
  follower.PrintNewLines();
  // Its last line comes before its own shutdown work (half a second here), and its exit under
  // Wine takes a while more: the gap between its last line and version 2's first is mostly that.
  std::printf("  [%6.0f ms] version 1 has exited (after its own shutdown work); update-finisher takes over\n",
              follower.Since(Ticks(exited)));
  std::fflush(stdout);

  bool ok = true;
  DWORD finisherExit = 0xFFFFFFFF;
  if (finisher == nullptr) {
    std::printf("  update-finisher was not started\n");
    ok = false;
  } else {
    while (WaitForSingleObject(finisher, 20) == WAIT_TIMEOUT) follower.PrintNewLines();
    GetExitCodeProcess(finisher, &finisherExit);
    CloseHandle(finisher);
  }
  const ULONGLONG deadline = GetTickCount64() + 60000;  // far above a quiet machine's need
  while (follower.version2Started() == 0 && GetTickCount64() < deadline) {
    follower.PrintNewLines();
    Sleep(20);
  }
  follower.PrintNewLines();

  const std::string installed = ReadVersionTag(app.c_str());
  const bool stagedGone = GetFileAttributesA((app + ".new").c_str()) == INVALID_FILE_ATTRIBUTES;
  std::printf("\nResult:\n");
  std::printf("  update-finisher exit code: %lu (%s)\n", finisherExit, UpdateFinisherOutcomeText(static_cast<int>(finisherExit)));
  std::printf("  installed now:             version %s\n", installed.c_str());
  std::printf("  staged file removed:       %s\n", stagedGone ? "yes" : "no");
  if (follower.version2Started() != 0) {
    // Until version 2's first line: its own start-up under Wine (loading, a first run of a
    // fresh file) is in it. scripts/bench measures the finisher's part, to the new process's
    // creation, over many runs.
    std::printf("  version 1 exit -> version 2's first line: %.1f ms (with version 2's own start-up)\n",
                (static_cast<double>(follower.version2Started()) - static_cast<double>(Ticks(exited))) / 1e4);
  } else {
    std::printf("  version 2 did not start\n");
  }
  ok = ok && finisherExit == UPDATE_FINISHER_UPDATED && installed == "2" && stagedGone && follower.version2Started() != 0;
  std::printf("\n%s\n", ok ? "The update happened." : "The update did NOT happen.");
  return ok ? 0 : 1;
}
