// The platform functions, answered by the FakePlatform that the running test has set up.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FakePlatform* current = nullptr;

bool IsLeadByte(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

}  // namespace

FakePlatform::FakePlatform() {
  if (current != nullptr) {
    std::fprintf(stderr, "FakePlatform: a second one while the first lives\n");
    std::abort();
  }
  current = this;
}

FakePlatform::~FakePlatform() {
  EXPECT_EQ(liveBlocks_.size(), 0u) << "memory still held when the test ended";
  EXPECT_EQ(openFiles_.size(), 0u) << "a file still open when the test ended";
  current = nullptr;
}

FakePlatform& FakePlatform::Current() {
  if (current == nullptr) {
    std::fprintf(stderr, "FakePlatform: a platform call with no fake set up\n");
    std::abort();
  }
  return *current;
}

void FakePlatform::AddFile(const std::string& path, FakeFile file) {
  if (!file.identity) file.identity = FreshIdentity();
  files[path] = std::move(file);
}

void FakePlatform::AddHardLink(const std::string& existing, const std::string& link) {
  ASSERT_TRUE(Exists(existing)) << existing;
  files[link] = files[Resolve(existing)];
}

void FakePlatform::AddAlias(const std::string& existing, const std::string& alias) {
  ASSERT_TRUE(Exists(existing)) << existing;
  aliases[alias] = Resolve(existing);
}

void FakePlatform::LetGo(const std::string& path) {
  auto file = files.find(Resolve(path));
  if (file == files.end()) return;
  file->second.heldWithDeleteSharing = false;
  if (file->second.deletionPending) Erase(file->first);
}

void FakePlatform::FailCalls(Operation operation, int first, int count, uint32_t error) {
  failures_.push_back({operation, first, count, error});
}

bool FakePlatform::DeleteAsAnotherProcess(const std::string& path) { return Remove(path) == 0; }

std::string FakePlatform::Content(const std::string& path) const {
  auto file = files.find(path);
  return file == files.end() ? std::string("<missing>") : file->second.content;
}

FakePlatform::Failure FakePlatform::CountCall(Operation operation) {
  const int call = ++callCounts_[static_cast<int>(operation)];
  for (const ScriptedFailure& failure : failures_) {
    if (failure.operation == operation && call >= failure.first && call < failure.first + failure.count) {
      lastError_ = failure.error;
      return {true, failure.error};
    }
  }
  return {false, 0};
}

size_t FakePlatform::LiveMemoryBytes() const {
  size_t bytes = 0;
  for (const auto& block : liveBlocks_) bytes += block.second;
  return bytes;
}

platform::FileIdentity FakePlatform::FreshIdentity() { return {0x1234, 0, nextIdentity_++}; }

std::string FakePlatform::FullPath(const std::string& path) const {
  auto given = fullPaths.find(path);
  if (given != fullPaths.end()) return given->second;
  const bool absolute = (path.size() > 1 && path[1] == ':') || (!path.empty() && path[0] == '\\');
  return absolute ? path : "C:\\Work\\" + path;
}

std::string FakePlatform::Resolve(const std::string& path) const {
  if (files.count(path) != 0) return path;
  auto alias = aliases.find(path);
  return alias == aliases.end() ? path : alias->second;
}

uint32_t FakePlatform::Links(const platform::FileIdentity& identity) const {
  uint32_t links = 0;
  for (const auto& [path, file] : files) {
    links += file.identity->volumeSerial == identity.volumeSerial && file.identity->indexHigh == identity.indexHigh &&
             file.identity->indexLow == identity.indexLow;
  }
  return links;
}

void FakePlatform::Erase(const std::string& erased) {
  const std::string key = erased;  // `erased` may be the key of the entry that goes
  auto file = files.find(key);
  if (file == files.end()) return;
  // Another name keeps the data, and with it the space.
  if (Links(*file->second.identity) == 1) freeBytes += file->second.sizeOnDisk.value_or(file->second.content.size());
  files.erase(file);
  for (auto alias = aliases.begin(); alias != aliases.end();) {
    alias = alias->second == key ? aliases.erase(alias) : std::next(alias);
  }
}

