// Entry point of update-finisher.exe, a GUI-subsystem program so that no console window appears.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "main/update_sequence.h"

#if defined(__MINGW32__)
// The process starts here, without a C run-time start-up of the program's own: msvcrt.dll, which
// provides memory and the fatal stop, prepares itself as it is loaded, and the program needs
// nothing else a start-up gives (arguments split by the run-time, static constructors,
// thread-local data, a console). That start-up, with its tables and imports, took a third of the
// file. Ending through ExitProcess lets msvcrt.dll shut down as it always does.
extern "C" void __cdecl __set_app_type(int);

extern "C" void WinMainCRTStartup() {
  __set_app_type(2);  // _GUI_APP: the run-time reports its fatal stop as a GUI program's would
  ExitProcess(static_cast<UINT>(RunUpdateSequence()));
}
#else
// Returning lets the run-time shut down normally and end the process through ExitProcess.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunUpdateSequence(); }
#endif
