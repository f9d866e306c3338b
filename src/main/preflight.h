// The checks made before anything is touched: each refuses with every file left as it was.
#pragma once

#include <cstdint>

#include "main/held_file.h"
#include "main/paths.h"
#include "platform/platform.h"

// The command line as this process got it in Unicode is spelled exactly by its ANSI form, which
// is the one that is split and used; no character of it was replaced by a look-alike.
bool CommandLineIsExact();

// How the new file comes to take the target's place.
enum class Staging {
  kUnusable,      // it cannot be held, or is no whole program
  kBesideTarget,  // in the target's folder: it is renamed into the target's place itself
  kElsewhere,     // a copy of it is made beside the target, and renamed into its place
};

// Opens the new file and keeps it from being changed, renamed or deleted while it is held.
// `facts` are its own.
Staging HoldNewFile(const Target& target, HeldFile& newFile, platform::FileFacts* facts);

// The target's identity; all zero (unknown) when it cannot be looked at.
platform::FileIdentity TargetIdentity(const Target& target);

// What the two parameters name.
enum class Naming {
  kTwoFiles,
  kOneFile,           // one file twice, or the new file is this program's own
  kThisProgramTwice,  // the target is this program's own file
};
Naming NameTwoFiles(const Target& target, const platform::FileIdentity& newFile,
                    const platform::FileIdentity& targetFile);

// The target's volume can take a copy of the new file beside the target.
bool TargetVolumeHasRoom(const Target& target, uint64_t newFileSize);

// Before anything is touched: waiting can help (below).
bool TargetCanBeReplaced(const Target& target);

// False when no amount of waiting will let the target be replaced: it is missing, a directory
// or read-only, its path reaches nothing, or this user may not delete it. `failure` is the error
// of a failed attempt to replace it (0 before any).
bool WaitingCanHelp(uint32_t failure, const char* target);
