// Entry point of update-finisher.exe, a GUI-subsystem program so that no console window appears.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "main/update_sequence.h"

// No system box for a critical error, for this program or the ones it starts, which inherit the
// mode: a new version that lacks a DLL would otherwise sit behind "The code execution cannot
// proceed" until someone clicks, and its first start would pass the watch as one that runs. The
// mode is the one Microsoft advises every program to set at its start; a program that wants the
// boxes sets its own. Crash reporting (Windows Error Reporting) is left as it is.
static void FailCriticalErrors() { SetErrorMode(SEM_FAILCRITICALERRORS); }

#if defined(__MINGW32__)
// The process starts here, without a C run-time start-up of the program's own: msvcrt.dll, which
// provides memory and the fatal stop, prepares itself as it is loaded, and the program needs
// nothing else a start-up gives (arguments split by the run-time, static constructors,
// thread-local data, a console). That start-up, with its tables and imports, took a third of the
// file. Ending through ExitProcess lets msvcrt.dll shut down as it always does.
extern "C" void __cdecl __set_app_type(int);

extern "C" void WinMainCRTStartup() {
  __set_app_type(2);  // _GUI_APP: the run-time reports its fatal stop as a GUI program's would
  FailCriticalErrors();
  ExitProcess(static_cast<UINT>(RunUpdateSequence()));
}
#else
// Returning lets the run-time shut down normally and end the process through ExitProcess.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  FailCriticalErrors();
  return RunUpdateSequence();
}
#endif
