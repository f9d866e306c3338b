// libFuzzer target: the splitter's properties on any command line, in a single-byte and a double-byte code page.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "platform/platform.h"

namespace {

const char* commandLine = "";
bool doubleByte = false;

// Checked in every build type: a broken property must stop the fuzzer with a report.
#define REQUIRE(condition)                                              \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "property broken: %s (%s code page)\n", #condition, \
                   doubleByte ? "double-byte" : "single-byte");        \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

// Like code page 932: these bytes lead a two-byte character.
bool IsLeadByte(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

std::string Text(const ParameterText& text) {
  REQUIRE(text.Length() >= 0);
  REQUIRE(std::strlen(text.CString()) == static_cast<size_t>(text.Length()));
  return std::string(text.CString(), static_cast<size_t>(text.Length()));
}

std::string Parameter(int32_t index) {
  ParameterText text;
  GetParameter(index, text);
  return Text(text);
}

void CheckProperties(const std::string& line) {
  commandLine = line.c_str();
  const char* end = commandLine + line.size();

  // NextParameter advances at every call until the end of the line, then stays there.
  std::vector<std::string> split;  // parameters 1 up, to the first empty text
  ParameterText text;
  const char* position = NextParameter(commandLine, text);  // parameter 0
  REQUIRE(position > commandLine || position == end);
  for (;;) {
    const char* next = NextParameter(position, text);
    REQUIRE(next <= end);
    REQUIRE(next > position || position == end);
    const std::string parameter = Text(text);
    REQUIRE(parameter.size() <= line.size());
    if (!doubleByte) REQUIRE(parameter.find('"') == std::string::npos);
    position = next;
    if (parameter.empty()) break;
    split.push_back(parameter);
  }
  // The first empty text marks the end of the line, and the end stays the end.
  REQUIRE(position == end);
  REQUIRE(NextParameter(end, text) == end && text.Empty());

  // The count is the number of indexes from 1 up with a non-empty text; every index past it,
  // and every negative one, gives the empty text.
  const int32_t count = CountParameters();
  REQUIRE(count == static_cast<int32_t>(split.size()));
  for (int32_t index = 1; index <= count; ++index) REQUIRE(Parameter(index) == split[static_cast<size_t>(index - 1)]);
  for (int32_t index : {count + 1, count + 2, -1, INT32_MIN}) REQUIRE(Parameter(index).empty());
}

}  // namespace

namespace platform {

void* ResizeMemory(void* block, size_t bytes) { return std::realloc(block, bytes); }
void ReleaseMemory(void* block) { std::free(block); }
const char* CommandLine() { return commandLine; }
uint32_t ModuleFileName(char*, uint32_t) { return 0; }

const char* NextCharacter(const char* position) {
  REQUIRE(*position != '\0');
  if (doubleByte && IsLeadByte(static_cast<unsigned char>(position[0])) && position[1] != '\0') return position + 2;
  return position + 1;
}

}  // namespace platform

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command line ends at its first NUL.
  const std::string line(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  doubleByte = false;
  CheckProperties(line);
  doubleByte = true;
  CheckProperties(line);
  return 0;
}
