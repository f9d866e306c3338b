// A program that needs a DLL which is nowhere to be found beside it: the loader ends it before it runs a line.
#include <windows.h>

extern "C" __declspec(dllimport) int UpdateFinisherTestAbsent();

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return UpdateFinisherTestAbsent(); }
