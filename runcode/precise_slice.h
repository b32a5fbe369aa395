// Precise slices: native code asks at the start of a block whether the block
// would cross the next device event (or an interrupt is already
// deliverable); if so the block runs in the interpreter one instruction at a
// time with an interrupt check around each, so the exception is taken at the
// exact instruction boundary. Native code then continues at cpu->pc.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_psx_precise_slice;  // slicing switched on (PSX_PRECISE_SLICE)

// Diagnostics of the last slice (exit report, debug server).
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern int32_t g_slice_entry_deliverable;
extern uint32_t g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn;
extern uint32_t g_slice_last_committed;
extern uint32_t g_slice_last_istat, g_slice_last_imask, g_slice_last_sr;
extern uint32_t g_slice_exit_pc;
// 0 none yet, 1 block ended or interrupt taken, 2 unsupported instruction,
// 3 call bail, 4 instruction limit.
extern int32_t g_slice_exit_reason;
extern int32_t g_slice_exit_iter;
extern int32_t g_slice_exit_want;
extern int32_t g_slice_exit_dispatchable;
extern int32_t g_slice_exit_dirty;
extern int32_t g_slice_exit_in_text;

void psx_precise_slice_init_from_env(void);
// 1: the block ran in the interpreter, continue at cpu->pc; 0: run it
// natively. A block outside RAM is never sliced.
int32_t psx_slice_block_impl(CPUState* cpu, uint32_t block, uint32_t cost, int32_t force);
// Makes PSX_PRECISE_ALWAYS and PSX_PRECISE_MARGIN be read again (tests).
void psx_precise_slice_reload_env(void);

#ifdef __cplusplus
}
#endif