namespace {

// The real calls write up to `size` bytes at `buffer`. A block of the program's own that is
// smaller than it claims would be overrun there; a buffer that is no such block (on the stack)
// is the caller's own affair.
bool BufferHolds(const std::unordered_map<void*, size_t>& blocks, const char* buffer, uint32_t size) {
  for (const auto& [block, bytes] : blocks) {
    const char* start = static_cast<const char*>(block);
    if (buffer >= start && buffer < start + bytes) return size <= static_cast<size_t>(start + bytes - buffer);
  }
  return true;
}

// What the real calls refuse before they answer: a null buffer with a size (0, error 87), and
// a block of the program's own smaller than the size claimed, which they would overrun (here a
// failure of the test too).
bool RefusesBuffer(FakePlatform& fake, const char* buffer, uint32_t size) {
  const bool overrun = buffer != nullptr && !BufferHolds(fake.liveBlocks_, buffer, size);
  if (overrun) ADD_FAILURE() << "a buffer smaller than the size claimed for it (" << size << ")";
  if (!overrun && (buffer != nullptr || size == 0)) return false;
  fake.lastError_ = platform::kErrorInvalidParameter;
  return true;
}

}  // namespace

uint32_t FakePlatform::AnswerPathQuery(const std::string& answer, char* buffer, uint32_t size, bool asWine) {
  if (RefusesBuffer(*this, buffer, size)) return 0;
  const size_t room = asWine ? answer.size() + 2 : answer.size() + 1;
  if (size < room) return static_cast<uint32_t>(answer.size() + 1);
  std::memcpy(buffer, answer.c_str(), answer.size() + 1);
  return static_cast<uint32_t>(asWine ? answer.size() + 1 : answer.size());
}

bool FakePlatform::HeldForReading(const std::string& path) const {
  for (const auto& open : openFiles_) {
    if (open.second.path == path && open.second.purpose == platform::OpenFor::kHoldingForReading) return true;
  }
  return false;
}

uint32_t FakePlatform::Remove(const std::string& path) {
  auto file = files.find(Resolve(path));
  if (file == files.end()) return platform::kErrorFileNotFound;
  if (file->second.directory || file->second.readOnly || file->second.noDeleteRight || file->second.deletionPending) {
    return platform::kErrorAccessDenied;
  }
  // Held open for reading, shared for reading only: nobody may delete it.
  if (HeldForReading(file->first)) return platform::kErrorSharingViolation;
  if (file->second.busyDeletions != 0) {
    if (file->second.busyDeletions > 0) --file->second.busyDeletions;
    return file->second.busyError;
  }
  if (file->second.heldWithDeleteSharing) {
    file->second.deletionPending = true;
    return 0;
  }
  Erase(file->first);
  return 0;
}

void FakePlatform::Write(const std::string& path, const std::string& content, bool readOnly) {
  FakeFile written;
  written.content = content;
  written.readOnly = readOnly;
  written.identity = FreshIdentity();
  freeBytes -= content.size();
  files[Resolve(path)] = written;
}

