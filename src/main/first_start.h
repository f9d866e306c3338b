// What a new version's first start says: that it could not live through it or could not run here at all, or that a person ended it.
#pragma once

#include <cstddef>
#include <cstdint>

// The one list, with the reason for each: the README's table is this one. Every other exit,
// NTSTATUS errors not named here among them, is the program's own and stays; so does a program
// still running at the watch's bound. The finisher undoes only what it knows to mean "could not
// start".
constexpr uint32_t kCouldNotStart[] = {
    // The loader gave up before the program ran a line of its own.
    0xC0000135,  // STATUS_DLL_NOT_FOUND: a DLL it needs is not there
    0xC0000139,  // STATUS_ENTRYPOINT_NOT_FOUND: a DLL lacks a function it needs (another version)
    0xC0000142,  // STATUS_DLL_INIT_FAILED: a DLL's own start-up failed
    0xC000007B,  // STATUS_INVALID_IMAGE_FORMAT: a DLL for another machine (32 bits in 64)
    // A fault no program survives, in its first seconds: a bug of this build, or of this build
    // on this machine.
    0xC0000005,  // STATUS_ACCESS_VIOLATION
    0xC000001D,  // STATUS_ILLEGAL_INSTRUCTION: an instruction this processor lacks (AVX, say)
    0xC0000094,  // STATUS_INTEGER_DIVIDE_BY_ZERO
    0xC0000096,  // STATUS_PRIVILEGED_INSTRUCTION
    0xC00000FD,  // STATUS_STACK_OVERFLOW
    // A fail-fast stop: the program or its run-time found its own state broken and ended at once.
    0xC0000374,  // STATUS_HEAP_CORRUPTION
    0xC0000409,  // STATUS_STACK_BUFFER_OVERRUN: also __fastfail, and abort() of the Universal CRT
    0xC0000417,  // STATUS_INVALID_CRUNTIME_PARAMETER
};

// A person's act, never undone: ending it was what somebody wanted.
constexpr uint32_t kPersonsActs[] = {
    0xC000013A,  // STATUS_CONTROL_C_EXIT: Ctrl+C or Ctrl+Break in its console, the console closed, a logoff
};

// Whether `value` is among `list`.
template <size_t kCount>
constexpr bool Lists(const uint32_t (&list)[kCount], uint32_t value) {
  for (const uint32_t listed : list) {
    if (listed == value) return true;
  }
  return false;
}

// Whether no value stands in both lists.
template <size_t kFirst, size_t kSecond>
constexpr bool Disjoint(const uint32_t (&first)[kFirst], const uint32_t (&second)[kSecond]) {
  for (const uint32_t value : first) {
    if (Lists(second, value)) return false;
  }
  return true;
}
static_assert(Disjoint(kCouldNotStart, kPersonsActs), "a person's act is never taken for a failed start");

// Whether a new version that ended with `status` within the watch could not live through its start.
constexpr bool CouldNotLiveThroughItsStart(uint32_t status) {
  return !Lists(kPersonsActs, status) && Lists(kCouldNotStart, status);
}

// The system's refusals of a start that mean the file cannot run here: the same idea. Any other
// refusal (no memory, a command line too long, a file held past the retries) says nothing of the
// new version, and undoes nothing.
constexpr uint32_t kCannotRunHere[] = {
    11,     // ERROR_BAD_FORMAT
    191,    // ERROR_INVALID_EXE_SIGNATURE
    192,    // ERROR_EXE_MARKED_INVALID
    193,    // ERROR_BAD_EXE_FORMAT: no program for Windows
    216,    // ERROR_EXE_MACHINE_TYPE_MISMATCH: a program for another machine (ARM64 on x64, say)
    225,    // ERROR_VIRUS_INFECTED: a scanner keeps it from running
    1260,   // ERROR_ACCESS_DISABLED_BY_POLICY: a software restriction policy blocks this file
    4551,   // ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION: application control blocks this file
    14001,  // ERROR_SXS_CANT_GEN_ACTCTX: its manifest is broken
};

constexpr bool CannotRunHere(uint32_t error) { return Lists(kCannotRunHere, error); }
