// The publisher check: a signed program is replaced only by a file signed by the same publisher.
#pragma once

#include <cstdint>

#include "main/held_file.h"
#include "main/paths.h"

// Whether the open `file`, of `size` bytes, is a whole program by the hand-over header's rules
// (what cannot be read is none). Here, beside the check of who signed it, which applies the same
// rules: compiled once.
bool IsAWholeProgram(platform::FileHandle file, uint64_t size);

// True when the target carries no Authenticode signature, or when the new file carries one
// that holds and names the same signer (by its certificate's subject, which a renewed
// certificate keeps). Read before anything is touched; the new file through its held handle.
bool SignedByTheProgramsPublisher(const Target& target, const HeldFile& newFile);
// Whether the program carries an Authenticode signature, as its certificate table tells.
bool ProgramIsSigned(const Target& target);
