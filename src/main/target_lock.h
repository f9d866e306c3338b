// The lock that keeps a second finisher off the same program, whatever route names it, from the checks to the end of the watch.
#pragma once

#include "main/paths.h"
#include "main/refusals.h"
#include "platform/platform.h"

// The target's lock, taken for the run and let go of at its end (when this goes out of scope).
class TargetLock {
 public:
  TargetLock() = default;
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // Takes it, or tells why not: another finisher holds it. A finisher started by the new version
  // another finisher watches (it hands the next update over at its first start) waits for that
  // watch to end instead, and goes on only if that version was not undone meanwhile.
  const Refusal* Take(Target& target);

 private:
  bool taken_ = false;
};

// While the new version `process` is watched, and until the run ends, the lock stays taken:
// only that version's own hand-over is let wait for it, and its hand-over ends the watch.
void AdmitHandOverFrom(const Target& target, platform::ProcessHandle process);
