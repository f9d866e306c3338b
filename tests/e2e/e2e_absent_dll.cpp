// The DLL the missing-DLL test program needs, built away from the test programs so that it is never found.
extern "C" __declspec(dllexport) int UpdateFinisherTestAbsent() { return 0; }
