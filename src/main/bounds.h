// How long the finisher waits for each thing, in milliseconds, and how often it looks meanwhile.
#pragma once

// The bounds a hand-over's wait for the verdict is made of are the public header's.
#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

// For the old program to let go of the target: by hand, from the finisher's start; through a
// hand-over, from "ready" (the caller that heard it may linger this long).
constexpr unsigned kWaitLimitMs = 60000;
// A process's end lets go of its image file a moment later: the rename is tried again at once for
// this long after the processes that ran the program have ended, then at a pace.
constexpr unsigned kSpinMs = 50;
// The pace, where nothing can be waited for (a scanner holds the file, a process that cannot be
// looked at runs it): pauses that grow from 1 ms to this, so that a release is seen within it...
constexpr unsigned kPaceMs = 4;
// ...and the processes that run the program looked for again this often meanwhile.
constexpr unsigned kLookAgainMs = 1000;
// At most this many processes are waited for at once (the system's 64 handles, one for the queue).
constexpr unsigned kMostProcessesWaitedFor = 63;
constexpr unsigned kCopyLimitMs = UPDATE_FINISHER_COPY_LIMIT_MS;  // for retrying a copy beside the target that failed
constexpr unsigned kStartLimitMs = UPDATE_FINISHER_START_LIMIT_MS;  // for retrying a start refused while the new file is held
// For a scanner's brief hold on the program's file while its signer is read.
constexpr unsigned kProgramReadLimitMs = UPDATE_FINISHER_PROGRAM_READ_LIMIT_MS;
constexpr unsigned kRetryPauseMs = 100;
// For the new version's first start: a program that cannot live through it dies in its loader or
// its first seconds, and one that passes its work on to a running instance ends at once. Long
// enough for a slow machine's start, short enough that the finisher does not linger, and the
// update is still fresh in the user's mind when the old version comes back.
constexpr unsigned kWatchLimitMs = UPDATE_FINISHER_WATCH_LIMIT_MS;
// For putting the old version back while the failed version's image is let go.
constexpr unsigned kUndoLimitMs = UPDATE_FINISHER_UNDO_LIMIT_MS;
// For the lock, by a finisher the watched version started: the rest of the watch, an undo and
// the old version's start.
constexpr unsigned kWatchedHandOverLimitMs = UPDATE_FINISHER_WATCHED_HAND_OVER_LIMIT_MS;
// A flood of posted messages would keep a drain going: the clock is read, and the watched
// process looked at, this often there.
constexpr unsigned kMessagesBetweenClockReads = 64;
