// A library: a whole PE file, but no program to put in a program's place.
extern "C" __declspec(dllexport) int E2eLibraryFunction() { return 1; }
