// Traps raised by translated code: system calls, BREAK, arithmetic overflow,
// load address errors and dispatches to guest addresses without native code.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_psx_call_bail;  // a native call left the guest stack inconsistent
extern int32_t g_psx_dispatch_depth;     // nesting of the translated code's dispatcher
extern uint32_t g_async_rfe_resume_pc;   // where an asynchronous exception return resumes
extern uint64_t g_psx_bail_first;
extern uint64_t g_psx_bail_resolved;  // call bails native code resolved

// 0: the call is complete, continue after SYSCALL; 1: continue at the CPU's PC.
uint32_t psx_syscall(CPUState* cpu);
// Set by the caller of psx_syscall or psx_break when the trapping instruction
// sits in a branch delay slot (the CPU's PC then holds the slot's address);
// the trap takes it and clears it at entry.
extern uint32_t g_psx_trap_in_delay_slot;
// Entry into a synchronous exception raised by the instruction at pc: CAUSE
// gets the code (bits 2..6) and the branch-delay bit, EPC the instruction or,
// in a delay slot, the branch that owns it; the mode stack is pushed.
// Returns the exception vector.
uint32_t psx_exception_enter(CPUState* cpu, uint32_t code, uint32_t pc, uint32_t in_delay_slot);
__attribute__((noreturn)) void psx_break(CPUState* cpu, uint32_t code, uint32_t pc);
__attribute__((noreturn)) void psx_arith_overflow(CPUState* cpu);
__attribute__((noreturn)) void psx_unaligned_access(CPUState* cpu, uint32_t address, uint32_t pc);
void psx_unknown_dispatch(CPUState* cpu, uint32_t target, uint32_t physical);
int psx_is_dispatchable(uint32_t pc);

// Writes text and a newline to psx_crash.txt, then halts.
__attribute__((noreturn)) void trap_crash(const char* text);

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp,
                         uint32_t* guest_sp, uint64_t* hits, uint32_t* unique);
void psx_ra_tripwire(CPUState* cpu, uint32_t prev_ra, uint32_t pc, uint32_t site);
uint32_t traps_parity_rw(CPUState* cpu, uint32_t address);

// Re-reads PSX_FAIL_FAST_UNKNOWN_DISPATCH at the next use (tests).
void psx_traps_reload_switches(void);

extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_async_rfe_fire_count;

extern uint32_t g_bail_first_site_ra, g_bail_first_wild_pc, g_bail_first_site_sp,
    g_bail_first_guest_sp, g_bail_first_frame, g_bail_first_in_exc;
extern uint32_t g_ra_tw_latched, g_ra_tw_site, g_ra_tw_pc, g_ra_tw_prev_ra, g_ra_tw_frame,
    g_ra_tw_in_exc, g_ra_tw_sp;

#ifdef __cplusplus
}
#endif
