// The program's start: made ready before the wait, made once the swap is done or after a refusal, and the new version's first start watched.
#pragma once

#include "main/bounds.h"
#include "main/exit_codes.h"
#include "main/held_file.h"
#include "main/paths.h"
#include "main/undo.h"
#include "platform/platform.h"

// What a start of the program is made of: its command line (its path in quotes, then a blank and
// the hand-over's restart arguments, character for character, if there are any) and the folder
// it runs in should the hand-over's caller's be gone.
struct Restart {
  ParameterText commandLine;
  ParameterText ownFolder;
};
// Fills `restart` for the target. False when the restart's arguments cannot be carried, or the
// line would not fit what Windows takes (32,767 UTF-16 units, its NUL included): they are never
// dropped.
bool MakeRestart(const Target& target, Restart& restart);

// How a start of the target went.
enum class Start {
  kStarted,
  kCannotRunHere,  // the system says the file cannot run here: not a program, another machine's, a bad image
  kRefused,        // the system would not start it for another reason (no memory, a line too long, held)
  kNotTheFile,     // the target's path names another file than the one expected, or cannot be looked at
};
// Starts the target, `expected` only, told `outcome`. `process`, when given, receives the started
// process.
Start StartTarget(const Target& target, const Restart& restart, ExitCode outcome, const platform::FileIdentity& expected,
                  platform::ProcessHandle* process = nullptr);

// After a refusal that left the old program whole and untouched, with nobody waiting for the
// verdict: the old version, `checked`, is started again told `refusal` once no process runs from
// its file, looked for within `limitMs`. The new file is let go first.
ExitCode StartAgainAfter(ExitCode refusal, const Target& target, const Restart& restart, HeldFile& newFile,
                         const platform::FileIdentity& checked, uint32_t limitMs = kWaitLimitMs);

// After the start that followed the swap: the new version's first start watched with the lock
// kept, where `undo` can put the old version back (null: no undo). One that could not run here at
// all, or fails at its first start, is undone: the old version, `checked`, renamed back over it and
// started, told so. Only while the program's file is still `putInPlace`.
ExitCode WatchFirstStart(Start start, platform::ProcessHandle process, const Target& target, const Restart& restart,
                         ExitCode outcome, const platform::FileIdentity& putInPlace,
                         const platform::FileIdentity& checked, const Undo* undo);
