// The rules of a whole program, byte by byte: one row at each edge of every rule; and the rule of
// which publisher's file may replace a program, which both sides apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// The rules over a whole file, as both sides read one: its head, and where its tables say.
unsigned long ReadOf(void* file, UpdateFinisherSize offset, unsigned char* buffer, unsigned long size) {
  const std::string& bytes = *static_cast<const std::string*>(file);
  if (offset >= bytes.size()) return 0;
  const size_t read = std::min<size_t>(size, bytes.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, bytes.data() + offset, read);
  return static_cast<unsigned long>(read);
}
bool IsWholeFile(std::string bytes) {
  unsigned long offset = 0;
  unsigned long size = 0;
  return UpdateFinisherExamineFile(ReadOf, &bytes, bytes.size(), &offset, &size) == 1;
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

// A COFF symbol table of `count` symbols at `offset`, in a file of `fileSize` bytes, and after them,
// where the file has room for its size, a string table that says it is `strings` bytes long.
std::string WithSymbols(uint32_t offset, uint32_t count, size_t fileSize, uint32_t strings = 4) {
  std::string bytes = Bytes();
  bytes.resize(fileSize, 's');
  Put32(bytes, kPe + 12, offset);
  Put32(bytes, kPe + 16, count);
  const uint64_t table = offset + uint64_t{18} * count;
  if (table + 4 <= fileSize) Put32(bytes, static_cast<uint32_t>(table), strings);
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
    // The string table's own length, which an unstripped build's last bytes are: a download cut
    // inside its names is cut short too.
    {"a string table reaching to the last byte", [] { return WithSymbols(kSize, 3, kSize + 3 * 18 + 40, 40); }, true},
    {"a string table cut by one byte", [] { return WithSymbols(kSize, 3, kSize + 3 * 18 + 39, 40); }, false},
    {"a string table said to be as long as it goes",
     [] { return WithSymbols(kSize, 3, kSize + 3 * 18 + 40, 0xFFFFFFFF); }, false},
    {"a string table that says 0, its size field alone", [] { return WithSymbols(kSize, 3, kSize + 3 * 18 + 4, 0); },
     true},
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
    EXPECT_EQ(IsWholeFile(c.bytes()), c.whole);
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
    std::string bytes = c.bytes;
    EXPECT_EQ(UpdateFinisherExamineFile(ReadOf, &bytes, bytes.size(), &offset, &size), 1);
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

// A signer as the rules see one: its kind, and a subject in UTF-16 (its units' bytes).
UpdateFinisherSigner SignerOf(int kind, const std::u16string& subject = u"") {
  UpdateFinisherSigner signer = {};
  signer.kind = kind;
  signer.subjectBytes = static_cast<unsigned long>(subject.size() * 2);
  std::memcpy(signer.subject, subject.data(), signer.subjectBytes);
  return signer;
}

// Who may replace a program (and, for a new finisher, the finisher too): when none is signed, any
// whole program; else only a file signed by one's publisher, compared unit by unit, whatever a
// locale would take for equal (a soft hyphen, a zero-width space, an accent composed otherwise), and
// only if its signature holds. What cannot be read or understood matches nothing.
TEST(PublisherRuleTest, OnlyTheSamePublisherExactlyMayReplaceASignedProgram) {
  const std::u16string kA = u"CN=Example Publisher, O=Example Publisher";
  constexpr int kNone = UPDATE_FINISHER_UNSIGNED, kSigned = UPDATE_FINISHER_SIGNED;
  constexpr int kUnreadable = UPDATE_FINISHER_UNREADABLE, kUnread = UPDATE_FINISHER_UNREAD;
  struct Case {
    const char* name;
    std::vector<UpdateFinisherSigner> anchors;
    UpdateFinisherSigner candidate;
    int verdict;
  } cases[] = {
      {"nothing signed", {SignerOf(kNone)}, SignerOf(kNone), UPDATE_FINISHER_ACCEPTED},
      {"nothing signed, by a signed file", {SignerOf(kNone)}, SignerOf(kSigned, kA), UPDATE_FINISHER_ACCEPTED},
      {"nothing signed, by no whole program's signer", {SignerOf(kNone), SignerOf(kNone)}, SignerOf(kUnreadable),
       UPDATE_FINISHER_ACCEPTED},
      {"the same subject", {SignerOf(kSigned, kA)}, SignerOf(kSigned, kA), UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS},
      {"another subject", {SignerOf(kSigned, kA)}, SignerOf(kSigned, u"CN=Other"), UPDATE_FINISHER_REFUSED},
      {"unsigned", {SignerOf(kSigned, kA)}, SignerOf(kNone), UPDATE_FINISHER_REFUSED},
      {"a soft hyphen in it", {SignerOf(kSigned, kA)}, SignerOf(kSigned, u"CN=Ex\u00ADample Publisher, O=Example Publisher"),
       UPDATE_FINISHER_REFUSED},
      {"a zero-width space in it", {SignerOf(kSigned, kA)},
       SignerOf(kSigned, u"CN=Example\u200B Publisher, O=Example Publisher"), UPDATE_FINISHER_REFUSED},
      {"an accent composed otherwise", {SignerOf(kSigned, u"CN=Caf\u00E9")}, SignerOf(kSigned, u"CN=Cafe\u0301"),
       UPDATE_FINISHER_REFUSED},
      {"a fullwidth look-alike", {SignerOf(kSigned, kA)},
       SignerOf(kSigned, u"CN=\uFF25xample Publisher, O=Example Publisher"), UPDATE_FINISHER_REFUSED},
      {"a subject that is the start of another", {SignerOf(kSigned, kA)}, SignerOf(kSigned, kA.substr(0, 10)),
       UPDATE_FINISHER_REFUSED},
      {"letter case", {SignerOf(kSigned, u"CN=example")}, SignerOf(kSigned, u"CN=Example"), UPDATE_FINISHER_REFUSED},
      {"a program that cannot be read", {SignerOf(kUnread)}, SignerOf(kSigned, kA), UPDATE_FINISHER_REFUSED},
      {"a program whose signature is not understood", {SignerOf(kUnreadable)}, SignerOf(kSigned, kA),
       UPDATE_FINISHER_REFUSED},
      {"both signatures not understood", {SignerOf(kUnreadable)}, SignerOf(kUnreadable), UPDATE_FINISHER_REFUSED},
      {"two empty subjects", {SignerOf(kSigned)}, SignerOf(kSigned), UPDATE_FINISHER_REFUSED},
      // A new finisher: the program's publisher or the old finisher's.
      {"the old finisher's publisher", {SignerOf(kNone), SignerOf(kSigned, u"CN=Finisher")},
       SignerOf(kSigned, u"CN=Finisher"), UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS},
      {"the program's publisher, the finisher unsigned", {SignerOf(kSigned, kA), SignerOf(kNone)}, SignerOf(kSigned, kA),
       UPDATE_FINISHER_ACCEPTED_IF_IT_HOLDS},
      {"neither's", {SignerOf(kSigned, kA), SignerOf(kSigned, u"CN=Finisher")}, SignerOf(kSigned, u"CN=Other"),
       UPDATE_FINISHER_REFUSED},
      {"an unsigned file where only the finisher is signed", {SignerOf(kNone), SignerOf(kSigned, u"CN=Finisher")},
       SignerOf(kNone), UPDATE_FINISHER_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateFinisherPublisherAccepts(c.anchors.data(), static_cast<int>(c.anchors.size()), &c.candidate), c.verdict);
  }
}

}  // namespace
