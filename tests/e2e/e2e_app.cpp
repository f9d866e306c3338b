// A stand-in for a program that updates itself: holds its file busy on request, or records how it was started.
//
//   e2e-app.exe --hold <ms>              keeps running for <ms> milliseconds (the benchmarks' old version)
//   e2e-app.exe --hold-until <event>     keeps running (so its file cannot be deleted) until the named
//                                        event is set, or two minutes have passed
//   e2e-app.exe --hand-over <staged>     hands its update over through update_finisher.h, writes
//                                        handover-<pid>.txt next to itself, and ends
//   e2e-app.exe                          (as update-finisher starts it) writes record-<pid>.txt next to itself
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ansi_path.h"
#include "update_finisher.h"
#include "version_tag.h"
#include "win32_helpers.h"

namespace {

// Written under a temporary name and renamed, so a reader never sees half a record.
void WriteRecord(const char* kind, const std::string& record) {
  const std::string base = DirectoryOf(ModulePath()) + "\\" + kind + "-" + std::to_string(GetCurrentProcessId());
  const std::string temporary = base + ".tmp";
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(record.data(), 1, record.size(), file);
    std::fclose(file);
    MoveFileA(temporary.c_str(), (base + ".txt").c_str());
  }
}

// The staged path comes from the Unicode command line: it may hold what the ANSI one cannot spell.
int HandOver() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const BOOL handedOver = count == 3 && UpdateFinisherHandOver(arguments[2]);
  const DWORD error = GetLastError();
  LocalFree(arguments);
  WriteRecord("handover", handedOver ? "result=ok\n" : "result=failed\nerror=" + std::to_string(error) + "\n");
  return handedOver ? 0 : 1;
}

void WriteStartRecord() {
  const std::string module = ModulePath();
  char currentDirectory[MAX_PATH + 1] = {};
  GetCurrentDirectoryA(MAX_PATH, currentDirectory);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  GetStartupInfoA(&startup);

  std::string record;
  record += "version=" + ReadVersionTag(module.c_str()) + "\n";
  record += "module=" + module + "\n";
  record += std::string("command_line=") + GetCommandLineA() + "\n";
  record += "argc=" + std::to_string(__argc) + "\n";
  for (int i = 0; i < __argc; ++i) record += "argv" + std::to_string(i) + "=" + __argv[i] + "\n";
  record += "show_window=" + std::to_string(startup.wShowWindow) + "\n";
  record += "flags=" + std::to_string(startup.dwFlags) + "\n";
  record += std::string("current_directory=") + currentDirectory + "\n";
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  record += "created=" + std::to_string(Ticks(created)) + "\n";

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
  if (__argc == 3 && std::strcmp(__argv[1], "--hand-over") == 0) return HandOver();
  WriteStartRecord();
  return 0;
}