namespace platform {

void* ResizeMemory(void* block, size_t bytes) {
  FakePlatform& fake = FakePlatform::Current();
  if (block != nullptr && fake.liveBlocks_.count(block) == 0) {
    ADD_FAILURE() << "resize of a block that is not live";
    return nullptr;
  }
  if (fake.CountCall(Operation::kResizeMemory).fails) {
    if (fake.onOutOfMemory) fake.onOutOfMemory();
    return nullptr;
  }
  void* resized = std::realloc(block, bytes);
  if (resized == nullptr) return nullptr;
  fake.liveBlocks_.erase(block);
  fake.liveBlocks_[resized] = bytes;
  return resized;
}

void ReleaseMemory(void* block) {
  if (block == nullptr) return;
  FakePlatform& fake = FakePlatform::Current();
  if (fake.liveBlocks_.erase(block) == 0) {
    ADD_FAILURE() << "release of a block that is not live";
    return;
  }
  std::free(block);
}

const char* CommandLine() {
  FakePlatform& fake = FakePlatform::Current();
  if (!fake.commandLine_) {
    ADD_FAILURE() << "the command line was read but the test set none";
    return "";
  }
  return fake.commandLine_->c_str();
}

uint32_t UnicodeCommandLineInAnsi(char* buffer, uint32_t size, bool* approximated) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kConvertCommandLine).fails) return 0;
  const std::string converted = fake.unicodeInAnsi_ ? *fake.unicodeInAnsi_ : CommandLine();
  *approximated = fake.approximated_;
  const uint32_t needed = static_cast<uint32_t>(converted.size() + 1);
  // WideCharToMultiByte's contract: a size of 0 asks for the size.
  if (size == 0) return needed;
  if (RefusesBuffer(fake, buffer, size)) return 0;
  if (size < needed) {
    fake.lastError_ = 122;  // ERROR_INSUFFICIENT_BUFFER
    return 0;
  }
  std::memcpy(buffer, converted.c_str(), needed);
  return needed;
}

uint32_t ModuleFileName(char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kModuleFileName).fails) return 0;
  if (!fake.modulePath_) {
    ADD_FAILURE() << "the module path was asked for but the test set none";
    return 0;
  }
  // Like the real call: a path that does not fit is cut at the buffer's size, and that is reported.
  const size_t stored = std::min<size_t>(fake.modulePath_->size(), size);
  std::memcpy(buffer, fake.modulePath_->data(), stored);
  if (stored < size) buffer[stored] = '\0';
  return static_cast<uint32_t>(stored);
}

const char* NextCharacter(const char* position) {
  FakePlatform& fake = FakePlatform::Current();
  if (*position == '\0') {
    ADD_FAILURE() << "NextCharacter called at the terminating NUL";
    return position;
  }
  if (fake.recordSteps) fake.steppedAt.push_back(position);
  if (fake.doubleByte_ && IsLeadByte(static_cast<unsigned char>(position[0])) && position[1] != '\0') {
    return position + 2;
  }
  return position + 1;
}

uint32_t FullPathName(const char* path, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kFullPathName).fails) return 0;
  return fake.AnswerPathQuery(fake.FullPath(path), buffer, size);
}

uint32_t LongPathName(const char* path, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kLongPathName).fails) return 0;
  auto given = fake.longPaths.find(path);
  return fake.AnswerPathQuery(given == fake.longPaths.end() ? path : given->second, buffer, size);
}

bool TakeNamedLock(const char* name) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Lock(", name, ")");
  if (fake.CountCall(Operation::kTakeLock).fails) return false;
  if (!fake.locks.insert(name).second) {
    fake.lastError_ = kErrorAlreadyExists;
    return false;
  }
  return true;
}

bool PeekMessageRemove() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Peek");
  if (fake.flood) {
    fake.currentMessage_ = kUserMessage;
    fake.now += 1;
    return true;
  }
  if (fake.messages_.empty()) return false;
  fake.currentMessage_ = fake.messages_.front();
  fake.messages_.pop_front();
  return true;
}

void TranslateMessageRecord() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Translate(", std::to_string(fake.currentMessage_), ")");
}

void DispatchMessageRecord() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Dispatch(", std::to_string(fake.currentMessage_), ")");
}

bool DeleteFileAt(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("DeleteFile(", path, ")");
  bool deleted = false;
  if (!fake.CountCall(Operation::kDeleteFile).fails) {
    fake.lastError_ = fake.Remove(path);
    deleted = fake.lastError_ == 0;
  }
  if (fake.afterDelete) fake.afterDelete(path, deleted);
  return deleted;
}

uint32_t LastError() { return FakePlatform::Current().lastError_; }

namespace {

// The file `path` names, by any of its spellings; null, with "file not found" as the last error,
// when it names none.
FakeFile* Find(FakePlatform& fake, const char* path) {
  auto file = fake.files.find(fake.Resolve(path));
  if (file != fake.files.end()) return &file->second;
  fake.lastError_ = kErrorFileNotFound;
  return nullptr;
}

}  // namespace

