// The bytes of a minimal whole Windows program, as the finisher's rules read one, and the offsets to alter it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace whole_program {

constexpr uint32_t kPe = 0x40;                         // "PE\0\0", then the file header
constexpr uint32_t kSectionCount = kPe + 6;
constexpr uint32_t kOptionalSize = kPe + 20;
constexpr uint32_t kCharacteristics = kPe + 22;
constexpr uint32_t kOptional = kPe + 24;               // the optional header, its magic first
constexpr uint32_t kSectionData = 0x200;               // where the one section's data lie
constexpr uint32_t kSectionDataSize = 0x200;
constexpr uint32_t kSize = kSectionData + kSectionDataSize;

// Where the fields of a PE32+ (or, with `pe32`, a PE32) optional header and its section lie.
struct Layout {
  uint32_t directoryCount;  // NumberOfRvaAndSizes
  uint32_t certificates;    // directory 4: its file offset, then its size
  uint32_t optionalSize;
  uint32_t section;         // the one section header
};
inline Layout LayoutOf(bool pe32) {
  const uint32_t fixedPart = pe32 ? 96 : 112;
  const uint32_t optionalSize = fixedPart + 16 * 8;
  return {kOptional + fixedPart - 4, kOptional + fixedPart + 4 * 8, optionalSize, kOptional + optionalSize};
}

inline void Put16(std::string& bytes, uint32_t at, uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}
inline void Put32(std::string& bytes, uint32_t at, uint32_t value) {
  Put16(bytes, at, value & 0xFFFF);
  Put16(bytes, at + 2, value >> 16);
}

// An x64 (or, with `pe32`, an x86) program of one section, with `tag` after its last byte, where a
// version tag goes: a program runs the same with bytes after its sections.
inline std::string Bytes(const std::string& tag = "", bool pe32 = false) {
  const Layout layout = LayoutOf(pe32);
  std::string bytes(kSize, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  Put32(bytes, 0x3C, kPe);
  bytes.replace(kPe, 4, std::string("PE\0\0", 4));
  Put16(bytes, kPe + 4, pe32 ? 0x14C : 0x8664);
  Put16(bytes, kSectionCount, 1);
  Put16(bytes, kOptionalSize, layout.optionalSize);
  Put16(bytes, kCharacteristics, 0x0022);  // an executable image, large addresses
  Put16(bytes, kOptional, pe32 ? 0x10B : 0x20B);
  Put32(bytes, layout.directoryCount, 16);
  bytes.replace(layout.section, 5, ".text");
  Put32(bytes, layout.section + 16, kSectionDataSize);
  Put32(bytes, layout.section + 20, kSectionData);
  return bytes + tag;
}

// `program` (a PE32+ program from Bytes) with a certificate table after its last byte, as a
// signing tool appends one: its entry (length, revision, type) and the signed data, which the
// fake platform reads as "signed-by:" and the signer's subject name.
inline std::string Signed(std::string program, const std::string& subject) {
  const std::string signedData = "signed-by:" + subject;
  std::string entry(8, '\0');
  Put32(entry, 0, static_cast<uint32_t>(8 + signedData.size()));
  Put16(entry, 4, 0x0200);  // WIN_CERT_REVISION_2_0
  Put16(entry, 6, 2);       // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  Put32(program, LayoutOf(false).certificates, static_cast<uint32_t>(program.size()));
  Put32(program, LayoutOf(false).certificates + 4, static_cast<uint32_t>(entry.size() + signedData.size()));
  return program + entry + signedData;
}

// `program` signed by `subject` with a certificate entry of exactly `entryLength` bytes (the
// signed data padded after the subject's NUL), and a certificate table `tableLength` bytes long
// (0: the entry's length). A table shorter than its entry is cut inside the entry.
inline std::string SignedWithEntry(std::string program, const std::string& subject, uint32_t entryLength,
                                   uint32_t tableLength = 0) {
  std::string signedData = "signed-by:" + subject + std::string(1, '\0');
  signedData.resize(entryLength - 8, 'p');
  std::string entry(8, '\0');
  Put32(entry, 0, entryLength);
  Put16(entry, 4, 0x0200);
  Put16(entry, 6, 2);
  Put32(program, LayoutOf(false).certificates, static_cast<uint32_t>(program.size()));
  Put32(program, LayoutOf(false).certificates + 4, tableLength != 0 ? tableLength : entryLength);
  return program + entry + signedData;
}

}  // namespace whole_program

// A whole program that differs from others by `version`.
inline std::string WholeProgram(const std::string& version) { return whole_program::Bytes(version); }

// The same, signed by `subject`.
inline std::string SignedProgram(const std::string& version, const std::string& subject) {
  return whole_program::Signed(whole_program::Bytes(version), subject);
}

// A file's bytes as a test compares them, shown in a failure by what tells them apart: a whole
// program by the version after it, other bytes as they are.
struct Content {
  std::string bytes;
  Content(std::string b) : bytes(std::move(b)) {}  // NOLINT: stands for the bytes it holds
  Content(const char* b) : bytes(b) {}             // NOLINT
  bool operator==(const Content& other) const { return bytes == other.bytes; }
  friend void PrintTo(const Content& content, std::ostream* out) {
    static const std::string kProgram = whole_program::Bytes();
    if (content.bytes.compare(0, kProgram.size(), kProgram) == 0) {
      *out << "<program>" << content.bytes.substr(kProgram.size());
    } else {
      *out << '"' << content.bytes.substr(0, 200) << (content.bytes.size() > 200 ? "...\"" : "\"");
    }
  }
};
