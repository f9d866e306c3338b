// The command-line splitter, on raw command-line strings and a fake step-to-next-character.
#include "cmdline/command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  // Parameter `index` as NextParameter yields it when called index + 1 times from the start.
  std::string Split(const std::string& line, int index) {
    ParameterText text;
    const char* position = line.c_str();
    for (int i = 0; i <= index; ++i) position = NextParameter(position, text);
    return std::string(text.CString(), static_cast<size_t>(text.Length()));
  }

  std::string Parameter(int32_t index) {
    ParameterText text;
    GetParameter(index, text);
    EXPECT_EQ(std::strlen(text.CString()), static_cast<size_t>(text.Length()))
        << "a NUL must follow the last byte, and none stand before it";
    return std::string(text.CString(), static_cast<size_t>(text.Length()));
  }

  FakePlatform fake;
};

struct SplitCase {
  const char* line;
  const char* parameter0;
  const char* parameter1;
  const char* parameter2;
  int32_t count;
};

// Quoted runs join their pieces, standalone quote pairs vanish, and no character escapes a quote.
const SplitCase kSplitCases[] = {
    {R"(prog.exe new.exe app.exe)", "prog.exe", "new.exe", "app.exe", 2},
    {R"("C:\Program Files\App\prog.exe" "C:\Temp\new file.exe" "C:\Program Files\App\app.exe")",
     R"(C:\Program Files\App\prog.exe)", R"(C:\Temp\new file.exe)", R"(C:\Program Files\App\app.exe)", 2},
    {R"(prog "a b"d)", "prog", "a bd", "", 1},
    {R"(prog a"b d"e)", "prog", "ab de", "", 1},
    {R"(prog "a b)", "prog", "a b", "", 1},
    {R"(prog "" x)", "prog", "x", "", 1},
    {R"("" prog x)", "prog", "x", "", 1},
    {R"(prog "" "" z)", "prog", "z", "", 1},
    {R"(prog a""b)", "prog", "ab", "", 1},
    {R"(prog "a""b")", "prog", "ab", "", 1},
    {R"(prog "x y"" z")", "prog", "x y z", "", 1},
    {R"(prog ab"" d)", "prog", "ab", "d", 2},
    {R"(prog """)", "prog", "", "", 0},
    {R"(prog """a")", "prog", "a", "", 1},
    {R"(prog """" y)", "prog", "y", "", 1},
    {R"(prog x ")", "prog", "x", "", 1},
    {R"(prog 'a b')", "prog", "'a", "b'", 2},
};

TEST_F(CommandLineTest, SplitsTheCasesOfTheTable) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Split(c.line, 0), c.parameter0);
    EXPECT_EQ(Split(c.line, 1), c.parameter1);
    EXPECT_EQ(Split(c.line, 2), c.parameter2);

    fake.SetCommandLine(c.line);
    EXPECT_EQ(CountParameters(), c.count);
    EXPECT_EQ(Parameter(1), c.parameter1);
    EXPECT_EQ(Parameter(2), c.parameter2);
  }
}

struct ParametersCase {
  const char* name;
  std::string line;
  std::vector<std::string> parameters;  // those after parameter 0
};

const ParametersCase kParametersCases[] = {
    {"empty line", "", {}},
    {"separators only", " \t \x01\x1f ", {}},
    {"trailing separators", "prog a b   ", {"a", "b"}},
    {"a quoted blank", "prog \" \"", {" "}},
    {"an unclosed quote keeps trailing blanks", "prog a \"   ", {"a", "   "}},
    {"control characters separate outside quotes", "prog\ta\x01" "b\x1f" "c\x20" "d", {"a", "b", "c", "d"}},
    {"control characters belong inside quotes", "prog \"a\tb\x01" "c\x1f\" d", {"a\tb\x01" "c\x1f", "d"}},
    {"33, right after the separators, is ordinary", R"(prog C:\Games!\new.exe !x)", {R"(C:\Games!\new.exe)", "!x"}},
    {"127 and high bytes are ordinary", "prog \x7f \x80\xff\xa0 \"\x81\x22 x", {"\x7f", "\x80\xff\xa0", "\x81", "x"}},
    {"a backslash does not escape a quote", R"(prog a\"b d)", {R"(a\b d)"}},
    {"a backslash before a closing quote", R"(prog "a\" b)", {R"(a\)", "b"}},
    {"a doubled backslash is two", R"(prog a\\b "c\\")", {R"(a\\b)", R"(c\\)"}},
};

TEST_F(CommandLineTest, SplitsFurtherCases) {
  for (const ParametersCase& c : kParametersCases) {
    SCOPED_TRACE(c.name);
    fake.SetCommandLine(c.line);
    EXPECT_EQ(CountParameters(), static_cast<int32_t>(c.parameters.size()));
    for (size_t i = 0; i < c.parameters.size(); ++i) {
      EXPECT_EQ(Parameter(static_cast<int32_t>(i + 1)), c.parameters[i]) << "parameter " << i + 1;
    }
    EXPECT_EQ(Parameter(static_cast<int32_t>(c.parameters.size() + 1)), "");
  }
}

TEST_F(CommandLineTest, ReturnsThePositionOfTheSeparatorThatEndedTheParameter) {
  const char* line = "prog.exe new.exe app.exe";
  ParameterText text;
  EXPECT_EQ(NextParameter(line, text), line + 8);
  EXPECT_EQ(NextParameter(line + 8, text), line + 16);
}

TEST_F(CommandLineTest, StaysAtTheEndOfTheLineWithTheEmptyText) {
  for (const char* line : {"", "   ", "prog a   ", "prog \"\"  \"\""}) {
    SCOPED_TRACE(line);
    const char* end = line + std::strlen(line);
    ParameterText text;
    const char* position = line;
    // Past the last parameter, every further call passes the rest over and stays at the end.
    for (int i = 0; i < 4; ++i) position = NextParameter(position, text);
    EXPECT_EQ(position, end);
    EXPECT_TRUE(text.Empty());
    EXPECT_STREQ(text.CString(), "");
    EXPECT_EQ(NextParameter(position, text), end);
    EXPECT_TRUE(text.Empty());
  }
}

TEST_F(CommandLineTest, IndexZeroIsTheModulePathNotTheCommandLine) {
  fake.SetCommandLine("somewhere\\else.exe a b");
  fake.SetModulePath("C:\\Program Files\\Finisher\\update-finisher.exe");
  EXPECT_EQ(Parameter(0), "C:\\Program Files\\Finisher\\update-finisher.exe");

  fake.FailCalls(Operation::kModuleFileName, 2);
  EXPECT_EQ(Parameter(0), "");
}

// The module path's buffer holds 783 bytes, what 261 characters take in UTF-8 at most: a path of
// that length and shorter comes whole, a longer one cut at the buffer's end, as the platform
// reports it.
TEST_F(CommandLineTest, IndexZeroTakesACutModulePathAsReported) {
  for (const size_t length : {259u, 261u, 782u, 783u, 784u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string path = "C:\\" + std::string(length - 9, 'd') + "\\x.exe";
    ASSERT_EQ(path.size(), length);
    fake.SetModulePath(path);
    EXPECT_EQ(Parameter(0), path.substr(0, 783));
  }
  // 259 characters of three bytes each in UTF-8, and the drive's three.
  std::string path = "C:\\";
  for (int character = 0; character < 256; ++character) path += "\xE6\x97\xA5";  // 日
  fake.SetModulePath(path);
  EXPECT_EQ(Parameter(0), path);
}

TEST_F(CommandLineTest, IndexesThatNameNoParameterGiveTheEmptyText) {
  fake.SetCommandLine("prog a b");
  for (int32_t index : {3, 4, 1000, INT32_MAX, -1, -2, INT32_MIN}) {
    EXPECT_EQ(Parameter(index), "") << "index " << index;
  }
}

// Each request walks parameters 0 to n afresh: measured, then copied, so each of their first
// characters is stepped over twice, and nothing after parameter n is touched.
TEST_F(CommandLineTest, GetParameterSplitsZeroToIndexAtEveryCall) {
  const std::string line = "p a b c";
  fake.SetCommandLine(line);
  fake.recordSteps = true;
  const char* base = platform::CommandLine();
  auto stepsAt = [&](size_t offset) {
    int steps = 0;
    for (const char* position : fake.steppedAt) steps += position == base + offset;
    return steps;
  };
  const size_t starts[] = {0, 2, 4, 6};

  for (int32_t index = 1; index <= 3; ++index) {
    SCOPED_TRACE(index);
    for (int call = 1; call <= 2; ++call) {
      fake.steppedAt.clear();
      ParameterText text;
      GetParameter(index, text);
      for (int32_t parameter = 0; parameter <= 3; ++parameter) {
        EXPECT_EQ(stepsAt(starts[parameter]), parameter <= index ? 2 : 0) << "parameter " << parameter;
      }
    }
  }
}

TEST_F(CommandLineTest, DoubleByteCharactersPassWholeWhateverTheirSecondByte) {
  fake.UseDoubleByteCodePage();
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> parameters;
  } cases[] = {
      {"second byte a blank", "prog a\x81 b c", {"a\x81 b", "c"}},
      {"second byte a quote outside a run", "prog a\x81\"b c", {"a\x81\"b", "c"}},
      {"second byte a quote inside a run", "prog \"a\x81\" b\" c", {"a\x81\" b", "c"}},
      {"second byte a backslash", "prog \"C:\\\x95\\\\app.exe\" \x95\\", {"C:\\\x95\\\\app.exe", "\x95\\"}},
      {"a lead byte before the end", "prog x \x81", {"x", "\x81"}},
      {"a lead byte before the end of a run", "prog \"x\x81", {"x\x81"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetCommandLine(c.line);
    EXPECT_EQ(CountParameters(), static_cast<int32_t>(c.parameters.size()));
    for (size_t i = 0; i < c.parameters.size(); ++i) {
      EXPECT_EQ(Parameter(static_cast<int32_t>(i + 1)), c.parameters[i]);
    }
  }
}

// In UTF-8, which the finisher's manifest asks for, every byte of a character past ASCII is 0x80
// or more, whatever the character: none is a separator, a quote or a backslash, and the splitter
// takes each as an ordinary character, stepped whole or a byte at a time. (That no byte leads a
// double-byte character there, as CharNextA sees it, the end-to-end suite shows under Wine.)
TEST_F(CommandLineTest, Utf8CharactersAreOrdinaryCharactersWhole) {
  int bytesBelow0x80 = 0;
  for (uint32_t code = 0x80; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;  // surrogates are no characters
    // The encoding: a first byte that says how many follow, then six bits in each byte after it.
    const int following = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    unsigned char bytes[4] = {static_cast<unsigned char>((0xFF00u >> (following + 1)) | (code >> (6 * following)))};
    for (int i = 1; i <= following; ++i) bytes[i] = static_cast<unsigned char>(0x80 | ((code >> (6 * (following - i))) & 0x3F));
    for (int i = 0; i <= following; ++i) bytesBelow0x80 += bytes[i] < 0x80;
  }
  EXPECT_EQ(bytesBelow0x80, 0);
  fake.UseUtf8CodePage();
  const std::string greek = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC";  // Ελληνικά
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";                                           // 日本
  const std::string emoji = "\xF0\x9F\x98\x80";                                                        // 😀
  const std::string folder = "C:\\" + greek + " " + japanese + " " + emoji;
  struct Case {
    std::string line;
    std::vector<std::string> parameters;
  } cases[] = {
      {"prog \"" + folder + "\\new.exe\" \"" + folder + "\\app.exe\"", {folder + "\\new.exe", folder + "\\app.exe"}},
      {"prog " + greek + " " + emoji + japanese, {greek, emoji + japanese}},
      {"prog \"" + emoji + "\"" + emoji + "\\", {emoji + emoji + "\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.SetCommandLine(c.line);
    EXPECT_EQ(CountParameters(), static_cast<int32_t>(c.parameters.size()));
    for (size_t i = 0; i < c.parameters.size(); ++i) {
      EXPECT_EQ(Parameter(static_cast<int32_t>(i + 1)), c.parameters[i]);
    }
  }
}

using CommandLineDeathTest = CommandLineTest;

TEST_F(CommandLineDeathTest, EndsTheProcessWhenATextGetsNoMemory) {
  fake.SetCommandLine("prog new.exe app.exe");
  fake.FailCalls(Operation::kResizeMemory, 1, 1000);
  // The run-time's own stop, not any crash: a write through the null block would die too.
  EXPECT_EXIT(
      {
        ParameterText text;
        GetParameter(1, text);
      },
      FatalStop(), "");
}

}  // namespace
