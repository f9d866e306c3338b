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
  // another finisher watches (it hands the next update over at its first start) is admitted
  // instead: it makes its checks and readies the update without the lock, touching nothing the
  // watching finisher's undo needs, and takes it once ready (TakeOnceReady).
  const Refusal* Take(Target& target);
  // For an admitted hand-over, now ready: ends the watch (a version that hands over has lived
  // through its start; one whose hand-over is refused before this has not, and is still undone
  // should it fail), waits for the lock, and goes on only if that version was not undone
  // meanwhile. Nothing for any other.
  const Refusal* TakeOnceReady(const Target& target);

 private:
  bool taken_ = false;
  ParameterText admission_;  // the flag that ends the watch; empty: not admitted
  platform::FileIdentity handedOverBy_ = {};
};

// While the new version `process` is watched, and until the run ends, the lock stays taken:
// only that version's own hand-over is let wait for it, and its hand-over ends the watch.
void AdmitHandOverFrom(const Target& target, platform::ProcessHandle process);
