// The version tag appended to a copy of a program file (test app and demo): what makes one build two versions.
#pragma once

#include <cstdio>
#include <string>

// A program file runs the same with bytes after its last section, so a version is the build's
// bytes, this marker and the version's name.
constexpr char kVersionMarker[] = "\nVERSION-TAG:";

inline std::string WithVersionTag(const std::string& programBytes, const std::string& version) {
  return programBytes + kVersionMarker + version + "\n";
}

// The version named at the end of the open `file`, or before its signature, which a signing tool
// appends after it; "untagged" when there is none. Closes the file.
inline std::string VersionTagOf(FILE* file) {
  std::string tail;
  if (file != nullptr) {
    char buffer[16384];
    if (std::fseek(file, -static_cast<long>(sizeof buffer), SEEK_END) != 0) std::fseek(file, 0, SEEK_SET);
    tail.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
    std::fclose(file);
  }
  const size_t marker = tail.rfind(kVersionMarker);
  if (marker == std::string::npos) return "untagged";
  const size_t start = marker + sizeof kVersionMarker - 1;
  std::string version = tail.substr(start, tail.find('\n', start) - start);
  while (!version.empty() && version.back() == '\r') version.pop_back();
  return version;
}

inline std::string ReadVersionTag(const char* path) { return VersionTagOf(std::fopen(path, "rb")); }
