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
  kMissing,       // there is none: nothing to hand over (a run that was stopped may have put it in place)
  kUnreadable,    // it cannot be held (a directory, no access, another process holding it)
  kNotWhole,      // it is no whole program
  kBesideTarget,  // in the target's folder: it is renamed into the target's place itself
  kElsewhere,     // a copy of it is made beside the target, and renamed into its place
};

// Opens the new file and keeps it from being changed, renamed or deleted while it is held.
// `facts` are its own.
Staging HoldNewFile(const Target& target, HeldFile& newFile, platform::FileFacts* facts);

// Some file systems report no identity at all (all zero); that tells nothing.
bool IsKnown(const platform::FileIdentity& identity);
// Whether both are one file, by an identity that is known.
bool SameKnownIdentity(const platform::FileIdentity& first, const platform::FileIdentity& second);
// Whether the open `file` is the file of that known identity.
bool IsTheFile(const HeldFile& file, const platform::FileIdentity& identity);

// The identity of this program's own file, by the path the system gives for it.
platform::FileIdentity OwnIdentity();
// The target's identity; all zero (unknown) when it cannot be looked at.
platform::FileIdentity TargetIdentity(const Target& target);

// What the two parameters name.
enum class Naming {
  kTwoFiles,
  kOneFile,           // one file twice
  kThisProgram,       // the new file is this program's own
  kThisProgramTwice,  // the target is this program's own file
};
Naming NameTwoFiles(const Target& target, const platform::FileIdentity& newFile,
                    const platform::FileIdentity& targetFile);

// Whether the new file holds the target's own bytes, every one (sizes first): the version that
// runs, staged again. What cannot be read tells nothing.
bool HoldsTheTargetsBytes(const Target& target, const HeldFile& newFile);

// The target's volume can take a copy of the new file beside the target.
bool TargetVolumeHasRoom(const Target& target, uint64_t newFileSize);

// Whether waiting can let the target be replaced.
enum class Replaceable {
  kByWaiting,      // it can be, now or once the old version has gone
  kReadOnly,       // Windows refuses to replace a read-only file, and so does this program everywhere
  kNotByThisUser,  // this user may not delete it (a program installed for all users, say)
  kNever,          // it is missing or a directory, or its path reaches nothing
};

// Before anything is touched.
Replaceable TargetCanBeReplaced(const Target& target);

// `failure` is the error of a failed attempt to replace the target (0 before any).
Replaceable WaitingCanHelp(uint32_t failure, const char* target);
