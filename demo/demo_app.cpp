// The demo's self-updating application: version 1 stages version 2 and hands over to update-finisher.
//
// What it says goes to the log named by DEMO_LOG, one line each, stamped with the system time, so
// that demo-runner can show it as it happens.
#include <windows.h>

#include <cstdio>
#include <string>

#include "ansi_path.h"
#include "update_finisher.h"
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

// What the show state a program was started with means, for the common ones.
const char* ShowStateMeaning(const STARTUPINFOA& startup) {
  if ((startup.dwFlags & STARTF_USESHOWWINDOW) == 0) return "none given: its windows open as they choose";
  switch (startup.wShowWindow) {
    case SW_SHOWNORMAL: return "shown normally, taking the focus";
    case SW_SHOWNA: return "shown without taking the focus";
    default: return "another state";
  }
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

  Say("version 1: handing the update over to update-finisher (update_finisher.h)");
  wchar_t stagedWide[MAX_PATH] = {};
  MultiByteToWideChar(CP_ACP, 0, staged.c_str(), -1, stagedWide, MAX_PATH);
  if (!UpdateFinisherHandOver(stagedWide)) {
    const DWORD error = GetLastError();
    Say("version 1: not handed over: " + std::string(UpdateFinisherHandOverErrorText(error)) + " (" +
        std::to_string(error) + ")");
    return 1;
  }
  // update-finisher has checked everything and readied the update: it waits for this process to end.
  // As a program saves its settings before it goes: update-finisher waits for it.
  Say("version 1: saving my settings, then exiting so that my file can be replaced");
  Sleep(500);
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
      " and show state " + std::to_string(startup.wShowWindow) + " (" + ShowStateMeaning(startup) + ")");
  // What update-finisher, if it started this process, put in its environment.
  const int outcome = UpdateFinisherOutcome();
  if (outcome == 0) Say("version " + version + ": update-finisher says: updated (outcome 0)");
  if (outcome > 0) Say("version " + version + ": update-finisher says: outcome " + std::to_string(outcome));
  if (version == "1") return HandOverToVersion2(self);
  Say("version " + version + ": up to date, nothing to do");
  return 0;
}
