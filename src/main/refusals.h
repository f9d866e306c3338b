// The refusals made before the wait: each one's exit code, what a hand-over waiting for the verdict is told, and whether the old version comes back.
#pragma once

#include <cstdint>

#include "main/exit_codes.h"

struct Refusal {
  ExitCode exitCode;
  // What update_finisher.h's hand-over, waiting for the verdict, gives its caller in
  // GetLastError(): the system's number (winerror.h) put to the use the header documents.
  uint32_t callerError;
  // Started by hand, with nobody waiting for the verdict, the finisher starts the old version
  // again once it has ended: the refusal left it as it was, and the user asked for the program.
  bool startsAgain;
};

// Nothing here can be trusted to name the program, or another finisher starts it: nothing is
// started.
constexpr Refusal kRefusedSpelling = {kExitCommandLineNotExact, 582 /* ERROR_ILLEGAL_CHARACTER */, false};
constexpr Refusal kRefusedArguments = {kExitCommandLineNotExact, 160 /* ERROR_BAD_ARGUMENTS */, false};
constexpr Refusal kRefusedParameterCount = {kExitWrongParameterCount, 87 /* ERROR_INVALID_PARAMETER */, false};
constexpr Refusal kRefusedAnotherFinisher = {kExitAnotherFinisher, 329 /* ERROR_OPERATION_IN_PROGRESS */, false};
constexpr Refusal kRefusedUndoneHandOver = {kExitHandOverUndone, 1235 /* ERROR_REQUEST_ABORTED */, false};
constexpr Refusal kRefusedTargetIsThisFinisher = {kExitSameFile, 170 /* ERROR_BUSY */, false};
constexpr Refusal kRefusedNeverReplaceable = {kExitWaitGivenUp, 740 /* ERROR_ELEVATION_REQUIRED */, false};
// The rights asked for, through the consent prompt: declined, or their part ended without a word.
constexpr Refusal kRefusedDeclined = {kExitWaitGivenUp, 1223 /* ERROR_CANCELLED */, false};
constexpr Refusal kRefusedElevatedPartEnded = {kExitWaitGivenUp, 1067 /* ERROR_PROCESS_ABORTED */, false};

// The old version as it was.
constexpr Refusal kRefusedNothingStaged = {kExitNothingToHandOver, 110 /* ERROR_OPEN_FAILED */, true};
constexpr Refusal kRefusedUnreadable = {kExitNewFileUnusable, 110 /* ERROR_OPEN_FAILED */, true};
constexpr Refusal kRefusedNotWhole = {kExitNewFileUnusable, 193 /* ERROR_BAD_EXE_FORMAT */, true};
constexpr Refusal kRefusedTheProgramItself = {kExitSameFile, 1059 /* ERROR_CIRCULAR_DEPENDENCY */, true};
constexpr Refusal kRefusedThisFinisher = {kExitSameFile, 170 /* ERROR_BUSY */, true};
constexpr Refusal kRefusedReadOnly = {kExitProgramReadOnly, 6009 /* ERROR_FILE_READ_ONLY */, true};
constexpr Refusal kRefusedSameBytes = {kExitSameBytes, 80 /* ERROR_FILE_EXISTS */, true};  // told only
constexpr Refusal kRefusedOtherPublisher = {kExitOtherPublisher, 577 /* ERROR_INVALID_IMAGE_HASH */, true};
constexpr Refusal kRefusedNoRoom = {kExitNoRoom, 112 /* ERROR_DISK_FULL */, true};
constexpr Refusal kRefusedNoCopy = {kExitNotReadied, 82 /* ERROR_CANNOT_MAKE */, true};
