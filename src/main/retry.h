// Bounded retries and the clock they read.
#pragma once

#include <cstdint>

#include "main/bounds.h"
#include "platform/platform.h"

inline bool BoundPassed(uint64_t start, uint32_t limitMs) { return platform::Milliseconds() - start >= limitMs; }

enum class Attempt { kDone, kTryAgain, kHopeless };

// Makes attempts until one is done or hopeless, or `limitMs` have passed since `start`, pausing
// in between.
template <typename MakeAttempt>
bool Retry(uint64_t start, uint32_t limitMs, MakeAttempt makeAttempt) {
  for (;;) {
    const Attempt attempt = makeAttempt();
    if (attempt != Attempt::kTryAgain) return attempt == Attempt::kDone;
    if (BoundPassed(start, limitMs)) return false;
    platform::Pause(kRetryPauseMs);
  }
}
