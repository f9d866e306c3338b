// How long the finisher waits for each thing, in milliseconds, and how often it looks meanwhile.
#pragma once

constexpr unsigned kWaitLimitMs = 60000;   // for the old program to let go of the target
constexpr unsigned kCopyLimitMs = 20000;   // for retrying a copy beside the target that failed
constexpr unsigned kStartLimitMs = 5000;   // for retrying a start refused while the new file is held
// For a scanner's brief hold on the program's file while its signer is read.
constexpr unsigned kProgramReadLimitMs = 2000;
constexpr unsigned kRetryPauseMs = 100;
// Between looks at whether the old version still runs, before it is started again: a look lists
// the system's processes, too costly to repeat without a pause, and the pause is short beside a
// program's own start.
constexpr unsigned kLookPauseMs = 50;
// For the new version's first start: a program that cannot live through it dies in its loader or
// its first seconds, and one that passes its work on to a running instance ends at once. Long
// enough for a slow machine's start, short enough that the finisher does not linger, and the
// update is still fresh in the user's mind when the old version comes back.
constexpr unsigned kWatchLimitMs = 15000;
// For putting the old version back while the failed version's image is let go.
constexpr unsigned kUndoLimitMs = 5000;
// For the lock, by a finisher the watched version started: the rest of the watch, an undo and
// the old version's start.
constexpr unsigned kWatchedHandOverLimitMs = kWatchLimitMs + kUndoLimitMs + kStartLimitMs;
// A flood of posted messages would keep the wait in its drain; the clock is read this often there.
constexpr unsigned kMessagesBetweenClockReads = 64;
