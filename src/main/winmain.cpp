// Entry routine of update-finisher.exe, a GUI-subsystem program so that no console window appears.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "main/update_sequence.h"

// Returning lets the run-time shut down normally and end the process through ExitProcess.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunUpdateSequence(); }
