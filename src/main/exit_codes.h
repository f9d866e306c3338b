// The finisher's exit codes, which the program it starts reads back: the numbers the hand-over header names.
#pragma once

#define UPDATE_FINISHER_RULES_ONLY
#include "update_finisher.h"

// Kept below 256 because shells and Wine cut larger ones, and clear of 3 (the run-time's fatal
// stop) and of the low byte of common crash codes such as 0xC0000005.
enum ExitCode : int {
  kExitUpdated = UPDATE_FINISHER_UPDATED,
  kExitWrongParameterCount = UPDATE_FINISHER_WRONG_PARAMETER_COUNT,
  kExitNewFileUnusable = UPDATE_FINISHER_REFUSED_NOT_A_PROGRAM,
  kExitSameFile = UPDATE_FINISHER_REFUSED_SAME_FILE,
  kExitWaitGivenUp = UPDATE_FINISHER_NEVER_REPLACEABLE,
  kExitNotReadied = UPDATE_FINISHER_REFUSED_NO_COPY,
  kExitLaunchFailed = UPDATE_FINISHER_NOT_STARTED,
  kExitAnotherFinisher = UPDATE_FINISHER_ANOTHER_FINISHER,
  kExitCommandLineNotExact = UPDATE_FINISHER_REFUSED_SPELLING,
  kExitNoRoom = UPDATE_FINISHER_REFUSED_NO_ROOM,
  kExitNotFlushed = UPDATE_FINISHER_UPDATED_NOT_FLUSHED,
  kExitOtherPublisher = UPDATE_FINISHER_REFUSED_OTHER_PUBLISHER,
  kExitUndone = UPDATE_FINISHER_UNDONE,
  kExitProgramReadOnly = UPDATE_FINISHER_REFUSED_READ_ONLY,
  kExitNothingToHandOver = UPDATE_FINISHER_NOTHING_TO_HAND_OVER,
  kExitSameBytes = UPDATE_FINISHER_REFUSED_SAME_BYTES,
  kExitUndoneNotStarted = UPDATE_FINISHER_UNDONE_NOT_STARTED,
  kExitHandOverUndone = UPDATE_FINISHER_REFUSED_UNDONE_HAND_OVER,
  kExitHandOverGaveUp = UPDATE_FINISHER_HAND_OVER_GAVE_UP,
};
