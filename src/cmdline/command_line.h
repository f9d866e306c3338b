// Splits the process's raw command line into parameters, afresh at every request.
#pragma once

#include <cstdint>

#include "cmdline/parameter_text.h"

// Splits the parameter that starts at or after `position` (separators and standalone quote pairs
// before it are passed over) into `text`, replacing what it held, and returns the position right
// after it: the separator that ended it, or the terminating NUL. At the end of the line it yields
// the empty text and returns the same position. Works on any NUL-terminated string.
const char* NextParameter(const char* position, ParameterText& text);

// The number of parameters after parameter 0 (the program's name).
int32_t CountParameters();

// Puts parameter `index` into `text`: index 0 is the path of the program's own file as the
// platform reports it; an index that names no parameter (negative, or past the last) gives the
// empty text.
void GetParameter(int32_t index, ParameterText& text);
