// The old version kept beside the program under a second name, so that a new version that fails at its first start is undone.
#pragma once

#include "main/held_file.h"
#include "main/paths.h"
#include "platform/platform.h"

// Removes what a stopped run left at the kept name, when it is the finisher's own: a second name
// of the program's own file (`program`: stopped before the swap), or a whole program (the old
// version: stopped in the instant between the swap and the hold below). Anything else there is
// left alone; so is a file another finisher holds while it watches its new version.
void ClearKeptLeftover(const Target& target, const platform::FileIdentity& program);

class KeptVersion {
 public:
  KeptVersion() = default;
  KeptVersion(const KeptVersion&) = delete;
  KeptVersion& operator=(const KeptVersion&) = delete;

  // Before the wait, while the old version may still run: the program's file (`program`) gets a
  // second name, a hard link, so that it outlives the swap at no cost in time or room. No handle
  // stays open on it, as one would keep the swap from happening. False where there is no undo:
  // no hard links on the volume, a name there that is not the finisher's own, one that a
  // finisher watching the version before holds past the bound, or a program's file that another
  // process holds without sharing its deletion (the second name could not go again).
  bool Keep(const Target& target, const platform::FileIdentity& program);
  // Without the swap: the second name goes again, the program's file as it was.
  void Drop(const platform::FileIdentity& program);
  // Right after the swap: the kept file, the old version now, is held and marked to go when its
  // handle closes, so that a stop at any instant from here on takes it away. False: no undo.
  bool Hold(const platform::FileIdentity& program);
  bool Held() const { return file_.IsOpen(); }
  // Renames the old version over the program's name, again and again within a bound while the
  // failed version's image is let go. True once it is back; otherwise the kept file goes.
  bool PutBack(const Target& target);

 private:
  HeldFile file_;
  ParameterText path_;  // the kept name, in the program's folder as it was when the name was made
  bool linked_ = false;
};
