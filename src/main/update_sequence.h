// The update finisher's whole work: ready the new file beside the target, swap it in once the old program has gone, start it.
#pragma once

// Exit codes. Kept below 256 because shells and Wine cut larger ones, and clear of 3 (the
// run-time's fatal stop) and of the low byte of common crash codes such as 0xC0000005.
enum ExitCode : int {
  kExitUpdated = 0,                 // the target was replaced and started
  kExitWrongParameterCount = 10,    // nothing touched
  kExitNewFileUnusable = 11,        // the new file cannot be read or is no program; nothing touched
  kExitSameFile = 12,               // both parameters name one file; nothing touched
  kExitWaitGivenUp = 13,            // the target never became replaceable; nothing touched
  kExitNotReadied = 14,             // no copy of the new file could be made beside the target; nothing touched
  kExitLaunchFailed = 15,           // the target was replaced but could not be started
  kExitAnotherFinisher = 16,        // another finisher has the target, or its lock cannot be had; nothing touched
  kExitCommandLineNotExact = 17,    // a path is not spelled exactly in the ANSI code page; nothing touched
  kExitNoRoom = 18,                 // the target's volume cannot take the new file; nothing touched
  kExitNotFlushed = 19,             // replaced and started, but not known to be on the disk: a copied new file is kept
  kExitOtherPublisher = 20,         // the target is signed, the new file not by its publisher; nothing touched
};

// Bounds, in milliseconds.
constexpr unsigned kWaitLimitMs = 60000;   // for the old program to let go of the target
constexpr unsigned kCopyLimitMs = 20000;   // for retrying a copy beside the target that failed
constexpr unsigned kStartLimitMs = 5000;   // for retrying a start refused while the new file is held
constexpr unsigned kRetryPauseMs = 100;
// A flood of posted messages would keep the wait in its drain; the clock is read this often there.
constexpr unsigned kMessagesBetweenClockReads = 64;

// Parameter 1 is the new file, parameter 2 the target: the program being updated.
ExitCode RunUpdateSequence();
