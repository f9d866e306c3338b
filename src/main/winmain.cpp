// Entry routine of update-finisher.exe, a GUI-subsystem program so that no console window appears.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "main/update_sequence.h"

// Returning lets the run-time shut down normally and end the process through ExitProcess.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunUpdateSequence(); }

// The C run-time's start-up installs this hook for floating-point math errors. Its default
// reports them on a console through stderr: this program does no such math and has no
// console, and that reporter with its texts would cost the file a section of its own. Zero
// asks for the run-time's ordinary handling.
extern "C" int _matherr(struct _exception*) { return 0; }
