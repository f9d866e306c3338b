// Splitting ANSI paths by character, not by byte: in a double-byte code page a second byte may be 0x5C.
#pragma once

#include <windows.h>

#include <string>

// The path up to its last backslash, found by stepping whole characters of the ANSI code page.
inline std::string DirectoryOf(const std::string& path) {
  const char* lastSeparator = nullptr;
  for (const char* c = path.c_str(); *c != '\0'; c = CharNextA(c)) {
    if (*c == '\\') lastSeparator = c;
  }
  return lastSeparator == nullptr ? std::string() : std::string(path.c_str(), lastSeparator);
}
