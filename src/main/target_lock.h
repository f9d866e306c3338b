// The lock that keeps a second finisher off the same program, whatever route names it, from the checks to the end of the watch.
#pragma once

#include "main/paths.h"
#include "platform/platform.h"

// The target's lock, taken for the run and let go of at its end (when this goes out of scope).
// Not taken when another finisher holds it, or it cannot be had. A finisher started by the new
// version that another finisher watches (it hands the next update over at its first start) waits
// for that watch to end instead.
class TargetLock {
 public:
  explicit TargetLock(Target& target) : taken_(Take(target)) {}
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  bool Taken() const { return taken_; }

 private:
  static bool Take(Target& target);
  const bool taken_;
};

// While the new version `process` is watched, and until the run ends, the lock stays taken:
// only that version's own hand-over is let wait for it.
void AdmitHandOverFrom(const Target& target, platform::ProcessHandle process);
