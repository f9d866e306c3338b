// The rules of a whole program, byte by byte: one row at each edge of every rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "whole_program.h"

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

namespace {

using namespace whole_program;

// The bytes read go over in a block of exactly their size, so that the sanitizer run catches a
// rule that reads past them.
bool IsWhole(const std::string& bytes, unsigned long headBytes = UPDATE_FINISHER_HEAD_BYTES,
             unsigned long long fileSize = ~0ull) {
  const unsigned long given = std::min<unsigned long>(headBytes, static_cast<unsigned long>(bytes.size()));
  const std::vector<unsigned char> head(bytes.begin(), bytes.begin() + given);
  return UpdateFinisherIsWholeProgram(head.data(), given, fileSize == ~0ull ? bytes.size() : fileSize) != 0;
}

struct RuleCase {
  const char* name;
  std::function<std::string()> bytes;
  bool whole;
};

std::string Changed(std::function<void(std::string&)> change, bool pe32 = false) {
  std::string bytes = Bytes("", pe32);
  change(bytes);
  return bytes;
}

// A certificate table of `size` bytes at `offset` in a file of `fileSize` bytes.
std::string Signed(uint32_t offset, uint32_t size, size_t fileSize) {
  std::string bytes = Bytes();
  bytes.resize(fileSize, 'c');
  Put32(bytes, LayoutOf(false).certificates, offset);
  Put32(bytes, LayoutOf(false).certificates + 4, size);
  return bytes;
}

const Layout kPlus = LayoutOf(false);
const Layout k32 = LayoutOf(true);

const RuleCase kRuleCases[] = {
    {"a whole PE32+ program", [] { return Bytes(); }, true},
    {"a whole PE32 program", [] { return Bytes("", true); }, true},
    {"with bytes after its sections (a version tag)", [] { return Bytes("VERSION-TAG:2"); }, true},
    // "MZ"
    {"empty", [] { return std::string(); }, false},
    {"MZ alone", [] { return std::string("MZ"); }, false},
    {"the DOS header cut by one byte", [] { return Bytes().substr(0, 63); }, false},
    {"M, then not Z", [] { return Changed([](std::string& b) { b[1] = 'X'; }); }, false},
    {"not M, then Z", [] { return Changed([](std::string& b) { b[0] = 'X'; }); }, false},
    {"an error page", [] { return std::string(600, 'x').replace(0, 15, "<html>404</html"); }, false},
    // The PE header: where it is said to be, inside the file and the bytes read
    {"the PE header's offset past the end",
     [] { return Changed([](std::string& b) { Put32(b, 0x3C, kSize); }); }, false},
    {"the PE header's offset as far as it goes",
     [] { return Changed([](std::string& b) { Put32(b, 0x3C, 0xFFFFFFFF); }); }, false},
    {"P missing", [] { return Changed([](std::string& b) { b[kPe] = 'X'; }); }, false},
    {"E missing", [] { return Changed([](std::string& b) { b[kPe + 1] = 'X'; }); }, false},
    {"the first NUL of PE\\0\\0 missing", [] { return Changed([](std::string& b) { b[kPe + 2] = 'X'; }); }, false},
    {"the second NUL of PE\\0\\0 missing", [] { return Changed([](std::string& b) { b[kPe + 3] = 'X'; }); }, false},
    // The optional header
    {"a ROM image's magic", [] { return Changed([](std::string& b) { Put16(b, kOptional, 0x107); }); }, false},
    {"an unknown magic just above PE32+'s",
     [] { return Changed([](std::string& b) { Put16(b, kOptional, 0x20C); }); }, false},
    {"an unknown magic just below PE32's",
     [] { return Changed([](std::string& b) { Put16(b, kOptional, 0x10A); }, true); }, false},
    {"no optional header", [] { return Changed([](std::string& b) { Put16(b, kOptionalSize, 0); }); }, false},
    {"a PE32+ optional header cut before its directory count",
     [] { return Changed([](std::string& b) { Put16(b, kOptionalSize, 111); }); }, false},
    {"a PE32+ optional header cut before its directory count, which reads as none",
     [] {
       return Changed([](std::string& b) {
         Put16(b, kOptionalSize, 111);
         Put32(b, kPlus.directoryCount, 0);
       });
     },
     false},
    {"a PE32+ optional header with no directories",
     [] {
       return Changed([](std::string& b) {
         Put16(b, kOptionalSize, 112);
         Put32(b, kPlus.directoryCount, 0);
       });
     },
     true},
    {"a PE32 optional header cut before its directory count",
     [] { return Changed([](std::string& b) { Put16(b, kOptionalSize, 95); }, true); }, false},
    // Not a DLL
    {"a DLL", [] { return Changed([](std::string& b) { Put16(b, kCharacteristics, 0x2022); }); }, false},
    {"every flag but the DLL's", [] { return Changed([](std::string& b) { Put16(b, kCharacteristics, 0xDFFF); }); },
     true},
    // Headers within the bytes read (and see HeadersMustLieWithinTheBytesRead)
    {"more section headers than the bytes read hold",
     [] { return Changed([](std::string& b) { Put16(b, kSectionCount, 0xFFFF); }); }, false},
    // Every section's data inside the file
    {"a download cut short, inside the last section",
     [] { return Bytes().substr(0, kSize - 1); }, false},
    {"a download cut short, inside the headers", [] { return Bytes().substr(0, 0x100); }, false},
    {"a section's data said to begin past the end",
     [] { return Changed([](std::string& b) { Put32(b, kPlus.section + 20, kSize); }); }, false},
    {"a section's data said to be as long as it goes",
     [] { return Changed([](std::string& b) { Put32(b, kPlus.section + 16, 0xFFFFFFFF); }); }, false},
    {"a section with no data, said to begin past the end",
     [] {
       return Changed([](std::string& b) {
         Put32(b, kPlus.section + 16, 0);
         Put32(b, kPlus.section + 20, 0xFFFFFFF0);
       });
     },
     true},
    {"a PE32 program cut short", [] { return Bytes("", true).substr(0, kSize - 1); }, false},
    // A certificate table, when there is one, inside the file
    {"a signature reaching to the last byte", [] { return Signed(kSize, 0x100, kSize + 0x100); }, true},
    {"a signature cut by one byte", [] { return Signed(kSize, 0x100, kSize + 0xFF); }, false},
    {"a signature said to be as long as it goes", [] { return Signed(kSize, 0xFFFFFFFF, kSize + 0x100); }, false},
    {"no signature: size 0, whatever the offset", [] { return Signed(0xFFFFFFF0, 0, kSize); }, true},
    {"a signature cut short in a PE32 program",
     [] {
       return Changed([](std::string& b) {
         Put32(b, k32.certificates, kSize - 0x10);
         Put32(b, k32.certificates + 4, 0x11);
       }, true);
     },
     false},
    {"four directories: no certificate table to look at",
     [] {
       return Changed([](std::string& b) {
         Put32(b, kPlus.directoryCount, 4);
         Put32(b, kPlus.certificates + 4, 0xFFFFFFFF);
       });
     },
     true},
    {"five directories, one beyond the optional header's end",
     [] {
       return Changed([](std::string& b) {
         Put32(b, kPlus.directoryCount, 5);
         Put16(b, kOptionalSize, 112 + 4 * 8);
       });
     },
     false},
    {"five directories, the fifth the header's last bytes",
     [] {
       return Changed([](std::string& b) {
         Put32(b, kPlus.directoryCount, 5);
         Put16(b, kOptionalSize, 112 + 5 * 8);
       });
     },
     true},
};


TEST(WholeProgramTest, AppliesEveryRule) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsWhole(c.bytes()), c.whole);
  }
}

TEST(WholeProgramTest, HeadersMustLieWithinTheBytesRead) {
  const std::string program = Bytes();
  const unsigned long headersEnd = kPlus.section + 40;
  EXPECT_TRUE(IsWhole(program, headersEnd));
  EXPECT_FALSE(IsWhole(program, headersEnd - 1));
  // Given more bytes than the file has (it grew after its size was read), only the file's count:
  // a program of no sections, so that only its headers can lie past the end.
  const std::string noSections = Changed([](std::string& b) { Put16(b, kSectionCount, 0); });
  EXPECT_TRUE(IsWhole(noSections, UPDATE_FINISHER_HEAD_BYTES, kPlus.section));
  EXPECT_FALSE(IsWhole(noSections, UPDATE_FINISHER_HEAD_BYTES, kPlus.section - 1));
}

}  // namespace
