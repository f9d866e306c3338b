// The thread's message queue, drained wherever the finisher waits: it has no window, but messages may still be posted to it.
#pragma once

#include <cstdint>

#include "main/retry.h"
#include "platform/platform.h"

// Takes at most `most` messages off the queue and dispatches them, whatever they are: a quit
// message ends no wait. True once the queue is empty; an empty queue costs one peek.
inline bool DrainMessages(uint32_t most) {
  for (uint32_t taken = 0; taken < most; ++taken) {
    if (!platform::PeekMessageRemove()) return true;
    platform::TranslateMessageRecord();
    platform::DispatchMessageRecord();
  }
  return false;
}

// Drains the queue. A flood never empties it, so the clock is read every so many messages: once
// `limitMs` have passed since `start`, the drain gives way.
inline void DrainMessageQueue(uint64_t start, uint32_t limitMs) {
  while (!DrainMessages(kMessagesBetweenClockReads) && !BoundPassed(start, limitMs)) {
  }
}