uint32_t FileAttributes(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Attributes(", path, ")");
  if (fake.CountCall(Operation::kFileAttributes).fails) return kInvalidAttributes;
  const FakeFile* file = Find(fake, path);
  if (file == nullptr) return kInvalidAttributes;
  if (file->deletionPending) {
    fake.lastError_ = kErrorAccessDenied;  // as Windows answers a name whose deletion is pending
    return kInvalidAttributes;
  }
  uint32_t attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE, as a fresh file has it
  if (file->directory) attributes = kAttributeDirectory;
  if (file->readOnly) attributes |= kAttributeReadOnly;
  return attributes;
}

bool SetFileAttributesAt(const char* path, uint32_t attributes) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("SetAttributes(", path, ", ", std::to_string(attributes), ")");
  if (fake.CountCall(Operation::kSetAttributes).fails) return false;
  FakeFile* file = Find(fake, path);
  if (file == nullptr) return false;
  file->readOnly = (attributes & kAttributeReadOnly) != 0;
  return true;
}

FileHandle OpenFileAt(const char* path, OpenFor purpose) {
  FakePlatform& fake = FakePlatform::Current();
  static const char* const kPurposes[] = {"read", "look", "delete", "flush"};
  fake.Log("Open(", path, ", ", kPurposes[static_cast<int>(purpose)], ")");
  if (fake.CountCall(Operation::kOpenFile).fails) return nullptr;
  auto file = fake.files.find(fake.Resolve(path));
  if (file == fake.files.end()) {
    fake.lastError_ = kErrorFileNotFound;
    return nullptr;
  }
  if (const uint32_t refusal = fake.openRefusal ? fake.openRefusal(path, purpose) : 0) {
    fake.lastError_ = refusal;
    return nullptr;
  }
  // Without backup semantics a directory does not open as a file at all.
  const bool refused = file->second.directory || file->second.deletionPending ||
                       (purpose == OpenFor::kHoldingForReading && file->second.unreadable) ||
                       (purpose == OpenFor::kDeletion && file->second.noDeleteRight) ||
                       (purpose == OpenFor::kFlushing && file->second.readOnly);
  if (refused) {
    fake.lastError_ = kErrorAccessDenied;
    return nullptr;
  }
  if ((purpose == OpenFor::kDeletion || purpose == OpenFor::kFlushing) && fake.HeldForReading(file->first)) {
    fake.lastError_ = kErrorSharingViolation;
    return nullptr;
  }
  const uintptr_t handle = fake.nextHandle_++;
  fake.openFiles_[handle] = {file->first, purpose, 0};
  return reinterpret_cast<FileHandle>(handle);
}

namespace {

FakePlatform::OpenedFile* Opened(FakePlatform& fake, FileHandle file) {
  auto open = fake.openFiles_.find(reinterpret_cast<uintptr_t>(file));
  if (open == fake.openFiles_.end()) {
    ADD_FAILURE() << "a handle that is not open";
    return nullptr;
  }
  return &open->second;
}

}  // namespace

void CloseFile(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  if (FakePlatform::OpenedFile* open = Opened(fake, file)) {
    fake.Log("Close(", open->path, ")");
    fake.openFiles_.erase(reinterpret_cast<uintptr_t>(file));
  }
}

uint32_t FinalPathName(FileHandle file, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr || fake.CountCall(Operation::kFinalPathName).fails) return 0;
  auto given = fake.finalPaths.find(open->path);
  return fake.AnswerPathQuery(given == fake.finalPaths.end() ? "\\\\?\\" + fake.FullPath(open->path) : given->second,
                              buffer, size, /*asWine=*/true);
}

bool FlushFile(FileHandle file) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr) return false;
  fake.Log("Flush(", open->path, ")");
  if (open->purpose != OpenFor::kFlushing) ADD_FAILURE() << "flushed a file not opened for writing";
  return !fake.CountCall(Operation::kFlushFile).fails;
}

