// Memory handling of ParameterText.
#include "cmdline/parameter_text.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

char* ParameterText::SetLength(int32_t length) {
  if (length <= 0) {
    Clear();
    return nullptr;
  }
  if (length != length_) {
    void* resized = platform::ResizeMemory(bytes_, static_cast<size_t>(length) + 1);
    // No handler of our own for running out of memory: the run-time's fatal stop ends the process
    // before anything is touched with a half-made path.
    if (resized == nullptr) std::abort();
    bytes_ = static_cast<char*>(resized);
    length_ = length;
  }
  bytes_[length_] = '\0';
  return bytes_;
}

void ParameterText::Assign(const char* bytes, int32_t length) {
  char* target = SetLength(length);
  if (target != nullptr) std::memcpy(target, bytes, static_cast<size_t>(length));
}

void ParameterText::Clear() {
  platform::ReleaseMemory(bytes_);
  bytes_ = nullptr;
  length_ = 0;
}
