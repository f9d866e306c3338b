// The yardstick for the wait loop: the same platform calls per attempt, and nothing else.
#pragma once

#include <cstdint>

#include "main/bounds.h"
#include "platform/platform.h"

// No memory: the folder and the name are given once, and so is the file that is renamed over it.
inline void MinimalWaitLoop(platform::FileHandle replacement, platform::FileHandle folder, const char* name) {
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    while (platform::PeekMessageRemove()) {
      platform::TranslateMessageRecord();
      platform::DispatchMessageRecord();
    }
    if (platform::RenameInto(replacement, folder, name, true)) return;
    volatile uint32_t error = platform::LastError();  // read, as the wait loop reads it
    (void)error;
    if (platform::Milliseconds() - start >= kWaitLimitMs) return;
  }
}
