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
  if (file.identity == 0) file.identity = nextIdentity_++;
  files[path] = std::move(file);
}

void FakePlatform::AddHardLink(const std::string& existing, const std::string& link) {
  ASSERT_TRUE(Exists(existing)) << existing;
  files[link] = files[existing];
}

void FakePlatform::FailCalls(Operation operation, int first, int count, uint32_t error) {
  failures_.push_back({operation, first, count, error});
}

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

bool PeekMessageRemove() {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Peek");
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
  auto file = fake.files.find(path);
  if (fake.CountCall(Operation::kDeleteFile).fails) {
    // lastError_ set by the scripted failure
  } else if (file == fake.files.end()) {
    fake.lastError_ = kErrorFileNotFound;
  } else if (file->second.directory || file->second.readOnly) {
    fake.lastError_ = kErrorAccessDenied;
  } else if (file->second.busyDeletions != 0) {
    if (file->second.busyDeletions > 0) --file->second.busyDeletions;
    fake.lastError_ = file->second.busyError;
  } else {
    fake.files.erase(file);
    deleted = true;
  }
  if (fake.afterDelete) fake.afterDelete(path, deleted);
  return deleted;
}

uint32_t LastError() { return FakePlatform::Current().lastError_; }

uint32_t FileAttributes(const char* path) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Attributes(", path, ")");
  if (fake.CountCall(Operation::kFileAttributes).fails) return kInvalidAttributes;
  auto file = fake.files.find(path);
  if (file == fake.files.end()) {
    fake.lastError_ = kErrorFileNotFound;
    return kInvalidAttributes;
  }
  uint32_t attributes = 0x80;  // FILE_ATTRIBUTE_NORMAL
  if (file->second.directory) attributes = kAttributeDirectory;
  if (file->second.readOnly) attributes |= kAttributeReadOnly;
  return attributes;
}

bool GetFileIdentity(const char* path, bool forReading, FileIdentity* identity) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("Identity(", path, forReading ? ", read)" : ")");
  if (fake.CountCall(Operation::kGetFileIdentity).fails) return false;
  auto file = fake.files.find(path);
  if (file == fake.files.end()) {
    fake.lastError_ = kErrorFileNotFound;
    return false;
  }
  if (file->second.directory || (forReading && file->second.unreadable)) {
    fake.lastError_ = kErrorAccessDenied;
    return false;
  }
  *identity = FileIdentity{0x1234, 0, file->second.identity};
  return true;
}

bool SameFullPath(const char* first, const char* second) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("SameFullPath(", first, ", ", second, ")");
  if (fake.CountCall(Operation::kSameFullPath).fails) return false;
  return fake.sameFullPath ? fake.sameFullPath(first, second) : std::string(first) == second;
}

bool CopyFileOver(const char* source, const char* destination) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("CopyFile(", source, " -> ", destination, ")");
  if (fake.CountCall(Operation::kCopyFile).fails) return false;
  auto from = fake.files.find(source);
  if (from == fake.files.end() || from->second.directory) {
    fake.lastError_ = from == fake.files.end() ? kErrorFileNotFound : kErrorAccessDenied;
    return false;
  }
  auto to = fake.files.find(destination);
  if (to != fake.files.end() && (to->second.directory || to->second.readOnly)) {
    fake.lastError_ = kErrorAccessDenied;
    return false;
  }
  if (to != fake.files.end() && to->second.busyDeletions != 0) {
    fake.lastError_ = to->second.busyError;  // a running program's file cannot be written either
    return false;
  }
  FakeFile copy;
  copy.content = from->second.content;
  copy.identity = fake.nextIdentity_++;
  fake.files[destination] = copy;
  return true;
}

bool StartProgram(const char* application, char* commandLine) {
  FakePlatform& fake = FakePlatform::Current();
  fake.Log("StartProgram(", application, " | ", commandLine, ")");
  if (fake.CountCall(Operation::kStartProgram).fails) return false;
  auto file = fake.files.find(application);
  if (file == fake.files.end() || file->second.directory) {
    fake.lastError_ = kErrorFileNotFound;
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
