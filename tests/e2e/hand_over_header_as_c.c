/* update_finisher.h compiled as C: what a C program that hands its update over would write. */
#include "update_finisher.h"

BOOL HandOverFromC(const WCHAR* stagedFile) { return UpdateFinisherHandOver(stagedFile); }
