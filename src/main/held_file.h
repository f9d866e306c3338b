// A file kept open until it is closed or goes out of scope.
#pragma once

#include "platform/platform.h"

// The hand-over header's rules read a file through a reader of their own: this one reads an open
// file (a platform::FileHandle) through the platform.
inline unsigned long ReadThroughPlatform(void* file, UpdateFinisherSize offset, unsigned char* buffer, unsigned long size) {
  return platform::ReadFromFileAt(file, offset, reinterpret_cast<char*>(buffer), static_cast<uint32_t>(size));
}

class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { Close(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool Open(const char* path, platform::OpenFor purpose) {
    Close();
    handle_ = platform::OpenFileAt(path, purpose);
    return handle_ != nullptr;
  }
  // The file `name` in the open `folder`, whatever the folder's path names by now (or, on a volume
  // that answers no final path, `folderPath` names).
  bool Open(const HeldFile& folder, const char* folderPath, const char* name, platform::OpenFor purpose) {
    Close();
    handle_ = platform::OpenFileIn(folder.Handle(), folderPath, name, purpose);
    return handle_ != nullptr;
  }
  // A file of its own at `path`, where no name may be yet.
  bool Create(const char* path) {
    Close();
    handle_ = platform::CreateNewFile(path);
    return handle_ != nullptr;
  }
  platform::FileHandle Handle() const { return handle_; }
  bool IsOpen() const { return handle_ != nullptr; }
  void Close() {
    if (handle_ != nullptr) platform::CloseFile(handle_);
    handle_ = nullptr;
  }

 private:
  platform::FileHandle handle_ = nullptr;
};
