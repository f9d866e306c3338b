// Small Win32 helpers shared by the test programs, the benchmarks and the demo (never the product).
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

// A FILETIME as one count of 100 ns units.
inline unsigned long long Ticks(const FILETIME& time) {
  return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The system time now, in the units and on the clock of a process's creation and exit times.
inline unsigned long long TicksNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return Ticks(now);
}

// The path of the running program's own file.
inline std::string ModulePath() {
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

// The variable's value; empty when it is not set (or too long to be one of ours).
inline std::string EnvironmentVariable(const char* name) {
  char value[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? value : "";
}

// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}
