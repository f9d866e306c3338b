// The yardstick for the wait loop: the same platform calls per attempt, and nothing else.
#pragma once

#include <cstdint>

#include "main/update_sequence.h"
#include "platform/platform.h"

// No splitting of the command line and no memory: the path is given once, and so is the file
// that is renamed over it.
inline void MinimalWaitLoop(platform::FileHandle replacement, const char* target) {
  const uint64_t start = platform::Milliseconds();
  for (;;) {
    while (platform::PeekMessageRemove()) {
      platform::TranslateMessageRecord();
      platform::DispatchMessageRecord();
    }
    if (platform::RenameOver(replacement, target)) return;
    volatile uint32_t error = platform::LastError();  // read, as the wait loop reads it
    (void)error;
    if (platform::Milliseconds() - start >= kWaitLimitMs) return;
  }
}
