// The publisher check: a signed program is replaced only by a file signed by the same publisher.
#pragma once

#include "main/held_file.h"
#include "main/paths.h"

// True when the target carries no Authenticode signature, or when the new file carries one
// that holds and names the same signer (by its certificate's subject, which a renewed
// certificate keeps). Read before anything is touched; the new file through its held handle.
bool SignedByTheProgramsPublisher(const Target& target, const HeldFile& newFile);
