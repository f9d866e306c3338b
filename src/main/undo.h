// The old version kept beside the program under a second name, so that a new version that fails at its first start is undone.
#pragma once

#include "main/held_file.h"
#include "main/paths.h"
#include "platform/platform.h"

// The name a file of the finisher's own with `identity` goes by beside the program `programName`
// (the kept old version, a copy of a new file staged elsewhere): that name, ".~uf" and eight
// hexadecimal digits drawn from the identity (app.exe.~uf3f0c41d2). What stands at such a name is
// the finisher's own only when its identity gives the digits its name carries: the file proves
// itself, and nothing else is ever touched. Empty when the identity is unknown (a file system that
// reports none), which proves nothing.
void KeptName(const char* programName, const platform::FileIdentity& identity, ParameterText& name);

// Removes what stopped runs left beside the program in its held folder under such names and
// proves itself theirs: a second name of the program's file (stopped before the swap), the old
// version (stopped in the instant between the swap and the hold below), or a copy of an update
// (stopped before its swap). A file that will not go now (another process holds it, or runs from
// it) is left for the next hand-over.
void ClearKeptLeftovers(const Target& target);

// What puts the old version back over a new one that failed at its first start: the old version
// kept by this run, or, for a program this user may not replace, the elevated part that keeps it.
// `putBack` renames the old version over the program's name, again and again within a bound while
// the failed version's image is let go: true once it is back; otherwise the kept file goes. (A
// function and its keeper rather than a virtual call: a table of functions would bring the file a
// relocation section.)
struct Undo {
  bool (*putBack)(void* keeper, const Target& target);
  void* keeper;
};

class KeptVersion {
 public:
  KeptVersion() = default;
  KeptVersion(const KeptVersion&) = delete;
  KeptVersion& operator=(const KeptVersion&) = delete;

  // Before the wait, while the old version may still run: the program's file (`program`) gets a
  // second name, a hard link, so that it outlives the swap at no cost in time or room. No handle
  // stays open on it, as one would keep the swap from happening. Nothing is kept, and there is no
  // undo, where the volume makes no hard links, the identity proves nothing, a stranger stands
  // at the kept name, the program's name names another file by now, or another process holds the
  // program's file without sharing its deletion (the second name could not go again). Windows
  // removes no name of a running program's file: should this process end before the swap, the
  // name stays for the next hand-over to remove.
  void Keep(const Target& target, const platform::FileIdentity& program);
  // Without the swap: the second name this run made goes again, the program's file as it was.
  void Drop(const Target& target);
  // Right after the swap: the kept file, the old version now, is held and marked to go when its
  // handle closes, so that a stop at any instant from here on takes it away. False: no undo,
  // nothing kept among them.
  bool Hold(const Target& target, const platform::FileIdentity& program);
  bool PutBack(const Target& target);
  // As an undo for the watch.
  Undo AsUndo() {
    return {[](void* kept, const Target& target) { return static_cast<KeptVersion*>(kept)->PutBack(target); }, this};
  }

 private:
  HeldFile file_;
  ParameterText name_;  // the kept name, in the program's held folder
  bool linked_ = false;
  bool made_ = false;  // by this run
};
