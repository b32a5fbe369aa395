// Dispatch into guest code that has no trusted native translation, and the
// interpreter state the bus touches: the executed-code maps and the
// load/store record-and-replay hooks.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_dirty_ram_exec_page_bitmap[16];      // one bit per 4 KiB page
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];     // one bit per RAM word
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384]; // one bit per RAM word

extern int32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_suppress_record;  // while positive the bus records nothing

uint32_t ls_read_hook(uint32_t address, unsigned width, uint32_t value);
void ls_write_hook(uint32_t address, unsigned width, uint32_t value);
// What runs guest code now: 0 nothing, 1 the interpreter, 2 a native overlay
// function, 3 translated static code, 4 the GPU processing a GP0 word.
extern int32_t g_exec_phase;

extern int32_t g_ls_replay_active;  // 1 while a shadow replay runs; after setting or
                                    // clearing it, call psx_cycles_modes_changed()
extern int32_t g_precise_mode;      // 1 while a precise slice runs
extern int32_t g_dirty_interp_active;     // 1 while the interpreter runs
extern uint32_t g_dirty_safe_resume_pc;   // where interpretation resumes after a check, or 0
extern int32_t g_cosim_dirty_pump_site;   // which interpreter site runs the check, 0 none
extern uint32_t g_async_rfe_resume_pc;    // resume PC after an asynchronous RFE, or 0

// Marks a followed function and a shadow recording as disturbed by an exception.
void ls_note_exception_entry(void);

// Interprets guest code at pc until native code may take over, stop (0 =
// none) is reached, or the instruction budget runs out. 1: handled, continue
// at cpu->pc; 0: declined, the caller runs pc by other means.
int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t stop);
int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t* next);
int32_t dirty_ram_pump_boundary(CPUState* cpu, uint32_t resume, int32_t site);
int32_t dirty_ram_interp_is_active(void);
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

// The run flags a jump-buffer owner saves before calling into guest code and
// restores after an escape (execution phase, interpreter-active, safe resume
// pc, check-point site, delay-slot state): an escape leaves the interpreter's
// frames without their own restores.
typedef struct DirtyInterpFlags {
  int32_t active;
  int32_t phase;
  uint32_t safe_resume_pc;
  int32_t pump_site;
  int32_t in_slot;
} DirtyInterpFlags;
void dirty_ram_interp_flags_save(DirtyInterpFlags* out);
void dirty_ram_interp_flags_restore(const DirtyInterpFlags* in);

// Drops a pending delayed load (after a state restore).
void dirty_ram_ld_delay_discard(void);
// Resynchronises the interpreter's interrupt bookkeeping after a restore.
void dirty_ram_irq_ambient_resync_after_restore(void);

#ifdef __cplusplus
}
#endif
