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

// A COFF symbol table of `count` symbols at `offset`, in a file of `fileSize` bytes.
std::string WithSymbols(uint32_t offset, uint32_t count, size_t fileSize) {
  std::string bytes = Bytes();
  bytes.resize(fileSize, 's');
  Put32(bytes, kPe + 12, offset);
  Put32(bytes, kPe + 16, count);
  return bytes;
}

// A program of two sections, the second's data at `secondAt` for `secondSize` bytes, in a file of
// `fileSize` bytes.
std::string TwoSections(uint32_t secondAt, uint32_t secondSize, size_t fileSize) {
  std::string bytes = Bytes();
  bytes.resize(fileSize, 'd');
  Put16(bytes, kSectionCount, 2);
  const uint32_t second = LayoutOf(false).section + 40;
  bytes.replace(second, 5, ".data");
  Put32(bytes, second + 16, secondSize);
  Put32(bytes, second + 20, secondAt);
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
    // The shortest heads the rules look into: no whole program is that short.
    {"the DOS header alone, the PE header said to follow it",
     [] { return Bytes().substr(0, 64); }, false},
    {"up to the optional header, and no further", [] { return Bytes().substr(0, kOptional); }, false},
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
    // Fields read in full: a section of more than 64 KiB, its size's upper half above 1
    {"a section of 128 KiB that fits",
     [] {
       std::string bytes = Changed([](std::string& b) { Put32(b, kPlus.section + 16, 0x20000); });
       bytes.resize(kSectionData + 0x20000, 'd');
       return bytes;
     },
     true},
    {"a section of 128 KiB cut by one byte",
     [] {
       std::string bytes = Changed([](std::string& b) { Put32(b, kPlus.section + 16, 0x20000); });
       bytes.resize(kSectionData + 0x20000 - 1, 'd');
       return bytes;
     },
     false},
    // The second section too, at its own place among the headers
    {"a second section that fits", [] { return TwoSections(kSize, 0x100, kSize + 0x100); }, true},
    {"a second section cut by one byte", [] { return TwoSections(kSize, 0x100, kSize + 0xFF); }, false},
    // The COFF symbol table, which a build that was not stripped keeps: its symbols (18 bytes
    // each) and the size of the string table after them inside the file
    {"symbols and the string table's size reaching to the last byte",
     [] { return WithSymbols(kSize, 3, kSize + 3 * 18 + 4); }, true},
    {"a string table's size cut by one byte", [] { return WithSymbols(kSize, 3, kSize + 3 * 18 + 3); }, false},
    {"symbols cut short", [] { return WithSymbols(kSize, 3, kSize + 2 * 18); }, false},
    {"a symbol table said to begin past the end", [] { return WithSymbols(kSize + 1, 0, kSize + 4); }, false},
    {"symbols said to be as many as there can be", [] { return WithSymbols(kSize, 0xFFFFFFFF, kSize + 4); }, false},
    {"no symbol table: offset 0, whatever the count", [] { return WithSymbols(0, 0xFFFFFFFF, kSize); }, true},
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

// The publisher check reads the signature where the rules found it.
TEST(WholeProgramTest, TellsWhereTheCertificateTableLies) {
  struct Case {
    std::string bytes;
    unsigned long offset;
    unsigned long size;
  } cases[] = {
      {Signed(kSize, 0x100, kSize + 0x100), kSize, 0x100},
      {Signed(0xFFFFFFF0, 0, kSize), 0, 0},  // none
      {Bytes(), 0, 0},
  };
  for (const Case& c : cases) {
    unsigned long offset = 7;
    unsigned long size = 7;
    const std::vector<unsigned char> head(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(UpdateFinisherExamineProgram(head.data(), static_cast<unsigned long>(head.size()), head.size(), &offset, &size), 1);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(size, c.size);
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
