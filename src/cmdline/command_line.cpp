// The command-line splitter: separators, quoted runs and standalone quote pairs, no escape character.
#include "cmdline/command_line.h"

#include <cstdlib>

#include "platform/platform.h"

namespace {

constexpr unsigned char kEndOfLine = 0;
constexpr unsigned char kQuote = '"';
// A path of 261 characters, as many bytes in a single- or double-byte code page's worst case and
// up to three times as many in UTF-8, which the finisher's manifest asks for.
constexpr uint32_t kModulePathBufferSize = 3 * 261;

// Only the first byte of a character is ever classified: a second byte of a double-byte
// character may have the value of a blank or a quote and means nothing of the kind.
unsigned char FirstByte(const char* position) { return static_cast<unsigned char>(*position); }
bool IsSeparator(unsigned char byte) { return byte >= 1 && byte <= 32; }

const char* SkipToParameterStart(const char* position) {
  for (;;) {
    while (IsSeparator(FirstByte(position))) position = platform::NextCharacter(position);
    // A quote pair standing by itself is not an empty parameter; it is passed over like a blank.
    if (FirstByte(position) != kQuote || FirstByte(position + 1) != kQuote) return position;
    position += 2;
  }
}

// Walks one parameter from its start: counts the bytes of its text into `length` and, when `out`
// is given, copies them there. A quote outside a quoted run opens one; inside, it closes it;
// neither quote belongs to the text, and inside a run a separator is an ordinary character.
// Returns the position at which the walk ended: the first separator outside a run, or the end.
const char* WalkParameter(const char* position, char* out, size_t& length) {
  length = 0;
  bool quoted = false;
  while (FirstByte(position) != kEndOfLine && (quoted || !IsSeparator(FirstByte(position)))) {
    const char* next = platform::NextCharacter(position);
    if (FirstByte(position) == kQuote) {
      quoted = !quoted;
    } else {
      for (const char* byte = position; byte != next; ++byte) {
        if (out != nullptr) *out++ = *byte;
        ++length;
      }
    }
    position = next;
  }
  return position;
}

}  // namespace

const char* NextParameter(const char* position, ParameterText& text) {
  const char* start = SkipToParameterStart(position);
  size_t length;
  WalkParameter(start, nullptr, length);
  // A text's length is a signed 32-bit count; a longer parameter is a memory failure.
  if (length > INT32_MAX - 1) std::abort();
  return WalkParameter(start, text.SetLength(static_cast<int32_t>(length)), length);
}

int32_t CountParameters() {
  ParameterText scratch;
  const char* position = NextParameter(platform::CommandLine(), scratch);  // the program's name
  int32_t count = 0;
  for (;;) {
    position = NextParameter(position, scratch);
    // Only the end of the line yields an empty text, so the first one ends the count.
    if (scratch.Empty()) return count;
    ++count;
  }
}

void GetParameter(int32_t index, ParameterText& text) {
  if (index == 0) {
    char modulePath[kModulePathBufferSize];
    uint32_t stored = platform::ModuleFileName(modulePath, kModulePathBufferSize);
    // A path cut at the buffer's end is taken as it stands; nothing detects the cut.
    if (stored > kModulePathBufferSize) stored = kModulePathBufferSize;
    text.Assign(modulePath, static_cast<int32_t>(stored));
    return;
  }
  // No caching: parameters 0 to index are split again, each replacing the one before.
  const char* position = NextParameter(platform::CommandLine(), text);
  while (index != 0 && !text.Empty()) {
    // A negative index never counts down to 0, so the walk runs to the end of the line.
    if (index > 0) --index;
    position = NextParameter(position, text);
  }
}
