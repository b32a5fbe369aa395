// Dispatch into guest code that has no trusted native translation. The
// interpreter state the machine core reads (executed-code maps, load/store
// record hooks, run flags) is declared in core/hooks/interp_hooks.h.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/hooks/interp_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_async_rfe_resume_pc;    // resume PC after an asynchronous RFE, or 0

// 1 when no address has native code behind it (every guest function is
// interpreted): a call is then a plain transfer taken in the caller's own
// loop instead of a nested run, so no host frame ever stands for a running
// guest function and any instruction boundary of the outermost loop is a
// place the machine can be saved at and resumed from.
extern int32_t g_interp_calls_in_line;

// Marks a followed function and a shadow recording as disturbed by an exception.
void ls_note_exception_entry(void);

// Interprets guest code at pc until native code may take over, stop (0 =
// none) is reached, or the instruction budget runs out. 1: handled, continue
// at cpu->pc; 0: declined, the caller runs pc by other means.
int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop);
int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t* next);
int32_t dirty_ram_pump_boundary(CPUState* cpu, uint32_t resume, int32_t site);
int32_t dirty_ram_interp_is_active(void);
// An interrupt check ran outside the interpreter's own loop (a precise
// slice): the instruction count since the last check restarts.
void dirty_ram_note_irq_pump(void);
int32_t psx_exec_phase(void);
int32_t psx_game_address_in_text(uint32_t address);
int32_t psx_game_text_native_ok(uint32_t address);
int32_t psx_game_text_native_ok_full(uint32_t address);

// One instruction with the load-delay model. 0: continue at *next; 1: cpu->pc
// holds the next address. *loaded (may be null) receives a delayed value.
int32_t exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, uint32_t* loaded);
int32_t exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next);
int32_t exec_delay_slot(CPUState* cpu, uint32_t slot, uint32_t* loaded);
uint32_t fetch_word(uint32_t ram_address);
uint32_t dirty_ram_ld_delay_flush(CPUState* cpu);
// Whether a word looks like an instruction the interpreter can run.
int32_t dirty_ram_word_decodable(uint32_t word);
// Re-reads PSX_RELAX_ALIGNMENT, PSX_RECURSION_LIMIT and PSX_DIRTY_ENTRY_POLL.
void dirty_ram_interp_reset_env_cache(void);
// Notes a call native overlay code makes into guest code, before (after 0)
// and after (after 1) it is dispatched.
void dirty_ram_xprobe_call_note(CPUState* cpu, uint32_t target, uint32_t return_address, int32_t after);
// Non-zero while the interpreter offers its control transfers to the probe:
// until the first transfer has read the environment's watch list, then
// while the list holds an address.
extern uint32_t g_xprobe_interp_armed;
// An interpreted jump, call or branch at pc (instruction word) that went to
// target, after its delay slot: noted when target is watched (op JAL, JALR,
// JR, J or BR by the instruction, site 0, source the return address pc + 8,
// data register 4). The interpreter's own transfers cross no boundary: they
// count toward no frame's crossings and never trip the probe.
void dirty_ram_xprobe_interp_note(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t target);



#ifdef __cplusplus
}
#endif
