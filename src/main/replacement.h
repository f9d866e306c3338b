// The file that takes the program's place in one rename, the new file itself or a copy of it beside the program, and the wait for that rename.
#pragma once

#include "main/held_file.h"
#include "main/paths.h"
#include "main/preflight.h"

// How the wait for the old program to let go of the target ended.
enum class Wait { kPutInPlace, kReadOnly, kHopeless, kBoundPassed };

// Made ready before the wait, while the old program may still run, so that the program's name
// holds a whole program at every instant: the old one until the rename, the new one after it.
// Whatever ends the update without the rename, a copy made beside the program goes again.
class Replacement {
 public:
  Replacement(HeldFile& newFile, Staging staging) : newFile_(newFile), copying_(staging == Staging::kElsewhere) {}
  ~Replacement() { DiscardCopy(); }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Readies the file that will take the target's place: writable, whole and on the disk. A copy
  // is made under the copy's name (CopyNameBeside), named by its identity at once, and marked to go
  // with this process until Commit: should it end before, nothing is left but, in the instant before
  // the mark, an empty file the next hand-over removes. False when no copy could be made beside the
  // target within the copy's bound, or something not of the finisher's own stands where it is made.
  bool MakeReady(const Target& target);
  // Once nothing can refuse the update any more: the copy stays when this process ends. False
  // when it cannot be kept, which no rename may then move into the program's place.
  bool Commit();
  // Waits until it has taken the target's place: the old program's file can be replaced the moment
  // the old program has gone, and not before. The hand-over's `caller` (null: none, started by hand;
  // closed here) and the processes that run the program are waited for, using no processor time;
  // attempts follow at once. Gives up when waiting cannot help, or the wait's bound has passed. An
  // attempt is the rename alone, into the target's held folder by the name settled before the wait.
  Wait WaitToPutInPlaceOf(const Target& target, platform::ProcessHandle caller);
  // Once it is in place: this process holds the program's file no more, so that it may start.
  void LetGoOfTheProgram();
  // Then a copied new file goes, through the handle held since the checks, when the copy is known
  // to be on the disk; otherwise it stays as the second whole copy.
  void RemoveStaged();
  // Whether the file in place was flushed to the disk.
  bool OnDisk() const { return onDisk_; }
  // The identity of the file that takes the target's place; all zero when it cannot be had.
  const platform::FileIdentity& Identity() const { return identity_; }
  // Whatever else ends the update: a copy made beside the program goes.
  void DiscardCopy();

 private:
  void NameCopyByItsIdentity(const Target& target);

  HeldFile& newFile_;
  HeldFile copy_;
  const bool copying_;
  bool onDisk_ = false;
  platform::FileIdentity identity_ = {};
};
