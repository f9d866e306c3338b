// A program installed for all users, which this user may not replace: its update through a second run of this program with the administrators' rights, started through the system's consent prompt.
#pragma once

#include "main/update.h"

// Two paths; the elevated part gets its channel's number as a third parameter, and is that part only
// once the channel opens from its parent.
bool TakeParameters(Update& update);
// Whether the hand-over that listens asked for the rights this user lacks. Only a finisher that runs
// for this user asks; the elevated part never asks again.
bool ElevationAsked(const Update& update);
// Whether the update may go through the elevated part, as either part sees it: the program is signed,
// so its publisher's signature can hold the update to it; this process runs the update-finisher.exe
// that stands in the program's folder; and, as the user part sees it, this user may change neither
// that folder (anybody's update-finisher.exe could stand there) nor that update-finisher.exe.
bool MayBeElevated(const Update& update);

// The user part, every check passed but the rights: starts the elevated part (the consent prompt),
// tells its verdict on to the hand-over, and once that part has put the new version in place, starts
// it with this user's rights, removes the file staged elsewhere, and watches the first start, asking
// that part for the undo.
ExitCode UpdateThroughTheElevatedPart(Update& update);

// The elevated part, the new version (`putInPlace`) in place: the user part starts it; asked for the
// undo, this part puts the old version back with `kept` (null: none held). The staged file, outside
// the program's folder, is the user part's to remove.
ExitCode HandTheStartOver(Update& update, const platform::FileIdentity& putInPlace, ExitCode outcome, KeptVersion* kept);
// The elevated part, the wait ended without the swap: the user part starts the old version, where
// it can.
ExitCode TellTheUserPartItGaveUp(Wait wait);
