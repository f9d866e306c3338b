// The lock that keeps a second finisher off the same program, whatever route names it.
#pragma once

#include "main/paths.h"

// Takes the target's lock for this process's life. False when another finisher holds it, or it
// cannot be had.
bool TakeTargetLock(const Target& target);
