// The two paths the finisher is given, fetched afresh from the command line at every use.
#pragma once

#include <cstdint>

#include "cmdline/command_line.h"

constexpr int32_t kNewFileIndex = 1;
constexpr int32_t kTargetIndex = 2;

// Every use of a path fetches it afresh from the command line: nothing is kept between uses.
inline const char* Fetch(int32_t index, ParameterText& text) {
  GetParameter(index, text);
  return text.CString();
}
