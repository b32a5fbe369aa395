// The guest's safe point: translated code, the interpreter and overlays call
// the interrupt check at block boundaries. It flushes pending cycles, runs
// the slow services at a limited rate, completes deferred guest thread
// switches and delivers pending interrupts by running the guest exception
// handler to its end inside a jump buffer.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/timing/psx_cycles.h"
#include "core/util/psx_fiber.h"
#include "core/hooks/interp_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_EXC_SENTINEL 0x80000048u

void psx_check_interrupts(CPUState* cpu);
void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc);
void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t resume_pc);

// The last check point: the address it resumes at and its cycle (all ones
// while none is recorded). Written only by the check.
extern uint32_t g_irq_check_pc;
extern uint64_t g_irq_check_cycle;
// Whether the check already ran at this cycle for this address (low 29 bits
// compared). Inline: the interpreter asks at every boundary, and a call cost
// more than the two compares. The address goes first: it is one load, and
// at most boundaries it already differs (about two in three on the
// interpreter's real-program mix), so the usual answer skips the cycle's
// three loads.
static inline int psx_interrupts_checked_at_current_cycle(uint32_t pc) {
  return ((pc ^ g_irq_check_pc) & 0x1FFFFFFFu) == 0 && psx_get_cycle_count_inline() == g_irq_check_cycle;
}
int psx_interrupt_delivery_needed(CPUState* cpu);

// Non-zero while a poll client (a queued save or load, a due rewind capture)
// waits for the polls: the next check that is a snapshot point (outside a
// handler, psx_irq_resume_context_snapshot_safe_at its resume address) runs
// them at once instead of at the polls' own rate, and clears it first. A
// client whose request is still open afterwards asks again.
extern int32_t g_psx_polls_wanted;
static inline void psx_want_polls(void) { g_psx_polls_wanted = 1; }

void psx_irq_arm_compiled_resume_pc(uint32_t pc);
void psx_irq_clear_resume_latches(void);

// RFE inside a handler: mark, then leave through the exception buffer.
uint32_t psx_rfe_mark_escape(void);
void psx_rfe_escape_check(CPUState* cpu);
__attribute__((noreturn)) void psx_exception_longjmp(void);
// A state was restored while a handler ran: re-dispatch at the restored PC.
void psx_restore_state_escape(void);
__attribute__((noreturn)) void deferred_exception_longjmp(int32_t value);
// On the fiber that owns the running delivery, performs an escape another
// fiber handed over; otherwise returns.
void psx_exception_take_pending_escape(void);

uint64_t psx_exception_setjmp_epoch(void);
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);
uint64_t psx_last_irq_check_cycle(void);
uint64_t psx_interrupt_total_checks(void);
int32_t psx_interrupt_fast_maintenance(void);
int16_t psx_irq_gate_code(void);
uint64_t psx_post_exception_cooldown_until(void);
int32_t psx_exception_nest_depth(void);
uint32_t psx_deferred_switch(uint32_t* from, uint32_t* target);

uint32_t psx_irq_resume_context_snapshot_site(void);
uint32_t psx_irq_resume_context_snapshot_pc(void);
int psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int psx_irq_resume_context_snapshot_safe(void);

void psx_interrupt_delivery_diag(uint64_t* deferred, uint64_t* interrupt, uint64_t* nothing,
                                 uint64_t* sr, uint64_t* cooldown, uint64_t* nested);
void psx_interrupt_check_path_diag(uint64_t* entries, uint64_t* fast_sr, uint64_t* fast_none,
                                   uint64_t* total, uint64_t* evaluations, uint64_t* delivered);
void psx_get_freeze_diag(uint64_t* total_checks, int32_t* dispatch_count, uint32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* entries, uint64_t* reentry_blocks);
void interrupts_log_last_vblank_irqctx(const char* tag);

// Resets of the check's state, called by interrupts_init and
// interrupts_resync_after_restore.
void interrupt_check_reset_for_init(void);
void interrupt_check_resync_after_restore(void);
// A scheduler escape left every delivery frame on this stack behind, and any
// present flush a check was running.
void interrupt_check_after_scheduler_escape(void);

// The run flags that frames between an armed jump buffer and its escape
// change: the execution phase and the interpreter's run state (active flag,
// safe resume pc, check-point site, delay slot), precise mode, the call-unit
// depth, the record-suppression depth and the native overlay calls under
// way. An escape skips those frames' own restores, so each jump-buffer
// owner takes the flags where it arms its buffer and puts them back
// wherever a jump lands.
typedef struct PsxEscapeFlags {
  DirtyInterpFlags interp;
  int32_t precise_mode;
  int32_t call_unit_depth;
  int32_t ls_suppress;
  int32_t overlay_active_depth;
  uint32_t overlay_inprogress;
} PsxEscapeFlags;
void psx_escape_flags_take(PsxEscapeFlags* out);
void psx_escape_flags_put(const PsxEscapeFlags* in);
// Makes the environment switches be read again (tests).
void interrupt_check_reload_switches(void);

// One delivery, as kept in the 4096-record ring.
typedef struct PsxIrqCtxRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t i_stat;
  uint32_t i_mask;
  uint32_t sr;
  uint32_t word_79d44;
  uint32_t cdrom_dma_active;
  uint32_t vblank;
  uint32_t dma_depth;
  uint32_t resume_pc;
  uint32_t epc;
  uint32_t exit_pc;
  uint32_t reason;
  uint32_t match;  // the handler left the same guest thread current
  uint32_t restored;
  uint32_t v0_exit;
  uint32_t v0_saved;
  uint32_t v1_exit;
  uint32_t v1_saved;
  uint32_t ra_exit;
  uint32_t ra_saved;
  uint32_t redispatches;
  uint32_t sp;
  uint32_t pump_site;
} PsxIrqCtxRecord;
#define PSX_IRQCTX_RING_SIZE 4096u
extern PsxIrqCtxRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
extern uint64_t g_irqctx_seq;

// Nesting depth of dispatches into translated code (kept by its dispatcher).
extern int32_t g_psx_dispatch_depth;

extern PsxFiber* g_exception_owner_fiber;
extern int32_t g_pending_exception_longjmp;
extern uint64_t g_exc_setjmp_epoch;
extern uint32_t g_exception_real_epc;
extern uint32_t g_exc_escape_reason;  // 0 none, 1 RFE, 2 context loaded, 3 sentinel EPC
extern uint32_t g_rfe_escape_pending;

extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;
extern uint64_t g_nestgate_depth;
extern uint64_t g_nestgate_rfepend;
extern uint64_t g_nestgate_escreason;
extern uint64_t g_nestgate_iec;
extern uint64_t g_psx_bail_anomaly;

#ifdef __cplusplus
}
#endif
