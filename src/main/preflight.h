// The checks made before anything is touched: each refuses with every file left as it was.
#pragma once

#include <cstdint>

#include "main/held_file.h"
#include "platform/platform.h"

// The command line as this process got it in Unicode is spelled exactly by its ANSI form, which
// is the one that is split and used; no character of it was replaced by a look-alike.
bool CommandLineIsExact();

// Takes the lock that keeps a second finisher off the same target for this process's life.
bool TakeTargetLock();

// Opens the new file and keeps it from being deleted, renamed or rewritten while it is held.
// False when it cannot be opened for reading or cannot be a program; `facts` are its own.
bool HoldNewFile(HeldFile& newFile, platform::FileFacts* facts);

// The target's identity and size; all zero (identity unknown, no size) when it cannot be looked at.
platform::FileFacts LookAtTarget();

// Both parameters name one file: by spelling, or by a known identity.
bool TargetIsNewFile(const platform::FileIdentity& newFile, const platform::FileIdentity& target);

// The target's volume can take the new file once the target is gone.
bool TargetVolumeHasRoom(uint64_t newFileSize, uint64_t targetSize);
