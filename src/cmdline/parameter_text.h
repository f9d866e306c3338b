// An owned byte string of exact length with a NUL after its last byte: the type every parameter comes in.
#pragma once

#include <cstdint>

// Kept this small on purpose: std::string would pull the exception machinery into the product,
// several times the size of the whole program. The empty text owns no memory.
class ParameterText {
 public:
  ParameterText() = default;
  ~ParameterText() { Clear(); }
  ParameterText(const ParameterText&) = delete;
  ParameterText& operator=(const ParameterText&) = delete;

  // Never null: the empty text is an empty string.
  const char* CString() const { return bytes_ ? bytes_ : ""; }
  // The bytes to change in place; null for the empty text.
  char* Bytes() { return bytes_; }
  int32_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }

  // Makes the text exactly `length` bytes long (keeping the buffer when the length is unchanged)
  // and returns the bytes to fill; the NUL after them is already in place. Ends the process when
  // memory cannot be had. Returns null for length 0.
  char* SetLength(int32_t length);
  void Assign(const char* bytes, int32_t length);
  void Clear();

 private:
  char* bytes_ = nullptr;
  int32_t length_ = 0;
};
