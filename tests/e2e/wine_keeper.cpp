// Keeps Wine's desktop process alive for a whole test run, started with /dev/null as its output.
//
// Wine starts its desktop process on demand, and that process inherits the output handles of
// whichever program needed it first. Were that a test under ctest, the desktop process would hold
// ctest's output pipe open for as long as any other program ran, and ctest would wait on it.
// Asking for the desktop here, and staying alive, makes this program its first and lasting user.
//
//   wine-keeper.exe <ready-file>   creates <ready-file> once the desktop is up, then sleeps until killed
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  GetDesktopWindow();
  if (__argc == 2) {
    CloseHandle(CreateFileA(__argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  Sleep(INFINITE);
  return 0;
}
