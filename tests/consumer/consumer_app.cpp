// An integrator's program: started with --update <staged file> it hands its update over and
// ends; started bare (as the finisher starts it) it notes which version it is.
#include <windows.h>

#include "update_finisher.h"

namespace {

// Writes `text` to a file of that name beside the program.
void Note(const wchar_t* name, const char* text, DWORD length) {
  wchar_t path[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD folder = 0;
  for (DWORD i = 0; i < size; ++i) {
    if (path[i] == L'\\') folder = i + 1;
  }
  lstrcpynW(path + folder, name, MAX_PATH - static_cast<int>(folder));
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, length, &written, nullptr);
  CloseHandle(file);
}

// A version is what follows the program's bytes: the last 16 bytes of its own file.
void NoteVersion() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const HANDLE self = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  char tail[16] = {};
  DWORD read = 0;
  if (self != INVALID_HANDLE_VALUE) {
    SetFilePointer(self, -static_cast<LONG>(sizeof tail), nullptr, FILE_END);
    ReadFile(self, tail, sizeof tail, &read, nullptr);
    CloseHandle(self);
  }
  Note(L"started.txt", tail, read);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count == 3 && lstrcmpW(arguments[1], L"--update") == 0) {
    const BOOL handedOver = UpdateFinisherHandOver(arguments[2]);
    Note(L"handed-over.txt", handedOver ? "yes" : "no", handedOver ? 3 : 2);
    return handedOver ? 0 : 1;
  }
  NoteVersion();
  return 0;
}
