// Dispatch into guest code that has no trusted native translation, and the
// interpreter state the bus touches: the executed-code maps and the
// load/store record-and-replay hooks.
#pragma once

#include <stdint.h>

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

extern int32_t g_ls_replay_active;  // 1 while a shadow replay runs
extern int32_t g_precise_mode;      // 1 while a precise slice runs
extern int32_t g_dirty_interp_active;     // 1 while the interpreter runs
extern uint32_t g_dirty_safe_resume_pc;   // where interpretation resumes after a check, or 0
extern int32_t g_cosim_dirty_pump_site;   // which interpreter site runs the check, 0 none
extern uint32_t g_async_rfe_resume_pc;    // resume PC after an asynchronous RFE, or 0

// Marks a followed function and a shadow recording as disturbed by an exception.
void ls_note_exception_entry(void);

// Drops a pending delayed load (after a state restore).
void dirty_ram_ld_delay_discard(void);
// Resynchronises the interpreter's interrupt bookkeeping after a restore.
void dirty_ram_irq_ambient_resync_after_restore(void);

#ifdef __cplusplus
}
#endif
