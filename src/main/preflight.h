// The checks made before anything is touched: each refuses with every file left as it was.
#pragma once

#include <cstdint>

#include "main/held_file.h"
#include "main/paths.h"
#include "platform/platform.h"

// The command line as this process got it in Unicode is spelled exactly by its ANSI form, which
// is the one that is split and used; no character of it was replaced by a look-alike.
bool CommandLineIsExact();

// Opens the new file and keeps it from being deleted, renamed or rewritten while it is held.
// False when it cannot be opened for reading or is not a whole program; `facts` are its own.
bool HoldNewFile(HeldFile& newFile, platform::FileFacts* facts);

// The target's identity, size and links; all zero (unknown) when it cannot be looked at.
platform::FileFacts LookAtTarget(const Target& target);

// The two parameters name one file, or either names this program's own file.
bool NamesOneFileTwice(const Target& target, const platform::FileIdentity& newFile,
                       const platform::FileIdentity& targetFile);

// The target's volume can take the new file once the target is gone.
bool TargetVolumeHasRoom(const Target& target, uint64_t newFileSize, const platform::FileFacts& targetFacts);
