// The thread's message queue, drained wherever the finisher waits: it has no window, but messages may still be posted to it; and the wait for processes to end, which handles it.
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

// Waits, using no processor time, until every one of the `count` processes has ended, handling the
// thread's messages as they come, within `limitMs` since `start`. False when the bound passed first;
// a wait that fails tells nothing, and ends the wait. The processes are closed either way.
inline bool WaitForProcessesToEnd(platform::ProcessHandle* processes, uint32_t count, uint64_t start, uint32_t limitMs) {
  bool withinBound = true;
  bool told = true;
  while (count > 0 && withinBound && told) {
    const uint64_t elapsed = platform::Milliseconds() - start;
    withinBound = elapsed < limitMs;
    uint32_t ended = 0;
    switch (withinBound ? platform::WaitForProcessesOrMessage(processes, count, static_cast<uint32_t>(limitMs - elapsed), &ended)
                        : platform::Waited::kTimedOut) {
      case platform::Waited::kEnded:
        platform::CloseProcess(processes[ended]);
        processes[ended] = processes[--count];
        break;
      case platform::Waited::kMessage: DrainMessages(kMessagesBetweenClockReads); break;
      case platform::Waited::kTimedOut: withinBound = false; break;
      default: told = false; break;  // what cannot be told is not waited for
    }
  }
  while (count > 0) platform::CloseProcess(processes[--count]);
  return withinBound;
}
