// One update, from its checks to its end, and the steps the update sequence and the route through the elevated part share.
#pragma once

#include "main/exit_codes.h"
#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"
#include "main/refusals.h"
#include "main/replacement.h"
#include "main/start.h"
#include "main/target_lock.h"
#include "main/undo.h"
#include "platform/platform.h"

// Which part of the update this run does. A program installed for all users may be one this user
// cannot replace: its hand-over may ask for the rights, and the update is then done by two runs of
// this program, the second started with them through the system's consent prompt.
enum class Part {
  kWhole,         // all of it, with this user's rights
  kUserPart,      // the checks, then every start and the watch, with this user's rights
  kElevatedPart,  // the checks again, the copy, the second name, the swap and the undo; it starts nothing
};

// What one update holds from its checks to its end.
struct Update {
  Target target;
  TargetLock lock;
  // Held to the end, so that nobody can change, rename or delete it once it has been checked.
  HeldFile newFile;
  platform::FileFacts newFacts = {};
  Staging staging = Staging::kMissing;
  platform::FileIdentity checked = {};  // the program's file, as it was before anything was touched
  // All the start needs is made before anything is touched: nothing is left between the old
  // program's end and the new one's start but the rename.
  Restart restart;
  // The hand-over's caller, which heard "ready": its end is waited for (null: started by hand).
  platform::ProcessHandle caller = nullptr;
  Part part = Part::kWhole;
};

// Every check, in order, before anything is touched: the first refusal, or none.
const Refusal* Check(Update& update);
// A refusal before the wait touches nothing. A hand-over that waits for the verdict is told, and
// its program runs on; with nobody told, the old version is started again once it has ended where
// the refusal left it as it was, as the user asked for the program.
ExitCode Refuse(const Refusal& refusal, Update& update);
// The old program has ended, or not let go within the bound, without the swap. Nothing of the
// update is left, and the old version comes back where it can.
ExitCode GiveUp(Wait wait, Update& update);
