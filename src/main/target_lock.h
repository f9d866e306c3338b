// The lock that keeps a second finisher off the same program, whatever route names it.
#pragma once

#include "main/paths.h"

// Takes the target's lock until it is let go of, or the process ends. False when another
// finisher holds it, or it cannot be had.
bool TakeTargetLock(Target& target);
// While the new version's first start is watched, the new version may hand the next update over:
// its finisher must be able to take the lock.
void LetGoOfTargetLock();
// The lock once more, by the name it had: false when another finisher has it now.
bool TakeTargetLockAgain(const Target& target);
