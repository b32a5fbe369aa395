// Side-effect-free copies of guest memory for crash reports and freeze
// dumps: RAM (2 MiB mirrored over the low 8 MiB) and the scratchpad, read
// straight from their arrays, and the "ram_peeks" members both files carry.
// No state; safe in a signal handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "debug/diag_text.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies up to n guest bytes at addr into out; returns the number copied
// (0 outside RAM and the scratchpad, or when the array is missing).
size_t crash_peek_guest(uint32_t addr, uint8_t* out, size_t n);

// The guest target of the J or JAL whose return address is ra (the word at
// ra - 8), or 0 when ra is below 8, the word cannot be read, or it is no J
// or JAL.
uint32_t guest_peek_call_target(uint32_t ra);

// Appends "name":{"addr":"0x...","len":N,"hex":"..."} for n bytes at addr.
void guest_peek_member(DiagText* t, const char* name, uint32_t addr, size_t n);

// Appends the ra, s0, jal_target and overlay_80165000 members, separated by
// commas, for the CPU record (null: ra and s0 are 0).
void guest_peek_members(DiagText* t, const CPUState* cpu);

#ifdef __cplusplus
}
#endif