bool DescribeFile(FileHandle file, FileFacts* facts) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr || fake.CountCall(Operation::kDescribeFile).fails) return false;
  const FakeFile& described = fake.files.at(open->path);
  facts->identity = *described.identity;
  facts->size = described.content.size();
  facts->links = fake.Links(*described.identity);
  return true;
}

uint32_t ReadFromFile(FileHandle file, char* buffer, uint32_t size) {
  FakePlatform& fake = FakePlatform::Current();
  FakePlatform::OpenedFile* open = Opened(fake, file);
  if (open == nullptr || fake.CountCall(Operation::kReadFile).fails) return 0;
  const std::string& content = fake.files.at(open->path).content;
  const size_t read = std::min<size_t>(size, content.size() - std::min(open->position, content.size()));
  std::memcpy(buffer, content.data() + open->position, read);
  open->position += read;
  return static_cast<uint32_t>(read);
}

bool FreeBytesForCaller(const char* folder, uint64_t* bytes) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("FreeBytes(", folder, ")");
  if (fake.CountCall(Operation::kFreeBytes).fails) return false;
  *bytes = fake.freeBytes;
  return true;
}

bool SizeOnDisk(const char* path, uint64_t* bytes) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("SizeOnDisk(", path, ")");
  if (fake.CountCall(Operation::kSizeOnDisk).fails) return false;
  const FakeFile* file = Find(fake, path);
  if (file == nullptr) return false;
  *bytes = file->sizeOnDisk.value_or(file->content.size());
  return true;
}

bool NameIsGone(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("NameIsGone(", path, ")");
  const bool gone = !fake.CountCall(Operation::kNameIsGone).fails && !fake.Exists(path);
  if (fake.afterNameCheck) fake.afterNameCheck(path, gone);
  return gone;
}

bool CopyToNewFile(const char* source, const char* destination) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("CopyFile(", source, " -> ", destination, ")");
  auto from = fake.files.find(fake.Resolve(source));
  const std::string content = from == fake.files.end() ? "" : from->second.content;
  const bool readOnly = from != fake.files.end() && from->second.readOnly;
  if (fake.CountCall(Operation::kCopyFile).fails) {
    if (fake.copyFailuresLeavePartialFiles && from != fake.files.end()) {
      fake.Write(destination, content.substr(0, content.size() / 2), false);
    }
    return false;
  }
  if (from == fake.files.end() || from->second.directory || from->second.unreadable) {
    fake.lastError_ = from == fake.files.end() ? kErrorFileNotFound : kErrorAccessDenied;
    return false;
  }
  if (fake.Exists(destination)) {
    fake.lastError_ = kErrorFileExists;  // never written through
    return false;
  }
  if (content.size() > fake.freeBytes) {
    // As a full disk does: what fitted stays behind.
    fake.Write(destination, content.substr(0, fake.freeBytes), false);
    fake.lastError_ = kErrorDiskFull;
    return false;
  }
  // The copy carries the source's attributes over.
  fake.Write(destination, content, readOnly);
  return true;
}

bool StartProgram(const char* application, char* commandLine) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("StartProgram(", application, " | ", commandLine, ")");
  if (fake.CountCall(Operation::kStartProgram).fails) return false;
  auto file = fake.files.find(fake.Resolve(application));
  if (file == fake.files.end() || file->second.directory) {
    fake.lastError_ = kErrorFileNotFound;
    return false;
  }
  if (file->second.content.compare(0, 2, "MZ") != 0 || file->second.deletionPending) {
    fake.lastError_ = kErrorBadExeFormat;
    return false;
  }
  fake.started.push_back({application, commandLine});
  return true;
}

uint64_t Milliseconds() {
  FakePlatform& fake = FakePlatform::Current();
  if (fake.CountCall(Operation::kMilliseconds).fails) fake.now += 3600000;
  const uint64_t now = fake.now;
  fake.now += fake.tickPerRead;
  return now;
}

void Pause(uint32_t milliseconds) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Pause(", std::to_string(milliseconds), ")");
  fake.now += milliseconds;
}

}  // namespace platform
