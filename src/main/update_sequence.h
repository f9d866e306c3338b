// The update finisher's whole work: ready the new file beside the target, swap it in once the old program has gone, start it.
#pragma once

#include "main/bounds.h"
#include "main/exit_codes.h"

// Parameter 1 is the new file, parameter 2 the target: the program being updated.
ExitCode RunUpdateSequence();
