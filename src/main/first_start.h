// What a new version's exit status at its first start says: that it could not live through it, or that a person ended it.
#pragma once

#include <cstdint>

enum class FirstStart {
  kFailed,      // undone: the old version comes back
  kPersonsAct,  // never undone: somebody ended the new version on purpose
};

struct KnownExitStatus {
  uint32_t status;  // as ntstatus.h names it, in the comment beside it
  FirstStart verdict;
};

// The one list: the README's table is this one. Every other exit, NTSTATUS errors not named
// here among them, is the program's own and stays; so does a program still running at the
// watch's bound. The finisher undoes only what it knows to mean "could not start".
constexpr KnownExitStatus kKnownExitStatuses[] = {
    // The loader gave up before the program ran a line of its own.
    {0xC0000135, FirstStart::kFailed},  // STATUS_DLL_NOT_FOUND: a DLL it needs is not there
    {0xC0000139, FirstStart::kFailed},  // STATUS_ENTRYPOINT_NOT_FOUND: a DLL lacks a function it needs: another version of it
    {0xC0000142, FirstStart::kFailed},  // STATUS_DLL_INIT_FAILED: a DLL refused to start (its own start-up failed)
    {0xC000007B, FirstStart::kFailed},  // STATUS_INVALID_IMAGE_FORMAT: a DLL for another machine (32 bits in a 64-bit program)
    // A fault no program survives, in its first seconds: a bug of this build, or of this build on
    // this machine.
    {0xC0000005, FirstStart::kFailed},  // STATUS_ACCESS_VIOLATION
    {0xC000001D, FirstStart::kFailed},  // STATUS_ILLEGAL_INSTRUCTION: an instruction this processor lacks (AVX, say)
    {0xC0000094, FirstStart::kFailed},  // STATUS_INTEGER_DIVIDE_BY_ZERO
    {0xC0000096, FirstStart::kFailed},  // STATUS_PRIVILEGED_INSTRUCTION
    {0xC00000FD, FirstStart::kFailed},  // STATUS_STACK_OVERFLOW
    // A fail-fast stop: the program or its run-time found its own state broken and ended at once.
    {0xC0000374, FirstStart::kFailed},  // STATUS_HEAP_CORRUPTION
    {0xC0000409, FirstStart::kFailed},  // STATUS_STACK_BUFFER_OVERRUN: also __fastfail, and abort() of the Universal CRT
    {0xC0000417, FirstStart::kFailed},  // STATUS_INVALID_CRUNTIME_PARAMETER
    // A person's act: Ctrl+C or Ctrl+Break in its console, the console window closed, a logoff.
    {0xC000013A, FirstStart::kPersonsAct},  // STATUS_CONTROL_C_EXIT
};

// Whether a new version that ended with `status` within the watch could not live through its start.
constexpr bool CouldNotLiveThroughItsStart(uint32_t status) {
  for (const KnownExitStatus& known : kKnownExitStatuses) {
    if (known.status == status) return known.verdict == FirstStart::kFailed;
  }
  return false;
}
