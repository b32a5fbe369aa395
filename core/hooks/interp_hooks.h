// What the machine core reads and calls of run-time code execution
// (runcode/): the interpreter's executed-code maps and load/store record
// hooks, which the bus consults on guest accesses; the interpreter's run
// flags, which the interrupt check, the scheduler and the cycle service
// test, save and clear; and the native overlay hooks the bus calls on guest
// stores. The interpreter (runcode/dirty_ram_interp.cpp) and the overlay
// loader define them.
// Whoever changes a map or a mode the bus summarises tells the bus
// (memory_store_observers_changed, memory_store_page_changed, core/machine/memory.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Interpreter: executed-code maps (RAM offsets)
extern uint32_t g_dirty_ram_exec_page_bitmap[16];      // one bit per 4 KiB page
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];     // one bit per RAM word
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384]; // one bit per RAM word

// ---- Interpreter: load/store record and replay
extern int32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_suppress_record;  // while positive the bus records nothing
uint32_t ls_read_hook(uint32_t address, unsigned width, uint32_t value);
void ls_write_hook(uint32_t address, unsigned width, uint32_t value);
extern int32_t g_ls_replay_active;  // 1 while a shadow replay runs; after setting or
                                    // clearing it, call psx_cycles_modes_changed()
// Marks a followed function and a shadow recording as disturbed by an exception.
void ls_note_exception_entry(void);

// ---- Interpreter: run flags
// What runs guest code now: 0 nothing, 1 the interpreter, 2 a native overlay
// function, 3 translated static code, 4 the GPU processing a GP0 word.
extern int32_t g_exec_phase;
extern int32_t g_precise_mode;            // 1 while a precise slice runs
extern int32_t g_dirty_interp_active;     // 1 while the interpreter runs
extern uint32_t g_dirty_safe_resume_pc;   // where interpretation resumes after a check, or 0
extern int32_t g_cosim_dirty_pump_site;   // which interpreter site runs the check, 0 none

// ---- Interpreter: run flags across a jump-buffer escape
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

// ---- Interpreter: after a state restore
// Drops a pending delayed load.
void dirty_ram_ld_delay_discard(void);
// Resynchronises the interpreter's interrupt bookkeeping.
void dirty_ram_irq_ambient_resync_after_restore(void);

// ---- Native overlay libraries
// Flush export of the library running now (cycles batched inside it), or null.
extern void (*g_overlay_flush_pending_cycles)(void);
// A guest store hit a page of the overlay watch.
void overlay_loader_note_code_write(void);
void overlay_loader_active_write_check(uint32_t address, uint32_t size);
// Re-checks the loaded libraries against RAM after a state restore.
void overlay_loader_resync_validation_after_restore(void);

extern int32_t g_call_unit_depth;  // non-zero while the interpreter runs a native call unit

// The native calls under way (active stack depth and innermost entry), as a
// jump-buffer owner takes them where it arms its buffer and puts them back
// where a jump lands: an escape out of native code skips the calls' own
// restores, and a stale stack would keep interrupt checks starved.
void overlay_loader_escape_mark(int32_t* active_depth, uint32_t* inprogress);
void overlay_loader_escape_return(int32_t active_depth, uint32_t inprogress);
// Clean-up after a jump-buffer escape out of native code (the cycle flush
// of the library left behind): the exception buffer passes its epoch, the
// scheduler's buffer has none.
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
void overlay_loader_shadow_scheduler_escape_fixup(void);
// 1 when a guest thread switch must unwind a shadow run's native side first.
int overlay_loader_shadow_native_thread_switch_bail(void);

#ifdef __cplusplus
}
#endif
