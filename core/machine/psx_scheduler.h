// Guest (BIOS) threads and the top-level scheduler. The guest keeps its
// threads in a table of thread control blocks (TCBs) in RAM; a switch either
// goes back through the scheduler loop on the one host stack (HLE mode, the
// default) or swaps host fibers (fiber mode).
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "core/util/psx_fiber.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_KERNEL_PCB_PTR 0x108u
#define PSX_KERNEL_TCB_TABLE 0x110u
#define PSX_KERNEL_TCB_TABLE_SIZE 0x114u
#define PSX_TCB_SIZE 192u
#define PSX_TCB_IN_USE 0x4000u
#define PSX_TCB_FREE 0x1000u

// Scheduler escape kinds.
enum {
  PSX_SCHED_NONE = 0,
  PSX_SCHED_SWITCH = 1,
  PSX_SCHED_RESUME_AT = 2,
  PSX_SCHED_END = 3,
  PSX_SCHED_LOBBY = 4,
  PSX_SCHED_FATAL = 5,
};

typedef struct PsxSchedEscape {
  uint32_t kind;
  uint32_t target_tcb;
  uint32_t pc;
} PsxSchedEscape;
extern PsxSchedEscape g_sched_escape;
extern uint32_t g_in_scheduler_run;
extern uint32_t g_sched_top_level_resume;
extern uint32_t g_return_to_lobby_req;
extern uint32_t g_sched_return_tcb;
// Why a trap left the CPU's PC at 0: 1 switch to the running thread, 2 fiber
// switch done, 3 critical-section call, 4 unknown dispatch.
extern uint32_t g_pc0_reason;

void psx_scheduler_run(CPUState* cpu);
__attribute__((noreturn)) void psx_scheduler_resume_at(uint32_t pc);
int psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);
void psx_request_return_to_lobby(void);
int psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);
// Leaves for the scheduler loop, which loads the target thread's context.
__attribute__((noreturn)) void psx_sched_escape_switch(uint32_t target_tcb);
// Leaves for the scheduler loop with the structured fatal escape.
__attribute__((noreturn)) void psx_sched_escape_fatal(void);

void psx_hle_scheduler_set_default(int32_t flag);
int psx_hle_scheduler_enabled(void);
// Forgets the cached mode so the next query reads it again (tests).
void psx_hle_scheduler_reload(void);

int psx_sched_tcb_valid(CPUState* cpu, uint32_t tcb);
uint32_t psx_sched_current_tcb(CPUState* cpu);
void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb);
void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
void psx_save_context_to_tcb(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb);

// ChangeThread (system call 3): 0 continue after the call, 1 continue at the CPU's PC.
uint32_t psx_sched_change_thread(CPUState* cpu);

// Host thread records of fiber mode.
typedef struct PsxHostThread {
  uint32_t tcb;
  PsxFiber* fiber;
  PsxFiber* return_fiber;
  uint32_t return_tcb;
  CPUState* cpu;
  uint32_t in_use;
  uint32_t owns_fiber;
  uint32_t ended;
} PsxHostThread;
#define PSX_HOST_THREADS 32u
void psx_thread_fiber_entry(void* record, PsxFiber* self);
const PsxHostThread* psx_sched_host_threads(void);
// Frees the fibers of every recorded guest thread and empties the table.
void psx_sched_reset_threads(void);

// Diagnostic rings.
typedef struct PsxThreadCtxRecord {
  uint32_t seq;
  uint32_t frame;
  uint8_t kind;  // 0 save, 1 restore
  uint32_t tcb;
  uint32_t resume_pc;
  uint32_t sp;
  uint32_t ra;
  uint32_t sr;
  uint32_t epc;
} PsxThreadCtxRecord;
typedef struct PsxSchedEscapeRecord {
  uint32_t seq;
  uint32_t frame;
  uint32_t kind;
  uint32_t from_tcb;
  uint32_t to_tcb;
  uint32_t pc;
  uint32_t ra;
  uint32_t sp;
} PsxSchedEscapeRecord;
#define PSX_SCHED_RING_SIZE 256u
extern PsxThreadCtxRecord g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_thread_ctx_ring_seq;
extern PsxSchedEscapeRecord g_sched_escape_ring[PSX_SCHED_RING_SIZE];
extern uint64_t g_sched_escape_seq;

#ifdef __cplusplus
}
#endif
