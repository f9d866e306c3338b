// Built with update-finisher.exe's own resources, so that it runs as the finisher does: reports the code page it gets, which bytes lead a double-byte character there, and its command line both ways.
//
//   e2e-utf8-probe.exe <report> [anything]   writes <report> (a path in ASCII) and ends
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (const unsigned char byte : bytes) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 0xF];
  return hex;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  if (__argc < 2) return 2;
  int leadBytes = 0;
  for (int byte = 0; byte < 256; ++byte) leadBytes += IsDBCSLeadByte(static_cast<BYTE>(byte)) ? 1 : 0;
  const WCHAR* wide = GetCommandLineW();
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(length > 0 ? static_cast<size_t>(length - 1) : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], length, nullptr, nullptr);
  FILE* report = std::fopen(__argv[1], "wb");
  if (report == nullptr) return 3;
  std::fprintf(report, "acp=%u\nlead_bytes=%d\ncommand_line_a=%s\ncommand_line_w=%s\n", GetACP(), leadBytes,
               Hex(GetCommandLineA()).c_str(), Hex(utf8).c_str());
  std::fclose(report);
  return 0;
}
